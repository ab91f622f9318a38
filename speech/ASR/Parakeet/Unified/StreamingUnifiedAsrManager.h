#pragma once

#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Parakeet/ASRResult.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.h"
#include "speech/ASR/Parakeet/Streaming/StreamingAsrManager.h"
#include "speech/ASR/Parakeet/Unified/UnifiedConfig.h"
#include "speech/ASR/Parakeet/Unified/UnifiedMelExtractor.h"
#include "speech/ASR/Parakeet/Unified/UnifiedModels.h"
#include "speech/ASR/Parakeet/Unified/UnifiedRnntDecoder.h"
#include "speech/ASR/Parakeet/Unified/UnifiedStreamingWindower.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/Download/DownloadProgress.h"
#include "speech/Shared/Download/ModelFamilyOptions.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelvane {

// Live recognizer over the unified Parakeet model's streaming encoder. Windows of left
// context, a chunk of new audio and a look-ahead are encoded from scratch (the encoder keeps
// no caches); only the frames that are new and past the look-ahead are decoded, by one RNNT
// decoder whose state carries from window to window. Tokens are timed at 80 ms per encoder
// frame from the start of the stream.
//
// Model folder ("<base>/parakeet-unified-en-0.6b"):
//   parakeet_unified_encoder_streaming_<left>_<chunk>_<right>[_int8].mlmodelc
//     "mel" [1, melFeatures, windowSamples / 160 + 1], "mel_length" [1] int32
//     -> "encoder" [1, D, T], "encoder_length" [1]
//   parakeet_unified_decoder.mlmodelc, parakeet_unified_joint_decision_single_step.mlmodelc
//     (see UnifiedRnntDecoder), vocab.json (see Tokenizer)
//
// With vocabulary boosting on, emitted pieces collect with a copy of the audio; once 15 s of
// it has gathered, the completed words are rescored against the custom vocabulary and
// committed, and finish() rescores whatever is left.
//
// A window either succeeds as a whole or changes nothing: the windower's counters, the
// decoder state, the timings, the transcript and the boosting buffers are committed together
// once every model call of the window succeeded (the commit itself cannot fail), and the
// buffer is trimmed only then. After a failure the next call plans the same window again and
// gives what an undisturbed run would have given.
//
// Threads: decoding operations (processBufferedAudio, finish, reset, cleanup, the loads and
// configureVocabularyBoosting) run one at a time per instance, each holding the recognizer
// until it ends, so a second one waits and never plans from stale counters. appendAudio only
// extends the buffers and never waits for a decoding operation; nor do the result getters
// and the consume operations.
class StreamingUnifiedAsrManager final : public StreamingAsrManager {
public:
    // Rescores one segment: its text, its timings relative to the kept audio, the kept audio.
    // Nothing means "keep the text as recognized". Must not throw.
    using SegmentRescorer = std::function<std::optional<VocabularyRescorer::RescoreOutput>(
        const std::string& text, const std::vector<TokenTiming>& tokenTimings, const std::vector<float>& audioSamples)>;

    static constexpr double vocabSegmentSeconds = 15.0;
    static constexpr double vocabPreRollSeconds = 1.0;

    // Loads nothing. Without a configuration the encoder asks for the CPU and Neural Engine
    // with low-precision accumulation allowed.
    StreamingUnifiedAsrManager(std::optional<tolvek::ml::MLModelConfiguration> configuration, UnifiedConfig config,
                               UnifiedEncoderPrecision encoderPrecision);
    ~StreamingUnifiedAsrManager() override;

    // "Parakeet Unified 0.6B (<latency>ms)".
    std::string displayName() const override;

    // --- Loading ---

    // loadModels(nullopt, nullopt, {}).
    void loadModels() override;
    // Makes sure the files are in "<to>/parakeet-unified-en-0.6b" (downloading them when
    // missing; `to` defaults to the models directory) and loads them, purging and
    // downloading once more when loading fails. A given configuration replaces
    // mlConfiguration() first. A base folder that is empty or resolves to "/", or a model
    // folder outside it, throws ASRError before anything on disk changes.
    void loadModels(const std::optional<std::filesystem::path>& to,
                    const std::optional<tolvek::ml::MLModelConfiguration>& configuration,
                    const DownloadProgressHandler& progressHandler = {});
    // Loads the models from a folder that holds them. Errors pass through and the recognizer
    // keeps what it held before.
    void loadModelsFrom(const std::filesystem::path& folder);
    // Adopts an already loaded set (encoder, decoder and joint required; throws
    // std::invalid_argument otherwise).
    void loadModels(UnifiedModels models);

    // --- Audio ---

    // Converts to 16 kHz mono float samples and appends; decodes nothing, needs no models. A
    // conversion failure is thrown and nothing is appended.
    void appendAudio(const AudioPCMBuffer& buffer) override;
    // Decodes every window the buffered audio completes, then rescores a boosting segment
    // when one is due. ASRError::notInitialized without models; a failing window ends the
    // call with its error and changes nothing.
    void processBufferedAudio() override;
    // Decodes everything received (the last window without look-ahead), rescores everything
    // pending and returns the transcript. Needs the vocabulary too. A second call without
    // reset() plans nothing and returns the same transcript.
    std::string finish() override;
    // Back to an empty stream: buffers, counters, decoder state, transcript, timings and the
    // boosting buffers; models, callback, boosting session and configuration stay.
    void reset() override;
    void cleanup() noexcept override;

    // --- Results ---

    std::string getPartialTranscript() const override;
    // The timings emitted since the last consume, taken out.
    std::vector<TokenTiming> consumeTokenTimings();
    std::vector<WordTiming> consumeWordTimings();
    // Called with the transcript after every window that emitted tokens and after a
    // boosting segment that changed words, on the thread of the decoding operation.
    void setPartialTranscriptCallback(TranscriptCallback callback) override;

    // --- Vocabulary boosting ---

    // Turns boosting on (or replaces its session). Text recognized so far is committed as it
    // stands, and the boosting audio starts at the end of the audio received so far. The
    // session's errors pass through and nothing changes.
    void configureVocabularyBoosting(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);
    // The same with a rescoring step of the caller's, for `termCount` vocabulary terms.
    void configureVocabularyBoosting(SegmentRescorer rescorer, std::size_t termCount);

    // The cut before the last word start (index 1 or later) of `timings`, or all of them
    // when forced; nothing when no word can be completed.
    static std::optional<std::size_t> vocabSegmentCut(const std::vector<TokenTiming>& timings, bool force);
    // Timings from `segmentStartSeconds` on, shifted to start there; earlier ones left out.
    static std::vector<TokenTiming> segmentLocalTimings(const std::vector<TokenTiming>& timings, double segmentStartSeconds);

    // --- Settings and state ---

    const UnifiedConfig& config() const { return config_; }
    UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
    tolvek::ml::MLModelConfiguration mlConfiguration() const;
    void setMlConfiguration(tolvek::ml::MLModelConfiguration configuration);

    // The committed window counters (waits for a running decoding operation).
    UnifiedStreamingWindower windower() const;
    struct BufferState {
        std::int64_t samplesGlobalStart = 0;
        std::size_t bufferedSamples = 0;
        std::int64_t vocabAudioGlobalStart = 0;
        std::size_t vocabAudioSamples = 0;
    };
    BufferState bufferState() const;
    // Windows decoded since the last reset().
    int processedChunks() const;

private:
    struct StagedWindow;

    void loadModelsFromLocked(const std::filesystem::path& folder);
    void installLocked(UnifiedModels models);
    void resetLocked();
    void requireLoaded(bool needsTokenizer) const;
    void runWindowsLocked(bool isFinal);
    StagedWindow processWindow(const WindowPlan& plan, UnifiedStreamingWindower windower) const;
    void commit(StagedWindow& window);
    void trimBuffer();
    void maybeRescoreSegment(bool force);
    void dropVocabAudio(std::size_t count);
    std::string currentTranscriptLocked() const;
    void notify();

    const AppLogger logger_{"UnifiedStreaming"};
    const AudioConverter audioConverter_;
    const UnifiedConfig config_;
    const UnifiedEncoderPrecision encoderPrecision_;

    // Held for the whole of every decoding operation; guards everything below up to the
    // buffer.
    mutable std::mutex operationMutex_;
    tolvek::ml::MLModelConfiguration mlConfiguration_;
    std::shared_ptr<const tolvek::ml::MLModel> encoder_;
    std::shared_ptr<const tolvek::ml::MLModel> decoder_;
    std::shared_ptr<const tolvek::ml::MLModel> jointDecision_;
    std::optional<UnifiedMelExtractor> melExtractor_;
    std::optional<UnifiedRnntDecoder> rnntDecoder_;
    UnifiedStreamingWindower windower_;
    SegmentRescorer vocabularyBoosting_;
    TranscriptCallback partialCallback_;

    // The audio: appended under this lock alone, trimmed under both.
    mutable std::mutex bufferMutex_;
    std::vector<float> samples_;
    std::int64_t samplesGlobalStart_ = 0;
    bool vocabAudioActive_ = false;
    std::vector<float> vocabAudio_;
    std::int64_t vocabAudioGlobalStart_ = 0;

    // The committed results: written under the operation lock and this one, read under this
    // one alone.
    mutable std::mutex resultsMutex_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    std::string transcriptCache_;
    std::vector<TokenTiming> pendingTokenTimings_;
    bool boostingOn_ = false;
    std::string rescoredTranscript_;
    std::vector<TokenTiming> vocabTimings_;
    int processedChunks_ = 0;
};

} // namespace kelvane
