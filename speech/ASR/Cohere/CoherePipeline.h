#pragma once

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Cohere/CohereAsrConfig.h"
#include "speech/ASR/Cohere/CohereMelSpectrogram.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelvane {

// The Cohere recognizer: its own mel front end, an encoder over fixed 35 s windows and an
// autoregressive decoder whose self-attention key/value caches live outside the model.
//
//   "cohere_encoder"   "input_features" [1, 128, 3500] float32, "feature_length" [1] int32
//                      -> "hidden_states" [1, T, H] (T = 438 for the published model)
//   decoder (v2: "cohere_decoder_cache_external_v2", v1: "cohere_decoder_cache_external")
//                      "input_id", "position_id" [1, 1] int32, "encoder_hidden_states" [1, T, H],
//                      "cross_attention_mask" [1, 1, 1, T] C, "attention_mask" [1, 1, 1, 108] C (v2)
//                      or [1, 1, 1, step + 1] C (v1), "k_cache_<i>", "v_cache_<i>" [1, 8, 108, 128] C
//                      for i = 0 ... 7 -> "logits", "k_cache_<i>_out", "v_cache_<i>_out"
//                      C: the element type "k_cache_0" declares (float16 when it declares none)
//   "vocab.json"       token id -> piece, "<0xHH>" pieces spelling UTF-8 bytes
//
// The caches pass from one step's outputs to the next step's inputs by reference: no
// cache is ever copied on the host. Models are loaded separately and passed to every call,
// so one loaded set may serve several pipelines. Calls on one pipeline are serialised.
class CoherePipeline {
public:
    enum class DecoderVariant { v2, v1 };
    static std::string compiledFileName(DecoderVariant variant);
    static bool usesStaticSelfMask(DecoderVariant variant);
    // "v2" or "v1".
    static std::string name(DecoderVariant variant);

    struct LoadedModels {
        std::shared_ptr<tolvek::ml::MLModel> encoder;
        std::shared_ptr<tolvek::ml::MLModel> decoder;
        std::unordered_map<int, std::string> vocabulary;
        DecoderVariant decoderVariant = DecoderVariant::v2;
    };

    struct TranscriptionResult {
        std::string text;
        std::vector<int> tokenIds; // without the end token, merged over windows
        double encoderSeconds = 0; // wall time of the encoder stage, summed over windows
        double decoderSeconds = 0; // wall time of the decoder loop, summed over windows
        double totalSeconds = 0;   // wall time of the whole call
    };

    // One long-form window of samples: [start, end).
    struct Window {
        std::size_t start = 0;
        std::size_t end = 0;
        friend bool operator==(const Window&, const Window&) = default;
    };

    explicit CoherePipeline(std::unique_ptr<CohereMelSpectrogram> mel);

    // Loads "cohere_encoder.mlmodelc" from `encoderDir`, the variant's decoder from
    // `decoderDir` and "vocab.json" from `vocabDir`, both models with `computeUnits` (stored
    // only). Throws CohereAsrError::modelNotFound for a missing decoder or a vocabulary that
    // is not an object of strings, CohereAsrError::decodingFailed for a decoder without
    // "k_cache_0"; load, read and parse errors pass through.
    static LoadedModels loadModels(const std::filesystem::path& encoderDir, const std::filesystem::path& decoderDir,
                                   const std::filesystem::path& vocabDir, DecoderVariant decoderVariant,
                                   tolvek::ml::MLComputeUnits computeUnits);

    // Audio of up to 35 s is one window; longer audio goes through transcribeLong, so no
    // audio is dropped. Throws CohereAsrError::invalidInput("Audio too short to extract mel
    // features") below one frame of audio, and the stages' errors.
    TranscriptionResult transcribe(const std::vector<float>& audio, const LoadedModels& models, CohereAsrConfig::Language language,
                                   int maxNewTokens, float repetitionPenalty, int noRepeatNgram);
    // 35 s windows every 30 s, their token streams merged at the seams.
    TranscriptionResult transcribeLong(const std::vector<float>& audio, const LoadedModels& models, CohereAsrConfig::Language language,
                                       int maxNewTokens, float repetitionPenalty, int noRepeatNgram);

    // The long-form windows of `sampleCount` samples.
    static std::vector<Window> longFormWindows(std::size_t sampleCount);

    // The encoder stage over 128 rows of at least 3500 frames: its "hidden_states" (not
    // copied) and the valid positions. Throws CohereAsrError::encodingFailed when the output
    // is missing, or is not three-dimensional and at least its declared shape.
    std::pair<tolvek::ml::MLMultiArray, int> runEncoder(const std::vector<std::vector<float>>& paddedMel, int featureLength,
                                                        const tolvek::ml::MLModel& encoder);
    // ceil(featureLength × encoderFrames / melFrames), at most encoderSeqLen, at least 1.
    static int encoderValidFrames(int featureLength, int encoderSeqLen, int melFrames, int encoderFrames);

    // The greedy loop over one window: the prompt fed one token per step, then the chosen
    // tokens, until the end token or min(10 + maxNewTokens, 108) steps. Returns the tokens
    // without the end token. Throws CohereAsrError::decodingFailed for a missing or
    // malformed "logits" or updated cache.
    std::vector<int> decodeCacheExternal(const tolvek::ml::MLMultiArray& encoderHidden, int encoderValidFrames,
                                         CohereAsrConfig::Language language, int maxNewTokens, float repetitionPenalty,
                                         int noRepeatNgram, const tolvek::ml::MLModel& decoder, bool useStaticSelfMask);

    // The element type "k_cache_0" declares, float16 when it declares none.
    static tolvek::ml::MLMultiArrayDataType cacheDataType(const tolvek::ml::MLModel& decoder);
    static void zeroFill(tolvek::ml::MLMultiArray& array);
    // [1, 1, 1, T]: 0 for the first `encoderValid` positions, -10000 after.
    static tolvek::ml::MLMultiArray buildCrossAttentionMask(int encoderSeqLen, int encoderValid,
                                                            tolvek::ml::MLMultiArrayDataType dtype);
    // Static: [1, 1, 1, 108] with positions after `step` at -10000; otherwise [1, 1, 1, step + 1] of zeros.
    static tolvek::ml::MLMultiArray buildSelfAttentionMask(int step, bool useStatic, tolvek::ml::MLMultiArrayDataType dtype);
    // Every element in row-major order as a float.
    static std::vector<float> copyLogitsFloat32(const tolvek::ml::MLMultiArray& array);
    // Each distinct id of the history once: a score s >= 0 becomes s / penalty, a negative one s × penalty.
    static void applyRepetitionPenalty(std::vector<float>& scores, const std::vector<int>& history, float penalty);
    // The tokens that followed an earlier occurrence of the last n - 1 tokens get -1e9.
    static void applyNoRepeatNgram(std::vector<float>& scores, const std::vector<int>& history, int n);

    // Pieces joined (ids 0 ... 4, unknown ids, empty pieces and "<|…|>" controls skipped),
    // runs of byte pieces decoded together as UTF-8 with U+FFFD for ill-formed bytes, "▁" as
    // spaces, trimmed.
    static std::string convertTokensToText(const std::vector<int>& tokens, const std::unordered_map<int, std::string>& vocabulary);
    // "<0xHH>" (hexadecimal digits in either case) as its byte; nothing for any other piece.
    static std::optional<std::uint8_t> parseByteFallback(std::string_view piece);
    static std::vector<int> mergeTokenStreams(const std::vector<int>& prefix, const std::vector<int>& suffix, std::size_t windowTokens,
                                              std::size_t minMatch);

    static constexpr int encoderMelFrames = 3500;
    static constexpr int encoderFrames = 438;

private:
    struct WindowResult {
        std::vector<int> tokens;
        double encoderSeconds = 0;
        double decoderSeconds = 0;
    };
    WindowResult transcribeWindow(const std::vector<float>& samples, const LoadedModels& models, CohereAsrConfig::Language language,
                                  int maxNewTokens, float repetitionPenalty, int noRepeatNgram);
    TranscriptionResult transcribeLongLocked(const std::vector<float>& audio, const LoadedModels& models,
                                             CohereAsrConfig::Language language, int maxNewTokens, float repetitionPenalty,
                                             int noRepeatNgram);
    static std::unordered_map<int, std::string> loadVocabulary(const std::filesystem::path& vocabDir);

    std::unique_ptr<CohereMelSpectrogram> melExtractor_;
    std::mutex mutex_;
};

} // namespace kelvane
