#pragma once

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Parakeet/ASRResult.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.h"
#include "speech/Shared/AppLogger.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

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
// Threads: one operation at a time per instance. The chunk step's stages below are run by
// the chunk pipeline while it holds the recognizer; they are public so the decode paths
// can also be driven on their own.
class StreamingNemotronMultilingualAsrManager {
public:
    static constexpr int maxSymbolsPerFrame = 10;
    static constexpr double frameSeconds = 0.08;          // one encoder frame: 1280 samples
    static constexpr std::int64_t projectedWidth = 640;   // the joint's width, fixed by the models

    StreamingNemotronMultilingualAsrManager();

    // --- Silence gate settings, read once per process ---

    // KELVANE_VAD_RMS_THRESHOLD: a float strictly between 0 and 1, else 0 (gate off).
    static float vadRmsThreshold();
    // KELVANE_VAD_HANGOVER_CHUNKS: a decimal integer of at least 1 (optional sign), else 2.
    static std::int64_t vadHangoverChunks();
    // Tests only: the next read of either setting looks at the environment again.
    static void resetSilenceGateSettingsForTesting();

    // --- Configuration ---

    const NemotronMultilingualStreamingConfig& config() const { return config_; }
    // Takes a configuration after NemotronMultilingualStreamingConfig::requireUsable, whose
    // error is thrown (the configuration held stays).
    void setConfig(NemotronMultilingualStreamingConfig config);

    // --- Mel cache ---

    // Encoder input [1, melFeatures, totalMelFrames] float32: the held mel cache (zeros when
    // there is none) ahead of the chunk's frames, which start at frame preEncodeCache.
    tolvek::ml::MLMultiArray prependMelCache(const tolvek::ml::MLMultiArray& chunkMel) const;
    static tolvek::ml::MLMultiArray prependMelCachePure(const tolvek::ml::MLMultiArray& melCache, const tolvek::ml::MLMultiArray& chunkMel,
                                                        std::int64_t totalMelFrames, std::int64_t melFeatures, std::int64_t preEncodeCache);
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
    void fillEncoderStep(const tolvek::ml::MLMultiArray& destination, const tolvek::ml::MLMultiArray& encoded, std::int64_t timeIndex) const;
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
    void runPerFrameDecode(const tolvek::ml::MLMultiArray& encoded, const tolvek::ml::MLMultiArray& encoderProj, std::int64_t numEncoderFrames,
                           tolvek::ml::MLMultiArray& currentH, tolvek::ml::MLMultiArray& currentC, std::int32_t& currentToken,
                           std::vector<int>& newTokens, const NemotronMultilingualTokenizer& tokenizer);
    // Windows of jointNoEncProjBatchedK frames scored against one prediction-network output
    // by one batched joint call; a window of blanks moves on by its length, the first frame
    // with a token is recorded and then decoded to its end step by step (at most 10 tokens
    // per frame in all), and the next window starts after it. Gives what
    // runPerFrameDecode gives, in fewer model calls where blanks dominate. "encoder_proj"
    // must be [1, >= T, 640] (ASRError::processingFailed otherwise).
    void runSpeculativeBlankDecodeV2(const tolvek::ml::MLMultiArray& encoded, const tolvek::ml::MLMultiArray& encoderProj,
                                     std::int64_t numEncoderFrames, const tolvek::ml::MLModel& decoder, const tolvek::ml::MLModel& jointBatched,
                                     tolvek::ml::MLMultiArray& currentH, tolvek::ml::MLMultiArray& currentC, std::int32_t& currentToken,
                                     std::vector<int>& newTokens, const NemotronMultilingualTokenizer& tokenizer);

    // Window counters of the speculative decode; never reset. total = allBlank + hitNonBlank.
    std::int64_t specWindowsTotal() const { return specWindowsTotal_; }
    std::int64_t specWindowsAllBlank() const { return specWindowsAllBlank_; }
    std::int64_t specWindowsHitNonBlank() const { return specWindowsHitNonBlank_; }

private:
    friend struct MultilingualManagerTestAccess;
    struct StepResult;
    enum class StepRole { frame, drain };

    // One decode step of the first deployment that applies: B3+B1 when loaded and the frame
    // has a projected step, else B2, else B1, else the bare pair (the drain's prediction
    // network is `drainDecoder`).
    StepResult decodeStep(std::int32_t token, const tolvek::ml::MLMultiArray& h, const tolvek::ml::MLMultiArray& c,
                          const tolvek::ml::MLMultiArray& encoderStep, const tolvek::ml::MLMultiArray& projectedStep, bool reuseTokenBuffers,
                          StepRole role, const tolvek::ml::MLModel* drainDecoder);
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
    NemotronMultilingualStreamingConfig config_;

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
    tolvek::ml::MLMultiArray melCache_; // null before the first chunk
    tolvek::ml::MLMultiArray hState_;
    tolvek::ml::MLMultiArray cState_;
    std::int32_t lastToken_ = 0;
    std::int64_t absoluteFrameBase_ = 0;
    std::vector<int> accumulatedTokenIds_;
    std::vector<TokenTiming> accumulatedTokenTimings_;
    std::optional<std::string> firstDetectedLanguage_;

    std::int64_t specWindowsTotal_ = 0;
    std::int64_t specWindowsAllBlank_ = 0;
    std::int64_t specWindowsHitNonBlank_ = 0;
};

} // namespace kelvane
