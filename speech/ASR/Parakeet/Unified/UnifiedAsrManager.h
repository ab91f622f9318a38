#pragma once

#include "platform/ml/MLModelConfiguration.h"
#include "speech/ASR/Parakeet/ASRResult.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkToken.h"
#include "speech/ASR/Parakeet/Streaming/StreamingAsrManager.h"
#include "speech/ASR/Parakeet/Unified/UnifiedBatchLayout.h"
#include "speech/ASR/Parakeet/Unified/UnifiedConfig.h"
#include "speech/ASR/Parakeet/Unified/UnifiedMelExtractor.h"
#include "speech/ASR/Parakeet/Unified/UnifiedModels.h"
#include "speech/ASR/Parakeet/Unified/UnifiedRnntDecoder.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/Download/DownloadProgress.h"
#include "speech/Shared/Download/ModelFamilyOptions.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvane {

// Transcribes whole recordings with the unified Parakeet model's offline encoder: 15 s
// windows overlapping by 2 s, each encoded and greedily decoded from a fresh decoder state,
// their tokens spliced at the seams and turned into text (and timings), optionally rescored
// against a custom vocabulary. As a streaming recognizer it only collects audio until
// finish() transcribes all of it.
//
// Model folder ("<base>/parakeet-unified-en-0.6b"): parakeet_unified_encoder[_int8].mlmodelc
// ("mel" [1, melFeatures, 1501], "mel_length" [1] -> "encoder" [1, D, T], "encoder_length"),
// the decoder, the single-step joint and vocab.json of the streaming recognizer.
//
// Threads: transcriptions, finish, reset, cleanup, the loads and
// configureVocabularyBoosting run one at a time per instance; appendAudio only extends the
// buffer and never waits for them.
class UnifiedAsrManager final : public StreamingAsrManager {
public:
    struct TranscriptionWithTimings {
        std::string text;
        std::vector<TokenTiming> tokenTimings;
    };
    // Rescores a whole transcript (see StreamingUnifiedAsrManager::SegmentRescorer).
    using Rescorer = std::function<std::optional<VocabularyRescorer::RescoreOutput>(
        const std::string& text, const std::vector<TokenTiming>& tokenTimings, const std::vector<float>& audioSamples)>;

    // As StreamingUnifiedAsrManager's; of `config` only the sample rate, frame size and
    // decoder geometry are used.
    UnifiedAsrManager(std::optional<tolvek::ml::MLModelConfiguration> configuration, UnifiedConfig config,
                      UnifiedEncoderPrecision encoderPrecision);
    ~UnifiedAsrManager() override;

    // "Parakeet Unified 0.6B (offline 15s batch)".
    std::string displayName() const override;

    // --- Loading (as StreamingUnifiedAsrManager's, with the offline encoder) ---

    void loadModels() override;
    void loadModels(const std::optional<std::filesystem::path>& to,
                    const std::optional<tolvek::ml::MLModelConfiguration>& configuration,
                    const DownloadProgressHandler& progressHandler = {});
    void loadModelsFrom(const std::filesystem::path& folder);
    void loadModels(UnifiedModels models);

    // --- Vocabulary boosting ---

    void configureVocabularyBoosting(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);
    void configureVocabularyBoosting(Rescorer rescorer, std::size_t termCount);

    // --- Transcription ---

    // The text of 16 kHz mono samples. ASRError::notInitialized without models; any
    // window's error ends the call.
    std::string transcribe(const std::vector<float>& samples);
    std::string transcribe(const AudioPCMBuffer& buffer);
    // The same with the recognized tokens' timings (rescoring changes only the text).
    TranscriptionWithTimings transcribeWithTimings(const std::vector<float>& samples);

    // Timings of decoded tokens: 0.08 s per frame, each end cut back to the next start (never
    // before its own start), the last end to the clip's duration (never before its start);
    // ids without a piece are left out.
    static std::vector<TokenTiming> tokenTimings(const std::vector<ChunkToken>& tokens, double secondsPerFrame,
                                                 const std::unordered_map<std::int64_t, std::string>& vocabulary,
                                                 std::optional<double> clipDuration);

    // --- Streaming role ---

    void appendAudio(const AudioPCMBuffer& buffer) override;
    // Does nothing: everything is transcribed by finish().
    void processBufferedAudio() override {}
    // Transcribes the buffer; on success empties it, keeps and reports the text.
    std::string finish() override;
    void reset() override;
    void cleanup() noexcept override;
    std::string getPartialTranscript() const override;
    void setPartialTranscriptCallback(TranscriptCallback callback) override;

    // --- Settings ---

    const UnifiedConfig& config() const { return config_; }
    UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
    const UnifiedBatchLayout& layout() const { return layout_; }
    tolvek::ml::MLModelConfiguration mlConfiguration() const;
    void setMlConfiguration(tolvek::ml::MLModelConfiguration configuration);

private:
    void loadModelsFromLocked(const std::filesystem::path& folder);
    void installLocked(UnifiedModels models);
    void resetLocked();
    std::vector<ChunkToken> decodedTokens(const std::vector<float>& samples, const Tokenizer& tokenizer);
    std::vector<ChunkToken> transcribeWindow(const std::vector<float>& samples, std::int64_t chunkStart, std::int64_t chunkEnd);
    TranscriptionWithTimings transcribeLocked(const std::vector<float>& samples, bool withTimings);

    const AppLogger logger_{"UnifiedOffline"};
    const AudioConverter audioConverter_;
    const UnifiedConfig config_;
    const UnifiedEncoderPrecision encoderPrecision_;
    const UnifiedBatchLayout layout_;

    mutable std::mutex operationMutex_;
    tolvek::ml::MLModelConfiguration mlConfiguration_;
    std::shared_ptr<const tolvek::ml::MLModel> encoder_;
    std::shared_ptr<const tolvek::ml::MLModel> decoder_;
    std::shared_ptr<const tolvek::ml::MLModel> jointDecision_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    std::optional<UnifiedMelExtractor> melExtractor_;
    std::optional<UnifiedRnntDecoder> rnntDecoder_;
    Rescorer vocabularyBoosting_;
    TranscriptCallback partialCallback_;

    mutable std::mutex bufferMutex_;
    std::vector<float> bufferedSamples_;
    std::string lastTranscript_;
};

} // namespace kelvane
