#pragma once

#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/WorkerPool.h"
#include "speech/ASR/Parakeet/ASRResult.h"
#include "speech/ASR/Parakeet/AsrModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowSchedule.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowTranscriptionUpdate.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AsyncStream.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/AudioPCMBuffer.h"
#include "speech/Shared/AudioSource.h"
#include "speech/Shared/Download/DownloadProgress.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

class AsrManager;
class VocabularyBoostingSession;

using SlidingWindowUpdateStream = AsyncStream<SlidingWindowTranscriptionUpdate>;

// Live transcription with the offline Parakeet TDT recognizer, which takes at most 15 s per
// call. The stream is cut into overlapping windows (left context, centre, right context);
// each window goes on decoding where the previous one stopped, with the decoder state it
// left, so the words come out as if the stream were one window, wherever the seams fall.
// The text is kept as confirmed text (enough audio received and a confident window) and
// volatile text. Every decoded window is reported on the update stream; finish() decodes
// what is left and returns the transcript.
//
// Threads: streamAudio() only queues a buffer and may be called from any thread (audio
// callbacks). The recognition task runs on the recognizer's own serial queue and takes the
// window lock for each buffer it handles; reset() takes the same lock, so it waits for a
// window in flight. The field lock is short and never held across a model call, a wait or
// a call out; it nests inside the window lock. finish() holds neither while it waits for
// the recognition task.
class SlidingWindowAsrManager final : public std::enable_shared_from_this<SlidingWindowAsrManager> {
    struct Passkey {};

public:
    static std::shared_ptr<SlidingWindowAsrManager> create(SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultConfig());
    SlidingWindowAsrManager(Passkey, SlidingWindowAsrConfig config);
    ~SlidingWindowAsrManager();
    SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
    SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

    const SlidingWindowAsrConfig& config() const { return config_; }

    // Replaces any earlier boosting; windows decoded afterwards use it. Errors of building
    // the boosting session propagate and change nothing.
    void configureVocabularyBoosting(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                     std::optional<VocabularyRescorer::Config> rescorerConfig = std::nullopt);
    // Fetches the v3 int8 set into `directory` (the default folder when absent) and loads it.
    void loadModels(const std::optional<std::filesystem::path>& directory, const DownloadProgressHandler& progressHandler = {});
    // A new offline recognizer over a loaded set; one set may serve several recognizers.
    void loadModels(const AsrModels& models);

    // Validates the configuration, then starts the recognition task for `source`. Throws
    // SlidingWindowAsrError::invalidConfiguration or ASRError::notInitialized.
    void startStreaming(AudioSource source = AudioSource::microphone);
    // Queues a buffer of any format; never waits. Dropped once the input is closed.
    void streamAudio(AudioPCMBuffer buffer);
    // A new update stream; only the newest receives updates, and the one it replaces ends.
    std::shared_ptr<SlidingWindowUpdateStream> transcriptionUpdates();

    // Closes the input, waits for the recognition task to decode everything buffered, and
    // returns the transcript. Throws the last window error when every window failed.
    std::string finish();
    // Back to stream sample 0 with empty transcripts; waits for a window in flight first.
    void reset();
    // Closes the input, asks the recognition task to stop (without waiting) and ends the
    // update stream.
    void cancel();
    // cancel(), then drops the offline recognizer and its models.
    void cleanup();

    std::string volatileTranscript() const;
    std::string confirmedTranscript() const;
    AudioSource source() const;
    // Windows whose decode failed since the stream started (reset() sets it back to 0).
    std::int64_t failedWindowCount() const;
    std::int64_t processedChunks() const;

    // Adds the window's start frame (start sample / 1280, truncated) to every frame.
    static std::vector<int> applyGlobalFrameOffset(std::vector<int> frames, std::int64_t windowStartSample);
    // The stream frame a window's frame stands for: the one its middle sample lies in. A
    // window may start half a frame into a stream frame (the centre is 11 s, 137.5 frames):
    // its frames then straddle two, and each counts as the later one.
    static std::int64_t streamFrameOf(int windowFrame, std::int64_t windowStartSample);
    // The first frame of a window that stands for `streamFrame` or a later one (0 when the
    // window starts after it).
    static int windowFrameAt(std::int64_t streamFrame, std::int64_t windowStartSample);

    static constexpr std::int64_t samplesPerFrame = 1280;

private:
    struct RecognitionTask {
        tolvek::dispatch::CancellationToken token;
        std::promise<void> promise;
        std::shared_future<void> done = promise.get_future().share();
    };

    static void runRecognitionTask(const std::weak_ptr<SlidingWindowAsrManager>& weak,
                                   const std::shared_ptr<AsyncStream<AudioPCMBuffer>>& input,
                                   const std::shared_ptr<RecognitionTask>& task);
    // False when the task must end at once (cancelled).
    bool handleBuffer(const AudioPCMBuffer& buffer, const RecognitionTask& task);
    void appendSamplesAndProcess(const std::vector<float>& samples, const RecognitionTask& task);
    void flushRemaining(const RecognitionTask& task);
    using NextWindow = std::function<std::optional<SlidingWindowSchedule::Window>(std::int64_t centre, std::int64_t received)>;
    // Decodes windows as `next` plans them until it plans none; window lock held.
    void decodeWindows(const RecognitionTask& task, const NextWindow& next);
    void processWindow(const std::vector<float>& window, std::int64_t windowStartSample, bool isLastChunk,
                       const RecognitionTask& task);
    void updateTranscriptionState(const ASRResult& result, bool shouldConfirm, int tokenCount); // field lock held
    void attemptErrorRecovery(const std::exception& error);                                     // field lock held
    void resetDecoderForRecovery();                                                             // field lock held
    void emit(SlidingWindowTranscriptionUpdate update);                                         // field lock held
    // Samples [start, end) of the stream still in the buffer; field lock held.
    std::vector<float> bufferedSlice(std::int64_t start, std::int64_t end) const;
    // Drops the samples before the next window's left context; field lock held.
    void trimBuffer();
    std::int64_t receivedSamples() const { return bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size()); }

    const AppLogger logger_{"SlidingWindowASR"};
    const AudioConverter audioConverter_;
    const SlidingWindowAsrConfig config_;
    const std::shared_ptr<AsyncStream<AudioPCMBuffer>> input_ = std::make_shared<AsyncStream<AudioPCMBuffer>>();
    std::shared_ptr<tolvek::dispatch::SerialQueue> queue_;

    std::mutex windowMutex_;   // one buffer's windows at a time, and reset() after them
    mutable std::mutex mutex_; // the fields below
    std::shared_ptr<SlidingWindowUpdateStream> updateContinuation_;
    std::shared_ptr<AsrManager> asrManager_;
    std::shared_ptr<RecognitionTask> recognizerTask_;
    AudioSource audioSource_ = AudioSource::microphone;
    std::optional<TdtDecoderState> decoderState_;
    std::vector<int> accumulatedTokens_;
    std::vector<int> accumulatedTokenTimestamps_;
    // The stream frame the next window's decoding starts on: every frame before it is decoded
    // (none before the first window, and after a reset).
    std::optional<std::int64_t> resumeFrame_;
    std::vector<float> sampleBuffer_;
    std::int64_t bufferStartIndex_ = 0;
    std::int64_t nextWindowCenterStart_ = 0;
    std::string volatileTranscript_;
    std::string confirmedTranscript_;
    std::int64_t processedChunks_ = 0;
    std::int64_t failedWindowCount_ = 0;
    std::optional<SlidingWindowAsrError> lastWindowError_;
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
};

} // namespace kelvane
