// The sliding-window recognizer's state, public operations and recognition task; the window
// schedule and the decoding of one window are in SlidingWindowScheduling.cpp.
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"

#include "platform/text/FloatText.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "speech/Shared/TaskCancellation.h"
#include "speech/Shared/StringUtils.h"

namespace kelvane {

using tolvek::text::swiftText;

// Passkey is private, which leaves this as the way in for callers while make_shared can still use
// the public constructor. Shared ownership is required: startStreaming() and
// transcriptionUpdates() call weak_from_this().
std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrManager::create(SlidingWindowAsrConfig config) {
    return std::make_shared<SlidingWindowAsrManager>(Passkey{}, std::move(config));
}

SlidingWindowAsrManager::SlidingWindowAsrManager(Passkey, SlidingWindowAsrConfig config)
    : config_(std::move(config)), queue_(std::make_shared<tolvek::dispatch::SerialQueue>("SlidingWindowASR")) {
    // Reads config_, since the parameter has been moved from by now.
    logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" + swiftText(config_.chunkSeconds) +
                 "s left=" + swiftText(config_.leftContextSeconds) + "s right=" + swiftText(config_.rightContextSeconds) + "s");
}

SlidingWindowAsrManager::~SlidingWindowAsrManager() {
    // Nobody can feed or finish this stream any more: end the task's input so it stops.
    input_->finish();
    // Null when startStreaming() never got as far as storing a task.
    if (recognizerTask_) recognizerTask_->token.cancel();
    // The recognition task may have dropped the last reference itself; its queue cannot
    // join its own thread, so another thread takes it down once the task has returned.
    if (queue_->isCurrent()) tolvek::dispatch::WorkerPool::shared().async([queue = std::move(queue_)] {});
}

void SlidingWindowAsrManager::configureVocabularyBoosting(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                                          std::optional<VocabularyRescorer::Config> rescorerConfig) {
    // Counted first because the vocabulary is moved into the session on the next line.
    const std::size_t terms = vocabulary.terms().size();
    // Built before the lock is taken: the work stays outside it, and an exception leaves the
    // earlier session in place.
    auto boosting = std::make_shared<const VocabularyBoostingSession>(std::move(vocabulary), ctcModels, std::move(rescorerConfig));
    {
        std::lock_guard lock(mutex_);
        vocabularyBoosting_ = std::move(boosting);
    }
    logger_.info("Vocabulary boosting configured with " + std::to_string(terms) +
                 " terms (isLargeVocab: " + (terms > 10 ? "true" : "false") + ")");
}

void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& directory,
                                         const DownloadProgressHandler& progressHandler) {
    logger_.info("Loading ASR models...");
    // The same version and precision must go to both download() and load(), so that the folder
    // fetched is the one read.
    const auto folder = AsrModels::download(directory, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, progressHandler);
    loadModels(
        AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, std::nullopt, progressHandler));
}

void SlidingWindowAsrManager::loadModels(const AsrModels& models) {
    logger_.info("Loading SlidingWindowAsrManager with provided models");
    // asrConfig() validates, so a rejected configuration throws before the current recognizer is
    // replaced.
    auto manager = AsrManager::create(config_.asrConfig(), std::nullopt);
    {
        std::lock_guard lock(mutex_);
        asrManager_ = manager;
    }
    // A model call, so the field lock is already released. The local pointer keeps the recognizer
    // alive even if cleanup() drops the member meanwhile.
    manager->loadModels(models);
    logger_.info("SlidingWindowAsrManager loaded successfully");
}

void SlidingWindowAsrManager::startStreaming(AudioSource source) {
    // Checked before any state changes, so a rejected configuration leaves an earlier stream's
    // fields alone.
    config_.validate();
    auto task = std::make_shared<RecognitionTask>();
    {
        // Window lock first, then field lock, as in reset(); the opposite order could deadlock
        // against a thread that holds the window lock and wants the fields.
        std::lock_guard windowLock(windowMutex_);
        std::lock_guard lock(mutex_);
        if (!asrManager_) throw ASRError::notInitialized();
        logger_.info("Starting sliding-window ASR engine for source: " + audioSourceName(source) + "...");
        // Made before the first field is assigned, so if this throws, the old stream state is
        // still whole.
        auto fresh = TdtDecoderState::make(asrManager_->decoderLayerCount());
        audioSource_ = source;
        decoderState_ = std::move(fresh);
        accumulatedTokens_.clear();
        accumulatedTokenTimestamps_.clear();
        resumeFrame_.reset();
        failedWindowCount_ = 0;
        lastWindowError_.reset();
        recognizerTask_ = task;
    }
    // The task holds the recognizer only while it handles a buffer: a recognizer that every
    // caller dropped closes its input, and the task ends.
    queue_->async([weak = weak_from_this(), input = input_, task] { runRecognitionTask(weak, input, task); });
    logger_.info("Sliding-window ASR engine started successfully");
}

// Waits for buffers, handles them one by one, and flushes the rest once the input closes. Static,
// with a weak pointer, so that waiting does not keep the recognizer alive. Either way out settles
// the promise that finish() waits on.
void SlidingWindowAsrManager::runRecognitionTask(const std::weak_ptr<SlidingWindowAsrManager>& weak,
                                                 const std::shared_ptr<AsyncStream<AudioPCMBuffer>>& input,
                                                 const std::shared_ptr<RecognitionTask>& task) {
    const TaskCancellation::Scope scope(task->token);
    try {
        if (auto self = weak.lock()) self->logger_.info("Recognition task started, waiting for audio...");
        bool endAtOnce = false;
        while (auto buffer = input->next()) {
            // Scoped to one pass of the loop, so no strong reference is held while next() waits.
            const auto self = weak.lock();
            if (!self) {
                endAtOnce = true;
                break;
            }
            if (!self->handleBuffer(*buffer, *task)) {
                endAtOnce = true;
                break;
            }
        }
        // Tells a closed input, whose remaining audio must still be decoded, from a cancelled task
        // or a vanished recognizer, where it is abandoned.
        if (!endAtOnce) {
            if (auto self = weak.lock()) {
                self->flushRemaining(*task);
                self->logger_.info("Recognition task completed");
            }
        }
        // Also reached after an early end, so a finish() waiting on a cancelled task returns from
        // its wait.
        task->promise.set_value();
    } catch (...) {
        // Stored rather than thrown into the queue; finish() rethrows it to its caller.
        task->promise.set_exception(std::current_exception());
    }
}

// Converts one buffer and feeds it to the window schedule. A conversion failure costs that buffer
// alone and the stream goes on, but an exception from appendSamplesAndProcess() is not caught here
// and ends the task.
bool SlidingWindowAsrManager::handleBuffer(const AudioPCMBuffer& buffer, const RecognitionTask& task) {
    std::vector<float> samples;
    try {
        samples = audioConverter_.resampleBuffer(buffer);
    } catch (const CancellationError&) {
        return false;
    } catch (...) {
        // After a cancel, any conversion failure counts as the cancellation, so it triggers
        // neither an error log nor a recovery.
        if (task.token.isCancelled()) return false;
        const auto error = SlidingWindowAsrError::audioBufferProcessingFailed(std::current_exception());
        logger_.error("Audio buffer processing error: " + error.errorDescription());
        // attemptErrorRecovery() expects the field lock to be held by its caller.
        std::lock_guard lock(mutex_);
        attemptErrorRecovery(error);
        return true;
    }
    appendSamplesAndProcess(samples, task);
    return true;
}

void SlidingWindowAsrManager::streamAudio(AudioPCMBuffer buffer) { input_->yield(std::move(buffer)); }

std::shared_ptr<SlidingWindowUpdateStream> SlidingWindowAsrManager::transcriptionUpdates() {
    auto stream = std::make_shared<SlidingWindowUpdateStream>();
    std::shared_ptr<SlidingWindowUpdateStream> replaced;
    {
        std::lock_guard lock(mutex_);
        // Swapped under the lock so that two simultaneous callers each finish the stream they
        // displaced. The finish itself comes after the lock is released.
        replaced = std::exchange(updateContinuation_, stream);
    }
    // When its reader stops, a stream lets go of the producer's end, unless a newer stream
    // has taken its place meanwhile. Apart from the caller's thread, which may hold the lock.
    stream->setOnTermination([weak = weak_from_this(), ended = std::weak_ptr<SlidingWindowUpdateStream>(stream)] {
        tolvek::dispatch::WorkerPool::shared().async([weak, ended] {
            const auto self = weak.lock();
            if (!self) return;
            std::lock_guard lock(self->mutex_);
            if (self->updateContinuation_ && self->updateContinuation_ == ended.lock()) self->updateContinuation_.reset();
        });
    });
    // Its reader would otherwise wait for ever: only the newest stream receives updates.
    if (replaced) replaced->finish();
    return stream;
}

// Closing the input comes first, since the task's loop ends only when next() has nothing more to
// give. The transcript is read after the task is done, when its last window is included.
std::string SlidingWindowAsrManager::finish() {
    logger_.info("Finishing sliding-window ASR...");
    input_->finish();
    std::shared_ptr<RecognitionTask> task;
    {
        std::lock_guard lock(mutex_);
        task = recognizerTask_;
    }
    // Without any lock: the task takes them for every window it decodes.
    if (task) {
        try {
            // A shared future, so a repeated finish() gets the same outcome again, including the
            // same exception.
            task->done.get();
        } catch (const std::exception& error) {
            logger_.error(std::string("Recognition task failed: ") + error.what());
            throw;
        }
    }

    std::lock_guard lock(mutex_);
    // Throws only if nothing was decoded and a window failed. With no window at all the result is
    // an empty string, and with 2 failures among 5 the partial transcript is returned with a
    // warning.
    if (processedChunks_ == 0 && lastWindowError_) {
        logger_.error("All " + std::to_string(failedWindowCount_) +
                      " window(s) failed to process; throwing last error instead of returning an empty transcript");
        throw *lastWindowError_;
    }
    if (failedWindowCount_ > 0)
        logger_.warning(std::to_string(failedWindowCount_) + " window(s) failed during streaming; transcript may be missing segments");
    std::string result;
    // Converting all tokens together avoids joining pieces of text at window seams. With
    // vocabulary boosting configured, no tokens, or the recognizer dropped by cleanup(), the
    // confirmed and volatile texts are joined instead.
    if (!vocabularyBoosting_ && !accumulatedTokens_.empty() && asrManager_) {
        result = asrManager_->convertTokensToText(accumulatedTokens_);
    } else {
        result = confirmedTranscript_;
        // "hello" and "world" give "hello world"; with no confirmed text the result is "world",
        // without a leading space.
        if (!volatileTranscript_.empty()) result += (result.empty() ? "" : " ") + volatileTranscript_;
    }
    logger_.info("Final transcription: " + std::to_string(StringUtils::characters(result).size()) + " characters");
    return result;
}

// Clears what startStreaming() clears and also the transcripts, the processed count and the
// buffered audio. The input stays as it is and the task is not stopped.
void SlidingWindowAsrManager::reset() {
    // After the window in flight: its tokens belong to the stream being cleared.
    std::lock_guard windowLock(windowMutex_);
    std::lock_guard lock(mutex_);
    volatileTranscript_.clear();
    confirmedTranscript_.clear();
    processedChunks_ = 0;
    failedWindowCount_ = 0;
    lastWindowError_.reset();
    sampleBuffer_.clear();
    // Must go back together with the buffer: receivedSamples() is this index plus the buffer size,
    // and the next centre is counted on the same scale.
    bufferStartIndex_ = 0;
    nextWindowCenterStart_ = 0;
    // Without a recognizer the layer count is unknown; startStreaming() makes a new state in any
    // case.
    if (asrManager_) decoderState_ = TdtDecoderState::make(asrManager_->decoderLayerCount());
    accumulatedTokens_.clear();
    accumulatedTokenTimestamps_.clear();
    resumeFrame_.reset();
    logger_.info("SlidingWindowAsrManager reset for source: " + audioSourceName(audioSource_));
}

// Pointers are copied out under the lock and used after it, so that ending the update stream
// happens without the field lock. The task stays stored, so a later finish() can still wait for
// it.
void SlidingWindowAsrManager::cancel() {
    input_->finish();
    std::shared_ptr<RecognitionTask> task;
    std::shared_ptr<SlidingWindowUpdateStream> stream;
    {
        std::lock_guard lock(mutex_);
        task = recognizerTask_;
        stream = updateContinuation_;
    }
    if (task) task->token.cancel();
    if (stream) stream->finish();
    logger_.info("SlidingWindowAsrManager cancelled");
}

void SlidingWindowAsrManager::cleanup() {
    cancel();
    std::shared_ptr<AsrManager> manager;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock and cleaned up outside it. From here startStreaming() throws
        // notInitialized until models are loaded again.
        manager = std::move(asrManager_);
        asrManager_.reset();
    }
    if (manager) manager->cleanup();
    logger_.info("SlidingWindowAsrManager resources cleaned up");
}

// Returns a copy made under the lock, because the recognition task may change the text at any
// moment. Separate calls to these getters can therefore see different windows.
std::string SlidingWindowAsrManager::volatileTranscript() const {
    std::lock_guard lock(mutex_);
    return volatileTranscript_;
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
    std::lock_guard lock(mutex_);
    return confirmedTranscript_;
}

AudioSource SlidingWindowAsrManager::source() const {
    std::lock_guard lock(mutex_);
    return audioSource_;
}

std::int64_t SlidingWindowAsrManager::failedWindowCount() const {
    std::lock_guard lock(mutex_);
    return failedWindowCount_;
}

// Zero here together with a stored window error is what makes finish() throw.
std::int64_t SlidingWindowAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

} // namespace kelvane
