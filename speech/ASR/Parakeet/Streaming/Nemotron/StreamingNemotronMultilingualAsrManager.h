#pragma once

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Parakeet/ASRResult.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.h"
#include "speech/ASR/Parakeet/Streaming/SampleBuffer.h"
#include "speech/ASR/Parakeet/Streaming/StreamingAsrManager.h"
#include "speech/ASR/Parakeet/Streaming/TranscriptText.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/Download/DownloadProgress.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kelvane {

// The models of one multilingual variant, loaded once (preloadShared) and taken by any number
// of recognizers at once (loadFromShared). Every model object is shared and only predicted
// with; each recognizer keeps its own stream state, output arrays and encoder state.
struct SharedNemotronMultilingualModels {
    std::shared_ptr<const tolvek::ml::MLModel> encoder;
    std::shared_ptr<const tolvek::ml::MLModel> decoder;
    std::shared_ptr<const tolvek::ml::MLModel> joint;
    std::shared_ptr<const tolvek::ml::MLModel> decoderJoint;
    std::shared_ptr<const tolvek::ml::MLModel> decoderJointArgmax;
    std::shared_ptr<const tolvek::ml::MLModel> decoderJointNoEncProj;
    std::shared_ptr<const tolvek::ml::MLModel> jointNoEncProjBatched;
    bool encoderIsStateful = false;
    NemotronMultilingualStreamingConfig config;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    tolvek::ml::MLModelConfiguration mlConfiguration;
};

// What the last finish() reported.
struct NemotronMultilingualDecodeStats {
    std::int64_t tokenCount = 0;
    std::optional<std::string> detectedLanguage;
    std::int64_t processedChunks = 0;
};

// Streaming recognizer over the multilingual Nemotron cache-aware RNNT models: an encoder
// conditioned on a language prompt, and a prediction network whose vocabulary holds one
// token per language tag. Tags are decoded like any token but stay out of the text and the
// timings; the first one names the stream's language.
//
// Decode models (any subset; each step takes the first that applies, see decodeStep), with
// C = config(), D = C.encoderDim, H = C.decoderHidden, V = the joint's score count:
//   decoder_joint_noencproj (B3+B1)  "token" [1, 1] int32, "token_length" [1] int32 (1),
//       "h_in"/"c_in" [C.decoderLayers, 1, H] float32, "encoder_proj" [1, 1, 640] float32
//       -> "logits" (V scores, the first largest is the token), "h_out", "c_out"
//   decoder_joint_argmax (B2)  the same with "encoder" [1, D, 1] float32 instead of
//       "encoder_proj" -> "token_id" (element 0), "h_out", "c_out"
//   decoder_joint (B1)  the same inputs as B2 -> "logits", "h_out", "c_out"
//   decoder, joint (the bare pair)  "token", "token_length", "h_in", "c_in" ->
//       "decoder_out" [1, H, U] (step 0 is used), "h_out", "c_out"; then "encoder"
//       [1, D, 1], "decoder" [1, H, 1] -> "logits"
//   joint_noencproj_batched  "encoder_proj" [1, K, 640] float32, "decoder" [1, H, 1] ->
//       "logits" [1, K, 1, V] float16 or float32, any strides (K frames scored at once)
// The chunk's encoder gives "encoded" [1, D, T] and, optionally, "encoder_proj" [1, T, 640]
// (float32 or float16).
//
// A blank (C.blankIdx) ends a frame and leaves the decoder state as it was; every other
// token advances it. Tokens are timed at 80 ms per encoder frame from absoluteFrameBase.
//
// Encoder ("encoder"): "mel" [1, melFeatures, totalMelFrames] float32, "mel_length" [1] int32,
// "cache_len" [1] int32, "prompt_id" [1] int32 and, unless the encoder is stateful (keeps its
// caches in its own state), "cache_channel" and "cache_time" -> "encoded" [1, D, T],
// optionally "encoder_proj" [1, T, 640], "cache_channel_out", "cache_time_out",
// "cache_len_out".
//
// A chunk either succeeds as a whole or leaves the recognizer as it was: encoder caches (or
// the encoder's state, copied before the call and put back on failure), mel cache, decoder
// state and last token, token lists, timings, language and counters are committed once every
// model call of the chunk (the prefetch of the next one included) succeeded, and the chunk's
// samples stay buffered until then. A retry gives what an undisturbed run would have given.
// When a state cannot be put back, the stream fails: every later chunk throws until reset().
//
// Threads: whole operations (process, finish, reset, loads, language and prefix settings)
// run one at a time per instance, each holding the recognizer until it ends. append only
// extends the buffer. Getters wait for a running operation. The partial callback runs inside
// process/finish and must not call back into the recognizer. The chunk step's stages below
// are public so the decode paths can also be driven on their own.
class StreamingNemotronMultilingualAsrManager {
public:
    static constexpr int maxSymbolsPerFrame = 10;
    static constexpr double frameSeconds = 0.08;        // one encoder frame: 1280 samples
    static constexpr std::int64_t projectedWidth = 640; // the joint's width, fixed by the models
    static constexpr std::int64_t samplesPerEncoderFrame = 1280;
    static constexpr std::int64_t compactAfterChunks = 16;

    // Without a configuration, models load for the CPU and Neural Engine with low-precision
    // accumulation allowed.
    explicit StreamingNemotronMultilingualAsrManager(std::optional<tolvek::ml::MLModelConfiguration> configuration = std::nullopt);
    ~StreamingNemotronMultilingualAsrManager();

    // --- Loading ---

    // Loads a variant folder ("metadata.json", "tokenizer.json", "encoder" and any decode
    // models; see SharedNemotronMultilingualModels for the choice among them) into a complete
    // new set, warms it up and only then replaces what was held; on failure the former set
    // stays. Models not in the folder are not kept from an earlier load.
    void loadModels(const std::filesystem::path& folder);
    // Loads a folder once for many recognizers.
    static SharedNemotronMultilingualModels preloadShared(
        const std::filesystem::path& folder, std::optional<tolvek::ml::MLModelConfiguration> configuration = std::nullopt);
    // Takes a shared set, with this recognizer's own stream state, options and encoder state.
    void loadFromShared(const SharedNemotronMultilingualModels& shared);

    // The variable's compute units on a fresh configuration ("CPU", "CPU_ONLY",
    // "CPU_AND_NE", "CPU_AND_GPU", "ALL", any letter case), else `base`.
    static tolvek::ml::MLModelConfiguration computeUnitOverride(const std::string& name, const tolvek::ml::MLModelConfiguration& base,
                                                                const AppLogger& logger);
    // Output backings for every fixed-shape multi-array output of the model except the
    // loop-back (recurrent state) outputs; nothing when there is none.
    static std::optional<tolvek::ml::MLPredictionOptions> makePredictionOptions(const tolvek::ml::MLModel* model);
    static const std::set<std::string>& loopbackOutputNames();
    // The compiled bundle `compiled` in `directory`; a package alone is compiled once and the
    // result moved beside it (the compiled location is used when the move fails, the package
    // itself when the model cache cannot take its bundle).
    std::filesystem::path locateModelBundle(const std::filesystem::path& directory, const std::string& compiled,
                                            const std::string& uncompiled) const;

    // --- Variant download ---

    // "latin" for codes beginning (in any letter case) with en, es, fr, it, pt or de, else
    // "multilingual".
    static std::string languageDirectory(const std::string& languageCode);
    // Makes sure "<root>/nemotron-multilingual/<group>/<chunkMs>ms" holds the variant and
    // returns that folder; the root defaults to the models directory. A variant counts as
    // there when "metadata.json", "tokenizer.json", the encoder and one whole decode path
    // (a fused model, or decoder and joint) are present and their bundles complete;
    // otherwise the missing files are fetched (".mlpackage" files never are). A cached
    // tokenizer with a second "<blank>" is fetched again; when that fails, the old file is
    // put back and ASRError::processingFailed is thrown. A root that is empty or "/" throws
    // before anything on disk changes.
    static std::filesystem::path downloadVariant(const std::string& languageCode, std::int64_t chunkMs,
                                                 const std::optional<std::filesystem::path>& to = std::nullopt,
                                                 const DownloadProgressHandler& progressHandler = {});
    // Whether "<blank>" appears under a decimal key other than the metadata's blank id; a
    // file that cannot be read or parsed counts as sound.
    static bool tokenizerHasCorruptBlankEntry(const std::filesystem::path& tokenizerPath, const std::filesystem::path& metadataPath);
    static SharedNemotronMultilingualModels downloadAndPreloadShared(
        const std::string& languageCode, std::int64_t chunkMs, const std::optional<std::filesystem::path>& to = std::nullopt,
        std::optional<tolvek::ml::MLModelConfiguration> configuration = std::nullopt,
        const DownloadProgressHandler& progressHandler = {});

    // --- Stream settings ---

    void setPartialCallback(TranscriptCallback callback);
    // The prompt of the language (config().promptId), remembered for the forced prefix.
    void setLanguage(const std::optional<std::string>& language);
    void setForcedPrefix(bool enabled);
    bool forcedPrefixEnabled() const;
    // Values beyond 32 bits saturate.
    void setPromptId(std::int64_t promptId);
    std::int64_t promptId() const;
    std::optional<std::string> detectedLanguage() const;
    bool appendTerminalPunctuation() const;
    void setAppendTerminalPunctuation(bool enabled);
    tolvek::ml::MLModelConfiguration mlConfiguration() const;

    // --- Audio ---

    // 16 kHz mono samples (or a buffer, converted first) added to the buffer; decodes nothing.
    void append(std::span<const float> samples);
    void append(const AudioPCMBuffer& buffer);
    // ASRError::notInitialized without an encoder and a decode path (the samples are not
    // kept); otherwise appends, then decodes every complete chunk. Returns "".
    std::string process(std::span<const float> samples);
    std::string process(const AudioPCMBuffer& audioBuffer);
    // Decodes every buffered sample (complete chunks, then the rest zero-padded), returns the
    // text and starts a new token list; the stream state carries on.
    std::string finish();
    std::pair<std::string, std::vector<TokenTiming>> finishWithTokenTimings();
    NemotronMultilingualDecodeStats lastDecodeStats() const;
    std::string getPartialTranscript() const;
    std::vector<TokenTiming> getTokenTimings() const;

    // Clears the stream (buffer, tokens, timings, frame base), renews the model states and
    // seeds the forced prefix again; never throws.
    void reset();
    // Fresh encoder caches and state, decoder state and last token; drops the mel cache and
    // what was computed ahead.
    void resetStates();
    // reset(), then drops the models, tokenizer, caches and states.
    void cleanup();

    // Upper-cases the first character (which may lengthen the text) of the trimmed text and
    // ends it with a full stop ("。" for languages beginning with "zh" or "ja") unless it
    // already ends with one of . ! ? 。 ！ ？ …; an all-blank text comes back unchanged.
    static std::string tidyTerminalPunctuation(const std::string& text, const std::optional<std::string>& language);

    // Stage profiling counters; never reset.
    std::uint64_t prepNanos() const;
    std::uint64_t encNanos() const;
    std::uint64_t decNanos() const;
    std::int64_t chunkCount() const;
    std::int64_t vadSkipCount() const;
    std::int64_t processedChunks() const;
    std::int64_t jointNoEncProjBatchedK() const;

    // --- Silence gate settings, read once per process ---

    // KELVANE_VAD_RMS_THRESHOLD: a float strictly between 0 and 1, else 0 (gate off).
    static float vadRmsThreshold();
    // KELVANE_VAD_HANGOVER_CHUNKS: a decimal integer of at least 1 (optional sign), else 2.
    static std::int64_t vadHangoverChunks();
    // Tests only: the next read of either setting looks at the environment again.
    static void resetSilenceGateSettingsForTesting();

    // --- Configuration ---

    const NemotronMultilingualStreamingConfig& config() const { return config_; }
    // Takes a configuration after NemotronMultilingualStreamingConfig::validate, whose
    // error is thrown (the configuration held stays).
    void setConfig(NemotronMultilingualStreamingConfig config);

    // --- Mel cache ---

    // Encoder input [1, melFeatures, totalMelFrames] float32: the held mel cache (zeros when
    // there is none) ahead of the chunk's frames, which start at frame preEncodeCache.
    tolvek::ml::MLMultiArray prependMelCache(const tolvek::ml::MLMultiArray& chunkMel) const;
    static tolvek::ml::MLMultiArray prependMelCachePure(const tolvek::ml::MLMultiArray& melCache,
                                                        const tolvek::ml::MLMultiArray& chunkMel, std::int64_t totalMelFrames,
                                                        std::int64_t melFeatures, std::int64_t preEncodeCache);
    // The chunk's last min(frames, preEncodeCache) frames: the next chunk's mel cache.
    tolvek::ml::MLMultiArray extractMelCache(const tolvek::ml::MLMultiArray& chunkMel) const;
    static tolvek::ml::MLMultiArray extractMelCachePure(const tolvek::ml::MLMultiArray& chunkMel, std::int64_t melFeatures,
                                                        std::int64_t preEncodeCache);

    // --- Encoder and decoder steps ---
    //
    // Frame t of "encoded" [1, D, T] (a column) or of "encoder_proj" [1, T, P] (a row), read
    // through the source's strides (float32 or float16) into contiguous float32. D must equal
    // config().encoderDim and P must equal 640, t must lie in [0, T), and a destination must
    // be float32 with room for the frame; otherwise ASRError::processingFailed names the
    // mismatch ("encoded width <D>, expected <encoderDim>", "encoder_proj width <P>, expected
    // 640") and nothing is written.
    void fillEncoderStep(const tolvek::ml::MLMultiArray& destination, const tolvek::ml::MLMultiArray& encoded,
                         std::int64_t timeIndex) const;
    void fillEncoderProjStep(const tolvek::ml::MLMultiArray& destination, const tolvek::ml::MLMultiArray& encoderProj,
                             std::int64_t timeIndex) const;
    // The same frame in a new [1, D, 1] / [1, 1, P] array.
    tolvek::ml::MLMultiArray extractEncoderStep(const tolvek::ml::MLMultiArray& encoded, std::int64_t timeIndex) const;
    tolvek::ml::MLMultiArray extractEncoderProjStep(const tolvek::ml::MLMultiArray& encoderProj, std::int64_t timeIndex) const;
    // Step 0 of "decoder_out" [1, H, U] as a new [1, H, 1].
    static tolvek::ml::MLMultiArray sliceDecoderOutput(const tolvek::ml::MLMultiArray& decoderOut);
    // The index of the first largest of all elements in row-major order (any element type
    // and strides); NaN never wins, an empty array gives 0.
    static int findMaxIndex(const tolvek::ml::MLMultiArray& logits);

    // --- Token results ---

    // Appends the token's timing, frame absoluteFrameBase + frameInChunk at 80 ms per frame,
    // with its raw piece ("" without one) and confidence 1; a language tag gets none.
    void appendTokenTiming(int tokenId, std::int64_t frameInChunk, const NemotronMultilingualTokenizer& tokenizer);
    // The printable piece of one id: "<code>" for a tag, else its text, else nothing.
    std::optional<std::string> tokenizerPiece(int id, const NemotronMultilingualTokenizer& tokenizer) const;

    // --- Decoding one chunk (the chunk step's decode stage) ---
    //
    // Both take the chunk's "encoded" [1, D, T] and "encoder_proj" (null when the encoder
    // gave none) and the working decoder state, which they advance in place with every
    // emitted token: currentToken, currentH, currentC and newTokens. Emitted tokens also go
    // to the stream's token ids, timings and detected language at once. An error ends the
    // call; what was emitted before it stays.

    // Greedy decode frame by frame, one decode step at a time, at most 10 tokens per frame.
    // The reusable token arrays are used unless KELVANE_DISABLE_TOKEN_PREALLOC is present
    // (looked up per frame, any value).
    void runPerFrameDecode(const tolvek::ml::MLMultiArray& encoded, const tolvek::ml::MLMultiArray& encoderProj,
                           std::int64_t numEncoderFrames, tolvek::ml::MLMultiArray& currentH, tolvek::ml::MLMultiArray& currentC,
                           std::int32_t& currentToken, std::vector<int>& newTokens, const NemotronMultilingualTokenizer& tokenizer);
    // Windows of jointNoEncProjBatchedK frames scored against one prediction-network output
    // by one batched joint call; a window of blanks moves on by its length, the first frame
    // with a token is recorded and then decoded to its end step by step (at most 10 tokens
    // per frame in all), and the next window starts after it. Gives what
    // runPerFrameDecode gives, in fewer model calls where blanks dominate. "encoder_proj"
    // must be [1, >= T, 640] (ASRError::processingFailed otherwise).
    void runSpeculativeBlankDecodeV2(const tolvek::ml::MLMultiArray& encoded, const tolvek::ml::MLMultiArray& encoderProj,
                                     std::int64_t numEncoderFrames, const tolvek::ml::MLModel& decoder,
                                     const tolvek::ml::MLModel& jointBatched, tolvek::ml::MLMultiArray& currentH,
                                     tolvek::ml::MLMultiArray& currentC, std::int32_t& currentToken, std::vector<int>& newTokens,
                                     const NemotronMultilingualTokenizer& tokenizer);

    // Window counters of the speculative decode; never reset. total = allBlank + hitNonBlank.
    std::int64_t specWindowsTotal() const { return specWindowsTotal_; }
    std::int64_t specWindowsAllBlank() const { return specWindowsAllBlank_; }
    std::int64_t specWindowsHitNonBlank() const { return specWindowsHitNonBlank_; }

private:
    friend struct MultilingualManagerTestAccess;
    struct StepResult;
    enum class StepRole { frame, drain };
    struct ModelSet;
    struct Snapshot;
    struct PrefetchResult;

    void requireReadyLocked() const;
    void installLocked(ModelSet set);
    void resetLocked();
    void resetStatesLocked();
    void applyForcedPrefixLocked();
    void seedForcedPrefixLogged();
    // Every complete chunk; then, when `drain`, the rest zero-padded into one more chunk.
    void runChunkLoopLocked(bool drain);
    std::pair<std::string, std::vector<TokenTiming>> finishLocked();
    // One chunk, committed whole or not at all.
    // Whether the chunk emitted a token.
    bool processChunk(std::span<const float> samples, std::optional<std::span<const float>> nextChunkSamples);
    Snapshot snapshot() const;
    void restore(Snapshot& snapshot);
    void warmupModels();
    void appendToTranscript(std::span<const int> ids);
    std::string transcriptText() const;

    // One decode step of the first deployment that applies: B3+B1 when loaded and the frame
    // has a projected step, else B2, else B1, else the bare pair (the drain's prediction
    // network is `drainDecoder`).
    StepResult decodeStep(std::int32_t token, const tolvek::ml::MLMultiArray& h, const tolvek::ml::MLMultiArray& c,
                          const tolvek::ml::MLMultiArray& encoderStep, const tolvek::ml::MLMultiArray& projectedStep,
                          bool reuseTokenBuffers, StepRole role, const tolvek::ml::MLModel* drainDecoder);
    tolvek::ml::MLMultiArray tokenInput(std::int32_t token, bool reuse);
    tolvek::ml::MLMultiArray tokenLengthInput(bool reuse) const;
    // The frame's encoder step and, when `projected`, its projected step, in the reusable
    // buffers when they exist.
    tolvek::ml::MLMultiArray encoderStepAt(const tolvek::ml::MLMultiArray& encoded, std::int64_t t);
    tolvek::ml::MLMultiArray projectedStepAt(const tolvek::ml::MLMultiArray& encoderProj, std::int64_t t);
    void recordToken(int token, std::int64_t frameInChunk, tolvek::ml::MLMultiArray hOut, tolvek::ml::MLMultiArray cOut,
                     tolvek::ml::MLMultiArray& currentH, tolvek::ml::MLMultiArray& currentC, std::int32_t& currentToken,
                     std::vector<int>& newTokens, const NemotronMultilingualTokenizer& tokenizer);
    void drainFrame(std::int64_t f, const tolvek::ml::MLMultiArray& encoded, const tolvek::ml::MLMultiArray& encoderProj,
                    const tolvek::ml::MLModel& decoder, tolvek::ml::MLMultiArray& currentH, tolvek::ml::MLMultiArray& currentC,
                    std::int32_t& currentToken, std::vector<int>& newTokens, const NemotronMultilingualTokenizer& tokenizer);
    // Builds the reusable step and token buffers for the current configuration; a buffer
    // that cannot be made stays absent.
    void allocateStepBuffers();

    const AppLogger logger_{"NemotronMultilingualStreaming"};
    const AudioConverter audioConverter_;
    // Held for the whole of every operation; guards everything below but the sample buffer.
    mutable std::mutex operationMutex_;
    tolvek::ml::MLModelConfiguration mlConfiguration_;
    NemotronMultilingualStreamingConfig config_;
    std::optional<NemotronMelExtractor> melExtractor_;
    std::optional<NemotronMelExtractor> prefetchMelExtractor_;
    std::shared_ptr<const tolvek::ml::MLModel> encoder_;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer_;
    std::optional<tolvek::ml::MLPredictionOptions> encoderPredictionOptions_;

    // Decode models (null when not loaded) and the options of their calls.
    std::shared_ptr<const tolvek::ml::MLModel> decoder_;
    std::shared_ptr<const tolvek::ml::MLModel> joint_;
    std::shared_ptr<const tolvek::ml::MLModel> decoderJoint_;
    std::shared_ptr<const tolvek::ml::MLModel> decoderJointArgmax_;
    std::shared_ptr<const tolvek::ml::MLModel> decoderJointNoEncProj_;
    std::shared_ptr<const tolvek::ml::MLModel> jointNoEncProjBatched_;
    std::optional<tolvek::ml::MLPredictionOptions> decoderPredictionOptions_;
    std::optional<tolvek::ml::MLPredictionOptions> jointPredictionOptions_;
    std::optional<tolvek::ml::MLPredictionOptions> decoderJointPredictionOptions_;
    std::optional<tolvek::ml::MLPredictionOptions> decoderJointArgmaxPredictionOptions_;
    std::optional<tolvek::ml::MLPredictionOptions> decoderJointNoEncProjPredictionOptions_;
    std::optional<tolvek::ml::MLPredictionOptions> jointNoEncProjBatchedPredictionOptions_;
    std::int64_t jointNoEncProjBatchedK_ = 8; // frames per batched joint call

    // Reusable inputs (null when absent): [1, 1] int32, [1] int32 holding 1,
    // [1, encoderDim, 1] and [1, 1, 640] float32, and the window [1, K, 640] float32.
    tolvek::ml::MLMultiArray tokenInputBuf_;
    tolvek::ml::MLMultiArray tokenLenBuf_;
    tolvek::ml::MLMultiArray encoderStepBuf_;
    tolvek::ml::MLMultiArray encoderProjStepBuf_;
    tolvek::ml::MLMultiArray encProjBatchReusable_;

    // Stream state.
    tolvek::ml::MLMultiArray cacheChannel_;
    tolvek::ml::MLMultiArray cacheTime_;
    tolvek::ml::MLMultiArray cacheLen_;
    std::shared_ptr<tolvek::ml::MLState> encoderState_; // only for a stateful encoder
    // The encoder state as it was before the running chunk's encoder call, in arrays kept
    // from chunk to chunk (made on first use; dropped whenever encoderState_ is replaced).
    std::shared_ptr<tolvek::ml::MLState> encoderStateBefore_;
    tolvek::ml::MLMultiArray melCache_; // null before the first chunk
    // A mel computed ahead for the next chunk. Nothing stores one (the prefetch keeps its
    // encoder output instead), so the pipeline never finds one; only resetStates() touches
    // it, clearing it.
    tolvek::ml::MLMultiArray prefetchedMel_;
    tolvek::ml::MLMultiArray prefetchedEncoded_;
    tolvek::ml::MLMultiArray prefetchedEncoderProj_;
    tolvek::ml::MLMultiArray hState_;
    tolvek::ml::MLMultiArray cState_;
    std::int32_t lastToken_ = 0;
    std::int64_t absoluteFrameBase_ = 0;
    std::vector<int> accumulatedTokenIds_;
    std::vector<TokenTiming> accumulatedTokenTimings_;
    std::optional<std::string> firstDetectedLanguage_;
    // The text pieces of accumulatedTokenIds_, kept as chunks commit so the partial text
    // costs the new pieces only, not the whole stream.
    TranscriptText transcript_;
    std::vector<TokenTiming> lastFinishTokenTimings_;
    NemotronMultilingualDecodeStats lastFinish_;
    std::int32_t currentPromptId_ = 0;
    std::optional<std::string> currentLanguageCode_;
    bool useForcedPrefix_ = false;
    bool appendTerminalPunctuation_ = false;
    TranscriptCallback partialCallback_;
    std::int64_t processedChunks_ = 0;
    // Set when a failed chunk could not be undone; every later chunk throws until reset().
    bool sessionFailed_ = false;

    std::uint64_t prepNanos_ = 0;
    std::uint64_t encNanos_ = 0;
    std::uint64_t decNanos_ = 0;
    std::int64_t chunkCount_ = 0;
    std::int64_t vadSkipCount_ = 0;
    std::int64_t vadConsecutiveLowChunks_ = 0;

    // Samples received; those before audioBufferOffset_ are decoded. Its own lock, so append
    // never waits for an operation.
    mutable std::mutex bufferMutex_;
    std::vector<float> audioBuffer_;
    std::size_t audioBufferOffset_ = 0;

    std::int64_t specWindowsTotal_ = 0;
    std::int64_t specWindowsAllBlank_ = 0;
    std::int64_t specWindowsHitNonBlank_ = 0;
};

} // namespace kelvane
