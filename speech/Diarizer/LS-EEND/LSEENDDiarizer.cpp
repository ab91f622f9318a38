/*
 * Streams audio through the model chunk by chunk and feeds the predictions to a timeline. Audio is
 * queued in the session by addAudio or a file, and flush drains the ready chunks, which both the
 * live and the complete-recording paths rely on. Finalizing first pushes silence through so that
 * the last real audio gets its right context. The session, the timeline and framesFedToModel_
 * describe one stream position, so resets, rollbacks and enrolment have to change them together.
 */
#include "speech/Diarizer/LS-EEND/LSEENDDiarizer.h"

#include "speech/Diarizer/LS-EEND/LSEENDError.h"

#include <algorithm>

namespace kelvane {

// One speaker and 0.1 s per frame are placeholders until initialize takes both from the model's
// metadata.
LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> config)
    : timelineConfig_(config.value_or(DiarizerTimelineConfig::defaultConfig(1, 0.1f))),
      timeline_(std::make_shared<DiarizerTimeline>(timelineConfig_)) {}

LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> config)
    : LSEENDDiarizer(std::move(config)) {
    initialize(std::move(model));
}

void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDModel> model) {
    if (!model) throw LSEENDError::notInitialized();
    const LSEENDMetadata& m = model->metadata();
    auto session = std::make_unique<LSEENDFeatureProvider>(m);
    // The caller's other settings, such as thresholds and pads, are kept; only the speaker count
    // and the frame duration follow the model.
    DiarizerTimelineConfig config = timelineConfig_;
    config.numSpeakers = m.maxSpeakers;
    config.frameDurationSeconds = m.frameDurationSeconds;
    auto timeline = std::make_shared<DiarizerTimeline>(config);
    // Nothing above changed the diarizer; from here on nothing throws.
    session_ = std::move(session);
    // The metadata reference stays valid after this move, since model_ now keeps the same model
    // object alive.
    model_ = std::move(model);
    timelineConfig_ = config;
    timeline_ = std::move(timeline);
    targetSampleRate_ = m.sampleRate;
    modelFrameHz_ = 1.0 / static_cast<double>(m.frameDurationSeconds);
    numSpeakers_ = m.maxSpeakers;
    isAvailable_ = true;
    framesFedToModel_ = 0;
    finalized_ = false;
    drained_ = false;
}

void LSEENDDiarizer::requireSession() const {
    if (!session_ || !model_) throw LSEENDError::notInitialized();
}

// Empty input returns before the session check, so it is accepted even on an uninitialized
// diarizer.
void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    if (samples.empty()) return;
    if (!session_) throw LSEENDError::notInitialized();
    session_->enqueueAudio(samples, sourceSampleRate, true);
    // Audio after a drain needs its own right context, so finalizeSession has to add silence
    // again.
    drained_ = false;
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() { return flush(true); }

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    addAudio(samples, sourceSampleRate);
    return flush(true);
}

// Runs every ready chunk through the model and merges the results into one update, or returns
// nothing if no chunk gave predictions. recordFrames is false for enrolment clips, whose chunks
// are left out of the warm-up count.
std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::flush(bool recordFrames, const ProgressCallback& progressCallback) {
    requireSession();
    const LSEENDMetadata& m = model_->metadata();
    const int64_t samplesPerBlock = m.hopLength * m.subsampling * m.chunkSize;
    const int64_t total = session_->readyChunks() * samplesPerBlock;
    std::vector<DiarizerSegment> finalizedSegments, tentativeSegments;
    std::vector<float> rows;
    // Read before any block is added, so that the returned chunk starts where the timeline stood
    // on entry.
    int64_t startFrame = timeline_->numFinalizedFrames();
    int64_t blocks = 0;
    bool any = false;
    while (session_->hasNextChunk()) {
        // Each block is committed on its own: a failure puts the model state, the queues,
        // the running mean, the mask cursor and the frame count back as they were before
        // it, and the blocks before it stay in the timeline.
        const LSEENDFeatureProvider::Snapshot before = session_->takeSnapshot();
        const int64_t fedBefore = framesFedToModel_;
        std::vector<float> blockRows;
        try {
            LSEENDInput* input = session_->emitNextChunk();
            if (!input) break;
            if (recordFrames) {
                // Counts the frames of this chunk that still fall inside the convolution delay.
                // With a delay of 9 and chunks of 4, successive chunks get 4, 4, 1 and then 0.
                input->warmupFrames = std::max<int64_t>(0, std::min(m.chunkSize, m.convDelay - framesFedToModel_));
                framesFedToModel_ += m.chunkSize;
            }
            blockRows = model_->predict(*input);
            if (!blockRows.empty()) {
                DiarizerTimelineUpdate update = timeline_->addPredictions(blockRows, {});
                for (auto& s : update.finalizedSegments) finalizedSegments.push_back(std::move(s));
                // Finalized segments accumulate over the blocks, but tentative ones are replaced,
                // because each step evaluates them afresh.
                tentativeSegments = std::move(update.tentativeSegments);
                any = true;
            }
        } catch (...) {
            session_->rollback(before, false);
            framesFedToModel_ = fedBefore;
            throw;
        }
        rows.insert(rows.end(), blockRows.begin(), blockRows.end());
        ++blocks;
        // Called outside the try block, so an exception from the callback leaves this block
        // committed.
        if (progressCallback) progressCallback(blocks * samplesPerBlock, total, blocks);
    }
    if (!any) return std::nullopt;
    const int64_t frames = static_cast<int64_t>(rows.size()) / m.maxSpeakers;
    return DiarizerTimelineUpdate(std::move(finalizedSegments), std::move(tentativeSegments),
                                  DiarizerChunkResult(startFrame, std::move(rows), frames, {}, 0));
}

// Ends the stream in a fixed order: silence, the remaining chunks, then the timeline. A second
// call returns nothing until the stream is restarted.
std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession() {
    if (finalized_) return std::nullopt;
    if (!session_) throw LSEENDError::notInitialized();
    if (!drained_) session_->drainRightContextWithSilence(true);
    // Set before the flush, so that a retry after a failed prediction doesn't queue the silence
    // twice.
    drained_ = true;
    auto update = flush(true);
    timeline_->finalize();
    finalized_ = true;
    drained_ = false;
    return update;
}

// Expects a session; runComplete checks for one before calling.
void LSEENDDiarizer::restartStream(bool keepingSpeakers) {
    session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    drained_ = false;
    timeline_->reset(keepingSpeakers);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::runComplete(const std::function<void()>& enqueue,
                                                              std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                                              const ProgressCallback& progressCallback) {
    requireSession();
    // Enrolled speakers not heard yet survive unless the caller says otherwise.
    restartStream(keepingEnrolledSpeakers.value_or(!timeline_->hasSegments()));
    // Runs after the restart, which would otherwise discard the audio just queued.
    enqueue();
    if (finalizeOnCompletion) session_->drainRightContextWithSilence(true);
    flush(true, progressCallback);
    // Without finalization the stream stays open, and later audio continues from here.
    if (finalizeOnCompletion) {
        timeline_->finalize();
        finalized_ = true;
    }
    return timeline_;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion, ProgressCallback progressCallback) {
    return runComplete([&] { addAudio(samples, sourceSampleRate); }, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion, ProgressCallback progressCallback) {
    return runComplete([&] { session_->enqueueAudioFile(audioFile); }, keepingEnrolledSpeakers, finalizeOnCompletion,
                       progressCallback);
}

// Also works without a session. Unlike restartStream, it never keeps the enrolled speakers.
void LSEENDDiarizer::reset() {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    drained_ = false;
    timeline_->reset(false);
}

// Releases the model and the session but leaves the timeline, so earlier results can still be
// read. Processing needs a new call to initialize.
void LSEENDDiarizer::cleanup() {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    drained_ = false;
    model_.reset();
    session_.reset();
    modelFrameHz_.reset();
    numSpeakers_.reset();
    targetSampleRate_.reset();
    isAvailable_ = false;
}

// A free slot beats an occupied one whatever their masses; between two of the same kind the larger
// mass wins. With masses 5 for slot 0 and 3 for slot 1, slot 1 is chosen if 0 is occupied. On a
// tie the lower slot stays, since the map is walked in ascending order. An empty map gives no
// slot.
std::optional<int64_t> LSEENDDiarizer::chooseEnrolmentSlot(const std::map<int64_t, double>& mass, const std::set<int64_t>& occupied) {
    std::optional<int64_t> chosen;
    double chosenMass = 0;
    for (const auto& [slot, value] : mass) {
        const bool free = !occupied.count(slot);
        if (chosen) {
            const bool chosenFree = !occupied.count(*chosen);
            if (free != chosenFree ? !free : value <= chosenMass) continue;
        }
        chosen = slot;
        chosenMass = value;
    }
    return chosen;
}

// Plays the clip through the live session, picks the slot that responded most and registers the
// speaker there. Returns null, with the stream restored, when the clip yields no final segment or
// the slot can't be taken.
std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> audio, std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> named, bool overwritingAssignedSpeakerName) {
    requireSession();
    const LSEENDFeatureProvider::Snapshot providerSnapshot = session_->takeSnapshot();
    const DiarizerTimeline::Snapshot timelineSnapshot = timeline_->takeSnapshot();
    const int64_t fedSnapshot = framesFedToModel_;
    // The session's converter stays out of the enrolment: the clip is converted on its own,
    // and the live stream's converter goes back untouched whatever happens.
    LSEENDFeatureProvider::Resampler resampler = session_->takeResampler();
    // Every unsuccessful exit goes through here, so the session, the timeline, the frame count and
    // the converter return together.
    const auto restore = [&] {
        session_->rollback(providerSnapshot, false);
        timeline_->rollback(timelineSnapshot, false);
        framesFedToModel_ = fedSnapshot;
        session_->restoreResampler(std::move(resampler));
    };
    try {
        if (timeline_->hasSegments()) logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");
        // Pushes out the live audio still queued before the clip goes in. The result of this flush
        // is dropped, so only the later one is used to pick the slot.
        session_->drainRightContextWithSilence(true);
        flush(true);

        // When a name is given, only slots that already have a name count as occupied, so an
        // unnamed speaker can receive it. Without a name, every existing speaker blocks its slot.
        std::set<int64_t> occupied;
        for (const auto& [index, speaker] : timeline_->speakers())
            if (!named || speaker->name()) occupied.insert(index);

        session_->enqueueClip(audio, sourceSampleRate);
        session_->drainRightContextWithSilence(true);
        const auto update = flush(false);
        // Tentative segments alone aren't enough to enrol. Past this check there is at least one
        // segment, so the mass map isn't empty and a slot is always chosen.
        if (!update || update->finalizedSegments.empty()) {
            restore();
            return nullptr;
        }
        // Mass is activity times length in frames, added up per slot: 0.8 over 20 frames gives 16
        // and outweighs 0.9 over 10 frames, which gives 9.
        std::map<int64_t, double> mass;
        for (const auto* list : {&update->finalizedSegments, &update->tentativeSegments})
            for (const DiarizerSegment& s : *list)
                mass[s.speakerIndex] += static_cast<double>(s.activity) * static_cast<double>(s.endFrame - s.startFrame);
        const std::optional<int64_t> chosen = chooseEnrolmentSlot(mass, occupied);
        // An occupied slot is refused only when a name was given and overwriting is off.
        const bool accept = overwritingAssignedSpeakerName || !named || !occupied.count(*chosen);
        if (accept) {
            if (auto speaker = timeline_->upsertSpeaker(named, *chosen)) {
                // The timeline starts over with its speakers kept. The session isn't rolled back,
                // so what the model took in from the clip carries into the live stream; only the
                // converter is put back.
                timeline_->reset(true);
                framesFedToModel_ = 0;
                session_->restoreResampler(std::move(resampler));
                return speaker;
            }
        }
        restore();
        return nullptr;
    } catch (...) {
        // An error after the snapshots leaves the live session as it was before the call.
        restore();
        throw;
    }
}

} // namespace kelvane
