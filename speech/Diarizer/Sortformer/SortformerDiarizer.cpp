/*
 * Turns streamed audio or a whole recording into speaker predictions on a timeline. Samples
 * collect in audioBuffer_, become mel frames in featureBuffer_, and are cut into chunks with
 * context; each chunk passes through the model and the state updater before its result reaches the
 * timeline. Methods whose names end in Locked expect lock_ to be held by the caller. A model must
 * be installed before chunks can run, and a finalized session ignores new audio until it is reset.
 * Whole recordings use a separate feature loader but share the model step, the state and the
 * timeline.
 */
#include "speech/Diarizer/Sortformer/SortformerLogText.h"
#include "speech/Diarizer/Sortformer/SortformerDiarizer.h"

#include "speech/Diarizer/Sortformer/SortformerError.h"
#include "speech/Diarizer/Sortformer/SortformerFeatureLoader.h"
#include "speech/Shared/AudioConverter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

namespace kelvane {

namespace {

// Half of this length is used twice: as zeros ahead of the first sample and as padding after the
// last one.
constexpr int64_t nFFT = 512;

// The model's speaker count replaces the caller's, so the timeline splits the flat predictions
// into the right number of columns.
DiarizerTimelineConfig withSpeakers(DiarizerTimelineConfig config, int64_t numSpeakers) {
    config.numSpeakers = numSpeakers;
    return config;
}

// Folds one chunk's timeline update into the update of the whole call.
void merge(std::optional<DiarizerTimelineUpdate>& into, DiarizerTimelineUpdate&& update) {
    if (!into) {
        into = std::move(update);
        return;
    }
    // Finalized results accumulate, while tentative ones are replaced, because a newer chunk's
    // look-ahead supersedes the older one. Two chunks with 6 finalized and 7 tentative frames each
    // merge into 12 finalized and 7 tentative.
    for (auto& segment : update.finalizedSegments) into->finalizedSegments.push_back(std::move(segment));
    into->tentativeSegments = std::move(update.tentativeSegments);
    DiarizerChunkResult& result = into->chunkResult;
    const DiarizerChunkResult& next = update.chunkResult;
    result.finalizedPredictions.insert(result.finalizedPredictions.end(), next.finalizedPredictions.begin(),
                                       next.finalizedPredictions.end());
    result.finalizedFrameCount += next.finalizedFrameCount;
    result.tentativePredictions = next.tentativePredictions;
    result.tentativeFrameCount = next.tentativeFrameCount;
}

std::string who(const std::optional<std::string>& name) { return name ? "named '" + *name + "'" : "(no name)"; }

// Keeps the first `frames` frames of confirmed-then-tentative predictions.
void keepFrames(std::vector<float>& confirmed, std::vector<float>& tentative, int64_t frames, int64_t numSpeakers) {
    // Confirmed values are cut first, so the later subtraction cannot wrap around. A limit of 10
    // frames with 4 speakers is 40 values: 24 confirmed stay whole and 28 tentative shrink to 16.
    // A negative limit empties both.
    const auto values = static_cast<size_t>(std::max<int64_t>(0, frames) * numSpeakers);
    if (confirmed.size() > values) confirmed.resize(values);
    if (tentative.size() > values - confirmed.size()) tentative.resize(values - confirmed.size());
}

} // namespace

SortformerDiarizer::SortformerDiarizer(const SortformerConfig& config, const DiarizerTimelineConfig& timelineConfig)
    : timeline_(std::make_shared<DiarizerTimeline>(withSpeakers(timelineConfig, config.numSpeakers))), state_(config), config_(config),
      stateUpdater_(config), melSpectrogram_(SortformerFeatureLoader::melParameters()) {
    config_.validate();
    std::lock_guard guard(lock_);
    // Puts the leading zeros in place, so audio can be added before a model is installed.
    resetBuffersLocked(false);
}

void SortformerDiarizer::checkModel(const SortformerModels& models) const {
    const auto model = models.embeddedConfig();
    // A model that carries no embedded configuration is accepted without a comparison.
    if (!model) return;
    const SortformerModels::EmbeddedConfig own{config_.chunkLen, config_.chunkLeftContext, config_.chunkRightContext, config_.fifoLen,
                                               config_.spkcacheLen};
    if (*model == own) return;
    const auto five = [](const SortformerModels::EmbeddedConfig& c) {
        return "chunkLen=" + std::to_string(c.chunkLen) + ", leftCtx=" + std::to_string(c.chunkLeftContext) +
               ", rightCtx=" + std::to_string(c.chunkRightContext) + ", fifoLen=" + std::to_string(c.fifoLen) +
               ", spkcacheLen=" + std::to_string(c.spkcacheLen);
    };
    const std::string line =
        "Sortformer config mismatch \u2014 diarizer config does not match the loaded model. This produces incorrect "
        "and much slower diarization. diarizer(" +
        five(own) + ") vs model(" + five(*model) +
        "). Construct SortformerDiarizer with the SortformerConfig matching the model variant.";
    logger_.error(line);
    // Going on would report results the line itself calls incorrect.
    throw SortformerError::configurationError(line);
}

void SortformerDiarizer::install(const SortformerModels& models) {
    std::lock_guard guard(lock_);
    models_ = models;
    // Streaming state and buffers start over, so nothing computed with an earlier model feeds the
    // new one. Enrolled speakers are not kept either.
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
}

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath,
                                    std::optional<tolvek::ml::MLComputeUnits> computeUnits) {
    logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
    SortformerModels models = SortformerModels::load(config_, mainModelPath, computeUnits);
    // Loading and checking happen before the lock is taken. If either throws, install is not
    // reached and the diarizer keeps its previous model and session.
    checkModel(models);
    install(models);
    logger_.info("Sortformer initialized in " + sortformerDecimals(models.compilationDuration(), 2) + "s");
}

void SortformerDiarizer::initialize(const SortformerModels& models) {
    checkModel(models);
    install(models);
    logger_.info("Sortformer initialized with pre-loaded models");
}

bool SortformerDiarizer::isAvailable() const {
    std::lock_guard guard(lock_);
    return models_.has_value();
}

int64_t SortformerDiarizer::numFramesProcessed() const {
    std::lock_guard guard(lock_);
    return numFramesProcessed_;
}

SortformerStreamingState SortformerDiarizer::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

int64_t SortformerDiarizer::melFramesEmitted() const {
    std::lock_guard guard(lock_);
    return melFramesEmitted_;
}

std::vector<float> SortformerDiarizer::featureBuffer() const {
    std::lock_guard guard(lock_);
    return featureBuffer_;
}

int64_t SortformerDiarizer::diarizerChunkIndex() const {
    std::lock_guard guard(lock_);
    return diarizerChunkIndex_;
}

std::vector<float> SortformerDiarizer::normalized(std::span<const float> samples, std::optional<double> sourceSampleRate) const {
    // No rate means the samples are already at the configured one. This converts a complete clip
    // in one go; streamed pieces go through the session's converter in appendAudioLocked instead.
    if (!sourceSampleRate || *sourceSampleRate == static_cast<double>(config_.sampleRate) || samples.empty())
        return {samples.begin(), samples.end()};
    return tolvek::media::Resampler::convert(samples, *sourceSampleRate, static_cast<double>(config_.sampleRate));
}

void SortformerDiarizer::appendAudioLocked(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    // Once the tail has been flushed the mel stream is closed, and the flag limits the warning to
    // one per session.
    if (melInputExhausted_) {
        if (!warnedDroppedAudio_) {
            warnedDroppedAudio_ = true;
            logger_.warning("Audio added after finalizeSession is ignored; call reset() to start a new session");
        }
        return;
    }
    if (!sourceSampleRate || *sourceSampleRate == static_cast<double>(config_.sampleRate)) {
        appendSamplesLocked(samples);
        return;
    }
    // One converter per session, so pieces join without edges and lengths add up.
    std::vector<float> converted;
    if (!resampler_ || resamplerRate_ != *sourceSampleRate) {
        // The new converter is built first, so a failure here leaves the current one in place.
        auto next = std::make_unique<tolvek::media::Resampler>(*sourceSampleRate, static_cast<double>(config_.sampleRate), 1);
        // On a change of rate, what the old converter still holds goes in ahead of the new piece,
        // which keeps the audio in order.
        if (resampler_) resampler_->finish(converted);
        resampler_ = std::move(next);
        resamplerRate_ = *sourceSampleRate;
    }
    resampler_->process(samples, converted);
    appendSamplesLocked(converted);
}

void SortformerDiarizer::appendSamplesLocked(std::span<const float> samples) {
    if (samples.empty()) return;
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    realSamplesReceived_ += static_cast<int64_t>(samples.size());
    emitReadyFramesLocked();
}

void SortformerDiarizer::emitReadyFramesLocked() {
    // Frame k is centred on sample k * melStride and needs half a window after it. With a window
    // of 400 and a stride of 160, 1000 samples make (1000 - 200) / 160 + 1 = 6 frames ready, the
    // last centred on 800 and reaching exactly 1000.
    const int64_t half = config_.melWindow / 2;
    if (realSamplesReceived_ < half) return;
    const int64_t ready = (realSamplesReceived_ - half) / config_.melStride + 1;
    if (ready > melFramesEmitted_) emitFramesLocked(ready - melFramesEmitted_);
}

void SortformerDiarizer::emitFramesLocked(int64_t count) {
    // The buffer already contains its padding, hence prePadded. lastAudioSample_ carries the
    // sample before the buffer's start, which pre-emphasis needs so that no edge appears between
    // calls.
    auto result = melSpectrogram_.computeFlatTransposed(audioBuffer_, lastAudioSample_, AudioMelSpectrogram::PaddingMode::prePadded,
                                                        static_cast<int>(count));
    featureBuffer_.insert(featureBuffer_.end(), result.mel.begin(), result.mel.begin() + count * config_.melFeatures);
    // Only the strides leave the buffer; the samples that the next frame's window overlaps stay.
    // The minimum matters at the tail, where the strides may add up to more than is left.
    const auto consumed = static_cast<size_t>(std::min<int64_t>(count * config_.melStride, static_cast<int64_t>(audioBuffer_.size())));
    // Has to be read before the erase below removes it.
    if (consumed > 0) lastAudioSample_ = audioBuffer_[consumed - 1];
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    melFramesEmitted_ += count;
}

void SortformerDiarizer::flushTailLocked() {
    // Makes a repeated call harmless: a finalizeSession that failed in a chunk can run again
    // without padding the tail twice.
    if (melInputExhausted_) return;
    // The resampler's held-back samples are the stream's last real audio.
    if (resampler_) {
        std::vector<float> rest;
        resampler_->finish(rest);
        resampler_.reset();
        appendSamplesLocked(rest);
    }
    melInputExhausted_ = true;
    if (realSamplesReceived_ <= 0) return;
    // More frames than emitReadyFramesLocked allows, because the tail may now lean on padding. For
    // 16000 samples, a window of 400 and a stride of 160, this gives (16000 + 512 - 400) / 160 + 1
    // = 101 frames, against 99 ready before.
    const int64_t finalFrames = (realSamplesReceived_ + nFFT - config_.melWindow) / config_.melStride + 1;
    if (finalFrames <= melFramesEmitted_) return;
    // Padding that pre-emphasis turns into silence.
    const float last = audioBuffer_.empty() ? 0.0f : audioBuffer_.back();
    const float preemph = melSpectrogram_.preemph();
    float value = last;
    // Each value is the previous one times preemph, so the filter's difference is zero. With a
    // coefficient of 0.97 and a last sample of 1.0, the padding runs 0.97, 0.9409 and so on, and
    // 0.9409 - 0.97 * 0.97 is 0.
    for (int64_t i = 0; i < nFFT / 2; ++i) {
        value *= preemph;
        audioBuffer_.push_back(value);
    }
    emitFramesLocked(finalFrames - melFramesEmitted_);
}

void SortformerDiarizer::padForDrainLocked() {
    // A chunk is cut only when its whole right context is present, so silent frames are added to
    // let the last real audio through.
    const int64_t target = SortformerFeatureLoader::drainedMelFrames(config_, realSamplesReceived_);
    if (target <= melFramesEmitted_) return;
    SortformerFeatureLoader::appendSilentFrames(featureBuffer_, target - melFramesEmitted_);
    // Counting the silent frames as emitted keeps a repeated call from adding them again.
    melFramesEmitted_ = target;
}

// Finds the next chunk without consuming it; runChunksLocked moves startFeat_ on success. With a
// core of 48 frames, left context of 8 and right context of 56, the first cut is 0 to 48 and needs
// 104 frames. The next starts at index 8 after trimming, so it needs 8 + 48 + 56 = 112.
std::optional<SortformerDiarizer::ChunkCut> SortformerDiarizer::nextChunkLocked() const {
    const int64_t core = config_.coreFrames(), L = config_.chunkLeftContext * config_.subsamplingFactor,
                  R = config_.chunkRightContext * config_.subsamplingFactor;
    const int64_t avail = static_cast<int64_t>(featureBuffer_.size()) / config_.melFeatures;
    const int64_t end = std::min(avail, startFeat_ + core);
    if (startFeat_ >= end || avail < end + R) return std::nullopt;
    // The left context is limited to what exists before startFeat_, so the first chunk of a stream
    // has none.
    return ChunkCut{startFeat_ - std::min(startFeat_, L), end};
}

// Changes the state it is given rather than state_, which lets the streaming path pass a copy. The
// caller has to make sure that models_ is set.
StreamingUpdateResult SortformerDiarizer::runModelStep(SortformerStreamingState& state, std::span<const float> features,
                                                       int64_t melFrames, int64_t leftContext, int64_t rightContext) const {
    auto output =
        models_->runMainModel(features, melFrames, state.spkcache, state.spkcacheLength, state.fifo, state.fifoLength, config_);
    // Embeddings beyond the reported chunk length are dropped before the updater sees them.
    const auto keep = static_cast<size_t>(std::max<int64_t>(0, config_.preEncoderDims * output.chunkLength));
    if (output.chunkEmbeddings.size() > keep) output.chunkEmbeddings.resize(keep);
    return stateUpdater_.streamingUpdate(state, output.chunkEmbeddings, output.predictions, leftContext, rightContext);
}

// Runs as many chunks as the buffered features allow and returns their merged update, or nothing
// when no chunk was ready. frameLimit is an absolute frame count from the start of the stream.
std::optional<DiarizerTimelineUpdate> SortformerDiarizer::runChunksLocked(std::optional<int64_t> frameLimit) {
    if (!models_) throw SortformerError::notInitialized();
    const int64_t R = config_.chunkRightContext * config_.subsamplingFactor, L = config_.chunkLeftContext * config_.subsamplingFactor;
    std::optional<DiarizerTimelineUpdate> collected;
    while (const auto cut = nextChunkLocked()) {
        // Worked on a copy: only a chunk that fully succeeds changes the diarizer.
        SortformerStreamingState next = state_;
        const int64_t length = cut->end + R - cut->first;
        const std::span<const float> features(featureBuffer_.data() + cut->first * config_.melFeatures,
                                              static_cast<size_t>(length * config_.melFeatures));
        // The stream's first chunk has nothing before it, so the updater must not skip any left
        // context.
        const int64_t leftContext = diarizerChunkIndex_ < 1 ? 0 : config_.chunkLeftContext;
        StreamingUpdateResult result = runModelStep(next, features, length, leftContext, config_.chunkRightContext);
        // Subtracting the frames already processed makes the limit relative to this chunk. With a
        // limit of 100 and 96 processed, 4 frames are kept.
        if (frameLimit) keepFrames(result.confirmed, result.tentative, *frameLimit - numFramesProcessed_, config_.numSpeakers);
        // The counts are taken before the vectors are moved from in the next statement.
        const int64_t confirmedFrames = result.confirmedFrameCount(), tentativeFrames = result.tentativeFrameCount();
        DiarizerTimelineUpdate update = timeline_->addChunk(DiarizerChunkResult(
            numFramesProcessed_, std::move(result.confirmed), confirmedFrames, std::move(result.tentative), tentativeFrames));
        // Committed: nothing below throws.
        state_ = std::move(next);
        numFramesProcessed_ += confirmedFrames;
        ++diarizerChunkIndex_;
        startFeat_ = cut->end;
        // Keeps one left context ahead of the next chunk. With an end of 48 and a context of 8, 40
        // frames are erased and startFeat_ goes from 48 to 8.
        const int64_t drop = cut->end - L;
        if (drop >= 1) {
            featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + drop * config_.melFeatures);
            startFeat_ -= drop;
        }
        merge(collected, std::move(update));
    }
    return collected;
}

void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    std::lock_guard guard(lock_);
    // Needs no model: samples and mel frames just collect until a later process call.
    appendAudioLocked(samples, sourceSampleRate);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
    std::lock_guard guard(lock_);
    return runChunksLocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate) {
    std::lock_guard guard(lock_);
    if (melInputExhausted_) {
        appendAudioLocked(samples, sourceSampleRate); // the one-time warning
        return std::nullopt;
    }
    appendAudioLocked(samples, sourceSampleRate);
    return runChunksLocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession() {
    std::lock_guard guard(lock_);
    if (!models_) throw SortformerError::notInitialized();
    if (finalized_) return std::nullopt;
    // Everything buffered is run, through silence until every sample lies in a frame with a
    // prediction; a chunk that fails leaves the rest for the next call, and the tail is
    // padded only once.
    flushTailLocked();
    padForDrainLocked();
    // The limit drops predictions that cover nothing but the silence added for draining.
    std::optional<DiarizerTimelineUpdate> collected =
        runChunksLocked(SortformerFeatureLoader::coveringFrames(config_, realSamplesReceived_));
    // The last chunk's look-ahead becomes final.
    std::vector<float> tentative = timeline_->tentativePredictions();
    if (!tentative.empty()) {
        // The frame count has to be taken before the vector is moved into the timeline.
        const int64_t frames = static_cast<int64_t>(tentative.size()) / config_.numSpeakers;
        // The tentative values go in as finalized ones, with an empty tentative part. No further
        // audio will arrive to revise them.
        DiarizerTimelineUpdate update = timeline_->addPredictions(std::move(tentative), {});
        numFramesProcessed_ += frames;
        merge(collected, std::move(update));
    }
    timeline_->finalize();
    // Set last, so an exception on the way here leaves the session open for another attempt.
    finalized_ = true;
    return collected;
}

void SortformerDiarizer::resetMelStreamLocked() {
    featureBuffer_.clear();
    startFeat_ = 0;
    lastAudioSample_ = 0.0f;
    melFramesEmitted_ = 0;
    realSamplesReceived_ = 0;
    melInputExhausted_ = false;
    warnedDroppedAudio_ = false;
    // These zeros centre the first frame on the first sample. They are not counted in
    // realSamplesReceived_, so the frame formulas work on real audio alone.
    audioBuffer_.assign(static_cast<size_t>(nFFT / 2), 0.0f);
    resampler_.reset();
    resamplerRate_ = 0;
}

// Leaves state_ alone: a caller that wants fresh speaker caches assigns a new state itself, and
// processComplete relies on this to keep enrolled speakers.
void SortformerDiarizer::resetBuffersLocked(bool keepingSpeakers) {
    resetMelStreamLocked();
    diarizerChunkIndex_ = 0;
    numFramesProcessed_ = 0;
    finalized_ = false;
    // The timeline is reset in place rather than replaced, so pointers handed out earlier see the
    // change too.
    timeline_->reset(keepingSpeakers);
    featureBuffer_.reserve(static_cast<size_t>((config_.chunkMelFrames() + config_.coreFrames()) * config_.melFeatures));
}

void SortformerDiarizer::reset() {
    std::lock_guard guard(lock_);
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
    logger_.debug("Sortformer state reset");
}

void SortformerDiarizer::cleanup() {
    std::lock_guard guard(lock_);
    // The diarizer needs another initialize before it can process again, unlike after reset, which
    // keeps the model.
    models_.reset();
    state_.cleanup();
    resetBuffersLocked(false);
    logger_.info("Sortformer resources cleaned up");
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(std::span<const float> input,
                                                                      std::optional<double> sourceSampleRate,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion, ProgressCallback progressCallback) {
    // Conversion touches no session state, so it is done before the lock is taken.
    const std::vector<float> samples = normalized(input, sourceSampleRate);
    std::lock_guard guard(lock_);
    if (!models_) throw SortformerError::notInitialized();
    // By default speakers are kept only when nothing has been streamed since the last reset.
    // enrollSpeaker leaves the counters in that condition, so enrolling and then calling this
    // keeps the enrolled voices.
    const bool keep = keepingEnrolledSpeakers.value_or(realSamplesReceived_ == 0 && diarizerChunkIndex_ == 0);
    if (!keep) state_ = SortformerStreamingState(config_);
    resetBuffersLocked(keep);

    SortformerFeatureLoader loader(config_, samples);
    const auto total = static_cast<int64_t>(samples.size());
    // Drained as a stream is: every sample ends up in a frame that has a prediction.
    loader.padWithSilence(SortformerFeatureLoader::drainedMelFrames(config_, total));
    const int64_t sub = config_.subsamplingFactor;
    std::vector<float> confirmed, tentative;
    int64_t chunks = 0;
    while (auto chunk = loader.next()) {
        // Converts mel frames to model frames: the left side rounds to the nearest, the right side
        // rounds up. With a factor of 8, a left offset of 8 gives (8 + 4) / 8 = 1 and a right
        // offset of 50 gives (50 + 7) / 8 = 7.
        const int64_t left = (chunk->leftOffset + sub / 2) / sub, right = (chunk->rightOffset + sub - 1) / sub;
        StreamingUpdateResult result = runModelStep(state_, chunk->chunkFeatures, chunk->chunkLength, left, right);
        confirmed.insert(confirmed.end(), result.confirmed.begin(), result.confirmed.end());
        // Only the last chunk's look-ahead survives; earlier look-ahead is covered by the chunks
        // that follow.
        tentative = std::move(result.tentative);
        ++diarizerChunkIndex_;
        ++chunks;
        // The callback runs with the lock held, so it must not wait for another thread that is
        // using this diarizer. Progress is capped at total because the padded chunks extend past
        // the real audio.
        if (progressCallback)
            progressCallback(std::min(total, diarizerChunkIndex_ * config_.coreFrames() * config_.melStride), total, chunks);
    }
    // Removes the frames that the padding added beyond the last real sample.
    keepFrames(confirmed, tentative, SortformerFeatureLoader::coveringFrames(config_, total), config_.numSpeakers);
    const auto values = static_cast<int64_t>(confirmed.size() + tentative.size());
    numFramesProcessed_ = values / config_.numSpeakers;
    // Standard output is the engine's event channel: the debug line goes to the log.
    if (config_.debugMode)
        logger_.debug("[DEBUG] Phase 2 complete: diarizerChunks=" + std::to_string(diarizerChunkIndex_) +
                      ", totalProbs=" + std::to_string(values) + ", totalFrames=" + std::to_string(numFramesProcessed_));
    timeline_->rebuild(std::move(confirmed), std::move(tentative), keep, finalizeOnCompletion);
    return timeline_;
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion, ProgressCallback progressCallback) {
    const std::vector<float> samples = AudioConverter(static_cast<double>(config_.sampleRate)).resampleAudioFile(audioFile.string());
    // The file was already resampled to the configured rate, so no source rate is passed on.
    return processComplete(samples, std::nullopt, keepingEnrolledSpeakers, finalizeOnCompletion, std::move(progressCallback));
}

// Streams a clip of one voice through the model and names the slot that was active longest. state_
// is not reset, so what the clip leaves in the speaker cache and FIFO carries into the next
// session.
std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> audio,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> named,
                                                                   bool overwritingAssignedSpeakerName) {
    const std::string w = who(named);
    if (audio.empty()) {
        logger_.warning("Failed to enroll speaker " + w + " because no speech detected");
        return nullptr;
    }
    const std::vector<float> samples = normalized(audio, sourceSampleRate);
    std::lock_guard guard(lock_);
    if (!models_) throw SortformerError::notInitialized();
    if (timeline_->hasSegments()) logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
    timeline_->reset(true);
    std::set<int64_t> kept;
    // Remembers the slots that existed before the clip. Other slots that the clip activates are
    // removed at the end, unless one is the slot being enrolled.
    for (const auto& [slot, speaker] : timeline_->speakers()) kept.insert(slot);

    // Whatever happens from here, the diarizer ends at the start of a stream.
    struct CleanUp {
        SortformerDiarizer& diarizer;
        // Runs on early returns and exceptions as well. It is declared after the guard and so
        // destroyed before it, which means the reset still happens under the lock.
        ~CleanUp() {
            diarizer.resetMelStreamLocked();
            diarizer.diarizerChunkIndex_ = 0;
            diarizer.numFramesProcessed_ = 0;
        }
    } cleanUp{*this};

    resetMelStreamLocked();
    diarizerChunkIndex_ = 0;
    // The samples bypass appendSamplesLocked, so their count is set by hand: flushTailLocked
    // derives the number of frames from it and emits them all at once.
    realSamplesReceived_ = static_cast<int64_t>(samples.size());
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    flushTailLocked();

    std::map<int64_t, int64_t> tally;
    std::optional<DiarizerTimelineUpdate> last;
    // The first pass takes all the chunks that are ready, and the loop ends when a pass finds
    // none.
    while (auto update = runChunksLocked()) {
        for (const auto& segment : update->finalizedSegments) tally[segment.speakerIndex] += segment.endFrame - segment.startFrame;
        last = std::move(update);
    }
    if (!last) {
        // No draining silence is added here, so the clip itself must fill a chunk and its right
        // context. With frames of 0.08 s, a chunk of 6 and a right context of 7, that is 1.04 s.
        const double minimum =
            static_cast<double>(config_.frameDurationSeconds()) * static_cast<double>(config_.chunkLen + config_.chunkRightContext);
        logger_.warning("Failed to enroll speaker " + w + ": not enough audio was provided. Please provide at least " +
                        sortformerDecimals(minimum, 2) + " seconds of speech.");
        return nullptr;
    }
    // Look-ahead is counted once, from the last update, since earlier look-ahead was replaced
    // during merging.
    for (const auto& segment : last->tentativeSegments) tally[segment.speakerIndex] += segment.endFrame - segment.startFrame;
    std::optional<int64_t> best;
    for (const auto& [slot, frames] : tally)
        if (!best || frames > tally[*best]) best = slot;

    std::shared_ptr<DiarizerSpeaker> speaker;
    if (!best || tally[*best] < 1) {
        logger_.warning("Failed to enroll speaker " + w + " because no speech detected");
    } else {
        const auto speakers = timeline_->speakers();
        const auto existing = speakers.find(*best);
        if (existing != speakers.end() && existing->second->name()) {
            const std::string oldName = *existing->second->name();
            if (!overwritingAssignedSpeakerName) {
                logger_.warning("Failed to enroll speaker " + w + ": diarizer matched existing speaker '" + oldName + "' at index " +
                                std::to_string(*best) + " and overwritingAssignedSpeakerName=false");
                // This return skips the final clean-up below, so the slots the clip introduced are
                // removed here, and the existing speaker stays.
                timeline_->reset([&kept](const DiarizerSpeaker& s) { return kept.count(s.index()) > 0; });
                return nullptr;
            }
            logger_.warning("Newly-enrolled speaker " + w + " will overwrite the old one named " + oldName + " at index " +
                            std::to_string(*best));
        }
        speaker = timeline_->upsertSpeaker(named, *best);
        // When no speaker comes back the slot is not added, so the reset below removes it if the
        // clip created it.
        if (speaker) kept.insert(*best);
    }
    timeline_->reset([&kept](const DiarizerSpeaker& s) { return kept.count(s.index()) > 0; });
    logger_.info("Enrolled speaker " + w + " with " + std::to_string(samples.size()) + " samples (" +
                 sortformerDecimals(static_cast<double>(samples.size()) / static_cast<double>(config_.sampleRate), 1) +
                 "s), spkcache=" + std::to_string(state_.spkcacheLength) + ", fifo=" + std::to_string(state_.fifoLength));
    return speaker;
}

} // namespace kelvane
