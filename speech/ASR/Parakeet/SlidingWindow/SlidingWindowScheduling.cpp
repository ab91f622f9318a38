// The window schedule of the sliding-window recognizer, the decoding of one window where the
// one before stopped, confirmation and boosting, and recovery after a failed window. All of it
// runs on the recognition task, one window at a time and in stream order, under the window
// lock.
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"

#include "platform/text/FloatText.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/TokenProcessing.h"
#include "speech/Shared/ANEMemoryUtils.h"
#include "speech/Shared/TaskCancellation.h"
#include "speech/Shared/StringUtils.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace kelvane {

using tolvek::text::swiftText;

namespace {

// Decoding writes into a state's arrays in place; a window decodes on its own copy, so a
// failed window leaves the carried state as it was.
TdtDecoderState copyOf(const TdtDecoderState& state) {
    TdtDecoderState copy = TdtDecoderState::make(static_cast<int>(state.hiddenState.shape().at(0)));
    ANEMemoryUtils::strideAwareCopy(state.hiddenState, copy.hiddenState);
    ANEMemoryUtils::strideAwareCopy(state.cellState, copy.cellState);
    copy.lastToken = state.lastToken;
    copy.predictorOutput = state.predictorOutput;
    copy.timeJump = state.timeJump;
    return copy;
}

using tolvek::text::formatted;

// What the debug lines say of a text: lengths and counts, never the words.
std::string sizeOf(const std::string& text, int tokenCount) {
    return std::to_string(StringUtils::characters(text).size()) + " characters, " + std::to_string(tokenCount) + " tokens";
}

} // namespace

std::vector<int> SlidingWindowAsrManager::applyGlobalFrameOffset(std::vector<int> frames, std::int64_t windowStartSample) {
    const auto offset = static_cast<int>(windowStartSample / samplesPerFrame);
    if (frames.empty() || offset == 0) return frames;
    for (int& frame : frames) frame += offset;
    return frames;
}

std::int64_t SlidingWindowAsrManager::streamFrameOf(int windowFrame, std::int64_t windowStartSample) {
    return (windowStartSample + windowFrame * samplesPerFrame + samplesPerFrame / 2) / samplesPerFrame;
}

int SlidingWindowAsrManager::windowFrameAt(std::int64_t streamFrame, std::int64_t windowStartSample) {
    // The first frame whose middle lies in `streamFrame` or later.
    const std::int64_t before = streamFrame * samplesPerFrame - samplesPerFrame / 2 - windowStartSample;
    return before <= 0 ? 0 : static_cast<int>((before + samplesPerFrame - 1) / samplesPerFrame);
}

std::vector<float> SlidingWindowAsrManager::bufferedSlice(std::int64_t start, std::int64_t end) const {
    const auto size = static_cast<std::int64_t>(sampleBuffer_.size());
    const std::int64_t from = std::clamp<std::int64_t>(start - bufferStartIndex_, 0, size);
    const std::int64_t to = std::clamp<std::int64_t>(end - bufferStartIndex_, 0, size);
    if (to <= from) return {};
    return {sampleBuffer_.begin() + from, sampleBuffer_.begin() + to};
}

void SlidingWindowAsrManager::trimBuffer() {
    const std::int64_t drop = SlidingWindowSchedule::of(config_).startBefore(nextWindowCenterStart_) - bufferStartIndex_;
    if (drop > 0 && static_cast<std::int64_t>(sampleBuffer_.size()) >= drop) {
        sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
        bufferStartIndex_ += drop;
    }
}

void SlidingWindowAsrManager::appendSamplesAndProcess(const std::vector<float>& samples, const RecognitionTask& task) {
    std::lock_guard windowLock(windowMutex_);
    {
        std::lock_guard lock(mutex_);
        sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
    }
    decodeWindows(task, [schedule = SlidingWindowSchedule::of(config_)](std::int64_t centre, std::int64_t received) {
        return schedule.streamingWindow(centre, received);
    });
}

void SlidingWindowAsrManager::flushRemaining(const RecognitionTask& task) {
    std::lock_guard windowLock(windowMutex_);
    decodeWindows(task, [schedule = SlidingWindowSchedule::of(config_)](std::int64_t centre, std::int64_t received) {
        return schedule.flushWindow(centre, received);
    });
}

void SlidingWindowAsrManager::decodeWindows(const RecognitionTask& task, const NextWindow& next) {
    for (;;) {
        std::vector<float> samples;
        SlidingWindowSchedule::Window window;
        {
            std::lock_guard lock(mutex_);
            const auto planned = next(nextWindowCenterStart_, receivedSamples());
            if (!planned) return;
            window = *planned;
            samples = bufferedSlice(window.start, window.end);
            if (samples.empty()) return;
        }
        // A failed window does not stop the schedule.
        processWindow(samples, window.start, window.isLastChunk, task);
        std::lock_guard lock(mutex_);
        nextWindowCenterStart_ += window.advance;
        trimBuffer();
    }
}

void SlidingWindowAsrManager::processWindow(const std::vector<float>& window, std::int64_t windowStartSample, bool isLastChunk,
                                            const RecognitionTask& task) {
    const auto startTime = std::chrono::steady_clock::now();
    std::shared_ptr<AsrManager> manager;
    bool tokensSoFar = false;
    std::optional<std::int64_t> resumeFrame;
    std::optional<TdtDecoderState> state;
    {
        std::lock_guard lock(mutex_);
        if (!decoderState_) {
            logger_.error("Decoder state not initialized");
            return;
        }
        if (!asrManager_) return;
        manager = asrManager_;
        tokensSoFar = !accumulatedTokens_.empty();
        resumeFrame = resumeFrame_;
        state = copyOf(*decoderState_);
    }

    // The stream is decoded once, frame after frame, as if it were one window: each window
    // goes on where the decoding of the one before stopped, with the state it left. Its left
    // context and the frames the earlier window already decoded only inform the encoder, so
    // no word is decoded twice or skipped whatever frame a seam falls on. A window the stream
    // goes on after decodes only its frames of whole audio (the last one is partly padding,
    // which the next window reads as audio) and leaves a token whose duration runs past them
    // to the next window, which then starts on that token's frame.
    const int startFrame = resumeFrame ? windowFrameAt(*resumeFrame, windowStartSample) : 0;
    const auto wholeFrames = static_cast<int>(static_cast<std::int64_t>(window.size()) / samplesPerFrame);
    std::optional<std::int64_t> stoppedAt; // the stream frame the next window starts on

    std::vector<int> tokens;
    std::vector<int> timestamps; // frames from the window's start
    std::vector<float> confidences;
    try {
        auto [samples, alignedLength] = AsrManager::frameAlignedAudio(window, !tokensSoFar);
        if (samples.size() < static_cast<std::size_t>(SlidingWindowAsrConfig::maxWindowSamples))
            samples.resize(static_cast<std::size_t>(SlidingWindowAsrConfig::maxWindowSamples), 0.0f);
        TdtWindowOptions options;
        options.contextFrameAdjustment = 0;
        options.isLastChunk = isLastChunk;
        options.globalFrameOffset = 0;
        options.language = config_.language;
        options.initialTimeIndexOverride = startFrame;
        state->timeJump.reset();
        auto inference = manager->executeMLInferenceWithTimings(
            samples, alignedLength, isLastChunk ? std::nullopt : std::optional(wholeFrames), *state, options);
        tokens = std::move(inference.hypothesis.ySequence);
        timestamps = std::move(inference.hypothesis.timestamps);
        confidences = std::move(inference.hypothesis.tokenConfidences);
        // Without a time jump the window had nothing left to decode: the next starts where it would have.
        if (!isLastChunk && state->timeJump)
            stoppedAt = streamFrameOf(std::min(wholeFrames, inference.encoderSequenceLength) + *state->timeJump, windowStartSample);
    } catch (...) {
        std::lock_guard lock(mutex_);
        try {
            throw;
        } catch (const CancellationError&) {
            return;
        } catch (...) {
            if (task.token.isCancelled()) return;
        }
        // Not retried: the window's text is missing, and the next window starts afresh.
        ++failedWindowCount_;
        lastWindowError_ = SlidingWindowAsrError::modelProcessingFailed(std::current_exception());
        logger_.error("Model processing error (window failure #" + std::to_string(failedWindowCount_) +
                      "): " + lastWindowError_->errorDescription());
        const SlidingWindowAsrError error = *lastWindowError_;
        attemptErrorRecovery(error);
        return;
    }

    const auto streamFrames = applyGlobalFrameOffset(timestamps, windowStartSample);
    const double processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
    {
        std::lock_guard lock(mutex_);
        decoderState_ = std::move(*state);
        if (stoppedAt) resumeFrame_ = stoppedAt;
        if (!asrManager_) return;
    }

    ASRResult result;
    result.text = manager->convertTokensToText(tokens);
    result.tokenTimings = manager->createTokenTimings(tokens, streamFrames, confidences, {});
    result.confidence =
        manager->calculateConfidence(static_cast<int>(tokens.size()), TokenProcessing::isBlankText(result.text), confidences);
    result.duration = static_cast<double>(window.size()) / manager->config().sampleRate();
    result.processingTime = processingTime;

    bool shouldConfirm = false;
    std::shared_ptr<const VocabularyBoostingSession> boosting;
    {
        std::lock_guard lock(mutex_);
        accumulatedTokens_.insert(accumulatedTokens_.end(), tokens.begin(), tokens.end());
        const std::size_t kept = std::min(streamFrames.size(), tokens.size());
        accumulatedTokenTimestamps_.insert(accumulatedTokenTimestamps_.end(), streamFrames.begin(), streamFrames.begin() + kept);
        accumulatedTokenTimestamps_.insert(accumulatedTokenTimestamps_.end(), tokens.size() - kept, -1);

        ++processedChunks_;
        logger_.debug("Chunk " + std::to_string(processedChunks_) + ": " + sizeOf(result.text, static_cast<int>(tokens.size())) +
                      ", time: " + formatted("%.3f", processingTime) + "s)");
        const double context = static_cast<double>(receivedSamples()) / static_cast<double>(SlidingWindowAsrConfig::sampleRate);
        shouldConfirm =
            static_cast<double>(result.confidence) >= config_.confirmationThreshold && context >= config_.minContextForConfirmation;
        if (shouldConfirm && asrManager_) boosting = vocabularyBoosting_;
    }

    if (boosting) {
        const auto windowTimings = manager->createTokenTimings(tokens, timestamps, confidences, {});
        {
            std::lock_guard lock(mutex_);
            if (!vocabularyBoosting_) boosting.reset();
        }
        if (boosting) {
            if (const auto output = boosting->rescore(result.text, windowTimings, window)) {
                std::vector<std::string> detected;
                std::vector<std::string> applied;
                for (const auto& replacement : output->replacements) {
                    if (!replacement.replacementWord) continue;
                    detected.push_back(*replacement.replacementWord);
                    if (replacement.shouldReplace) applied.push_back(*replacement.replacementWord);
                }
                result.text = output->text;
                result.ctcDetectedTerms = detected.empty() ? std::nullopt : std::optional(detected);
                result.ctcAppliedTerms = applied.empty() ? std::nullopt : std::optional(applied);
            }
        }
    }

    SlidingWindowTranscriptionUpdate update;
    update.text = result.text;
    update.isConfirmed = shouldConfirm;
    update.confidence = result.confidence;
    update.timestamp = std::chrono::system_clock::now();
    update.tokenIds.assign(tokens.begin(), tokens.end());
    update.tokenTimings = result.tokenTimings.value_or(std::vector<TokenTiming>{});

    std::lock_guard lock(mutex_);
    updateTranscriptionState(result, shouldConfirm, static_cast<int>(tokens.size()));
    emit(std::move(update));
}

void SlidingWindowAsrManager::updateTranscriptionState(const ASRResult& result, bool shouldConfirm, int tokenCount) {
    const double context = static_cast<double>(receivedSamples()) / static_cast<double>(SlidingWindowAsrConfig::sampleRate);
    const std::string confidence = swiftText(result.confidence);
    if (shouldConfirm) {
        // The text held so far is promoted; this window's text is the newest volatile text.
        if (!volatileTranscript_.empty())
            confirmedTranscript_ =
                confirmedTranscript_.empty() ? volatileTranscript_ : confirmedTranscript_ + " " + volatileTranscript_;
        volatileTranscript_ = result.text;
        logger_.debug("CONFIRMED (" + confidence + ", " + formatted("%.1f", context) +
                      "s context): promoted to confirmed; new volatile " + sizeOf(result.text, tokenCount));
        return;
    }
    // An unconfirmed window adds to the volatile text rather than replacing it: with
    // boosting, finish() returns these texts, and a window's text must not vanish because
    // the next one was not confident either.
    if (!result.text.empty())
        volatileTranscript_ = volatileTranscript_.empty() ? result.text : volatileTranscript_ + " " + result.text;
    const std::string reason = context < config_.minContextForConfirmation
                                   ? "insufficient context (" + formatted("%.1f", context) + "s)"
                                   : std::string("low confidence");
    logger_.debug("VOLATILE (" + confidence + "): " + reason + " - appended to volatile " + sizeOf(result.text, tokenCount));
}

void SlidingWindowAsrManager::emit(SlidingWindowTranscriptionUpdate update) {
    if (updateContinuation_) updateContinuation_->yield(std::move(update));
}

void SlidingWindowAsrManager::attemptErrorRecovery(const std::exception& error) {
    logger_.warning(std::string("Attempting error recovery for: ") + error.what());
    const auto* known = dynamic_cast<const SlidingWindowAsrError*>(&error);
    if (!known) {
        resetDecoderForRecovery();
        return;
    }
    switch (known->errorCase()) {
    case SlidingWindowAsrError::Case::streamAlreadyExists:
        logger_.error("Stream already exists - cannot recover automatically");
        break;
    case SlidingWindowAsrError::Case::audioBufferProcessingFailed: logger_.info("Recovering from audio buffer error"); break;
    case SlidingWindowAsrError::Case::audioConversionFailed: logger_.info("Recovering from audio conversion error"); break;
    case SlidingWindowAsrError::Case::modelProcessingFailed:
        logger_.info("Recovering from model processing error - resetting decoder state");
        resetDecoderForRecovery();
        break;
    case SlidingWindowAsrError::Case::invalidConfiguration:
        logger_.error("Configuration error cannot be recovered automatically");
        break;
    case SlidingWindowAsrError::Case::bufferOverflow: logger_.info("Buffer overflow handled automatically"); break;
    case SlidingWindowAsrError::Case::modelsNotLoaded: logger_.error("Models not loaded - cannot recover automatically"); break;
    }
}

void SlidingWindowAsrManager::resetDecoderForRecovery() {
    if (!asrManager_) return;
    decoderState_ = TdtDecoderState::make(asrManager_->decoderLayerCount());
    logger_.info("Successfully reset decoder state during error recovery");
}

} // namespace kelvane
