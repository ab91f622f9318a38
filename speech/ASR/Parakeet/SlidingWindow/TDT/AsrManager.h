#pragma once

#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "speech/ASR/Parakeet/ASRConfig.h"
#include "speech/ASR/Parakeet/ASRResult.h"
#include "speech/ASR/Parakeet/AsrModels.h"
#include "speech/ASR/Parakeet/TokenVocabulary.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtHypothesis.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtWindowOptions.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/TokenProcessing.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/WindowRecognizer.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/AudioPCMBuffer.h"
#include "speech/Shared/Language.h"
#include "speech/Shared/ProgressEmitter.h"
#include "speech/Shared/ProgressStream.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// The offline Parakeet TDT recognizer: 16 kHz mono samples of any length in, text with
// token timings out. Up to 240000 samples (15 s) are one model window; longer input is cut
// into overlapping chunks that the manager and worker clones of it decode in parallel.
//
// Every operation runs on its caller's thread and may run concurrently with others on the
// same manager: the loaded model set is read as a snapshot, never under a lock held across
// a prediction, since chunking calls back into the manager. Cancel through
// TaskCancellation (checked before each model and at every decode step).
class AsrManager final : public WindowRecognizer, public std::enable_shared_from_this<AsrManager> {
    struct Passkey {};

public:
    // Opens the progress session at once, like every new manager.
    static std::shared_ptr<AsrManager> create(ASRConfig config = ASRConfig::defaultConfig(),
                                              std::optional<AsrModels> models = std::nullopt);
    AsrManager(Passkey, ASRConfig config, std::optional<AsrModels> models);

    const ASRConfig& config() const { return config_; }
    // The recorded model set (copies share its models), or nothing.
    std::optional<AsrModels> asrModels() const;
    std::shared_ptr<tolvek::ml::MLModel> preprocessorModel() const;
    std::shared_ptr<tolvek::ml::MLModel> encoderModel() const;
    std::shared_ptr<tolvek::ml::MLModel> decoderModel() const;
    std::shared_ptr<tolvek::ml::MLModel> jointModel() const;
    std::shared_ptr<const TokenVocabulary> vocabulary() const;
    std::optional<AsrModelVersion> modelVersion() const;
    // 1 for a tdtCtc110m set, else 2; size decoder states with it.
    int decoderLayerCount() const;
    bool isAvailable() const;
    int parallelChunkConcurrency() const { return config_.parallelChunkConcurrency(); }
    bool melChunkContext() const { return config_.melChunkContext(); }
    bool dualDecodeArbitration() const { return config_.dualDecodeArbitration(); }
    bool seamGapRepair() const { return config_.seamGapRepair(); }
    double seamGapRepairMinGapSeconds() const { return config_.seamGapRepairMinGapSeconds(); }
    const tolvek::ml::MLPredictionOptions& predictionOptions() const { return predictionOptions_; }

    // Records the set (replacing any other). Never fails.
    void loadModels(const AsrModels& models);
    // A manager with the same configuration sharing the loaded models; null without models.
    std::shared_ptr<AsrManager> makeWorkerClone() const;
    // The open progress session's stream, or a new session's (which starts with 0.0).
    std::shared_ptr<ProgressStream> transcriptionProgressStream();
    // Empties the shared array pool in the background; decoder states belong to callers.
    void reset();
    // Drops the model set; transcriptions fail with notInitialized until loadModels.
    void cleanup();

    // Transcribes samples; the caller's decoder state is read and updated by a single
    // window and left alone by chunked input. A transcription over 240000 samples finishes
    // (or fails) the progress session.
    ASRResult transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt);
    ASRResult transcribe(const AudioPCMBuffer& buffer, TdtDecoderState& decoderState, std::optional<Language> language = std::nullopt);
    // A FLAC or WAV file; above `streamingThreshold` estimated samples (with streaming on)
    // it is read disk-backed instead of into memory.
    ASRResult transcribe(const std::filesystem::path& file, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt);
    ASRResult transcribeDiskBacked(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                   std::optional<Language> language = std::nullopt);

    // --- Single window ---
    ASRResult transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState, std::optional<Language> language);
    WindowInferenceResult executeMLInferenceWithTimings(const std::vector<float>& samples, std::optional<int> originalLength,
                                                        std::optional<int> actualAudioFrames, TdtDecoderState& decoderState,
                                                        const TdtWindowOptions& options) override;
    // The decoding step of a window: the greedy decoder over an encoder output, with the
    // loaded version's blank id, encoder width and (v3 only) language and vocabulary.
    TdtHypothesis tdtDecodeWithTimings(const tolvek::ml::MLMultiArray& encoderOutput, int encoderSequenceLength, int actualAudioFrames,
                                       TdtDecoderState& decoderState, const TdtWindowOptions& options);
    struct FrameAlignedAudio {
        std::vector<float> samples;
        int frameAlignedLength = 0;
    };
    // Zeros up to whole encoder frames while that stays within one window.
    static FrameAlignedAudio frameAlignedAudio(std::vector<float> samples, bool allowAlignment);
    // "audio_signal" [1, n] float32 and "audio_length" [1] int32 (n when absent).
    std::shared_ptr<tolvek::ml::MLFeatureProvider> preparePreprocessorInput(const std::vector<float>& samples,
                                                                            std::optional<int> actualLength) const;
    static tolvek::ml::MLMultiArray createScalarArray(int value, const std::vector<std::int64_t>& shape,
                                                      tolvek::ml::MLMultiArrayDataType dataType);

    // --- Tokens to text and timings ---
    std::string convertTokensToText(const std::vector<int>& ids) const;
    std::string normalizedTimingToken(std::string piece) const { return TokenProcessing::normalizedTimingToken(std::move(piece)); }
    std::vector<TokenTiming> createTokenTimings(const std::vector<int>& ids, const std::vector<int>& timestamps,
                                                const std::vector<float>& confidences, const std::vector<int>& tokenDurations) const;
    float calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const;
    TokenProcessing::DeduplicationResult removeDuplicateTokenSequence(
        const std::vector<int>& previous, const std::vector<int>& current, int maxOverlap,
        const std::optional<std::vector<int>>& previousTimestamps = std::nullopt,
        const std::optional<std::vector<int>>& currentTimestamps = std::nullopt, int frameTolerance = 0) const;

private:
    std::shared_ptr<const AsrModels> snapshot() const;
    std::shared_ptr<tolvek::ml::MLModel> model(std::shared_ptr<tolvek::ml::MLModel> AsrModels::*member) const;
    TdtHypothesis decode(const AsrModels& models, const tolvek::ml::MLMultiArray& encoderOutput, int encoderSequenceLength,
                         int actualAudioFrames, TdtDecoderState& decoderState, const TdtWindowOptions& options) const;
    std::function<void(double)> progressHandler();
    ASRResult transcribeTracked(std::int64_t sampleCount, const std::function<ASRResult()>& run);
    void checkSampleRate() const;

    AppLogger logger_{"ASR"};
    const ASRConfig config_;
    AudioConverter audioConverter_;
    ProgressEmitter progressEmitter_;
    tolvek::ml::MLPredictionOptions predictionOptions_;

    mutable std::mutex mutex_; // guards models_ only, never held across a call out
    std::shared_ptr<const AsrModels> models_;
};

} // namespace kelvane
