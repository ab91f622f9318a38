/*
 * Keeps a session's frame probabilities, its per-slot speakers and the state of segments being
 * built in step with each other. A chunk is checked first; its finalized values are then appended,
 * its tentative values replace the previous ones, and updateSegments() runs over both blocks to
 * fill the returned update. finalizedCursorFrame_ divides the two regions: finalized frames lie
 * before it, tentative frames start at it. Methods ending in Unlocked expect lock_ to be held, and
 * speaker locks are taken only inside it.
 */
#include "speech/Diarizer/DiarizerTimeline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace kelvane {

namespace {

// The answer for a frame or slot without a stored value, distinct from a real probability of 0.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

DiarizerTimelineConfig validated(DiarizerTimelineConfig config) {
    config.validate();
    return config;
}

// Needs numSpeakers above 0. A trailing partial frame is not counted: 10 values for 4 speakers are
// 2 frames.
int64_t frameCount(size_t valueCount, int64_t numSpeakers) {
    return static_cast<int64_t>(valueCount / static_cast<uint64_t>(numSpeakers));
}

} // namespace

// scratches_ is sized from config_, so config_ has to be declared before it. There is one scratch
// per slot, which lets any valid slot index it.
DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config)
    : config_(validated(std::move(config))), scratches_(static_cast<size_t>(config_.numSpeakers)) {}

DiarizerTimeline::DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config) : config_(validated(std::move(config))) {
    // Checked before restoring, because the snapshot's scratches replace this timeline's and are
    // indexed by slot.
    checkSnapshot(snapshot);
    restoreFramesUnlocked(snapshot);
    // Without segment storage the timeline takes over no speakers. Otherwise each one is a new
    // object, shared with no other timeline.
    if (!config_.storeSegments) return;
    for (const auto& [slot, entry] : snapshot.speakers) speakers_[slot] = std::make_shared<DiarizerSpeaker>(entry);
}

DiarizerTimeline::DiarizerTimeline(const ConfiguredSnapshot& configured) : DiarizerTimeline(configured.snapshot, configured.config) {}

DiarizerTimeline::DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                                   DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(config)) {
    rebuild(std::move(finalizedPredictions), std::move(tentativePredictions), false, isComplete);
}

DiarizerTimeline::DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(allPredictions), {}, std::move(config), isComplete) {}

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
    std::lock_guard guard(lock_);
    // The first finalizedHead_ values are already trimmed and only wait to be erased.
    return {finalized_.begin() + static_cast<std::ptrdiff_t>(finalizedHead_), finalized_.end()};
}

std::vector<float> DiarizerTimeline::tentativePredictions() const {
    std::lock_guard guard(lock_);
    return tentative_;
}

// Includes frames trimmed from storage, so it can exceed the number of rows finalizedPredictions()
// returns.
int64_t DiarizerTimeline::numFinalizedFrames() const {
    std::lock_guard guard(lock_);
    return finalizedCursorFrame_;
}

int64_t DiarizerTimeline::numTentativeFrames() const {
    std::lock_guard guard(lock_);
    return frameCount(tentative_.size(), config_.numSpeakers);
}

// Reads both counts under one lock; adding the two public getters could miss or double frames
// finalized between the calls.
int64_t DiarizerTimeline::numFrames() const {
    std::lock_guard guard(lock_);
    return finalizedCursorFrame_ + frameCount(tentative_.size(), config_.numSpeakers);
}

// Copies the map but shares the speaker objects: a change to a speaker reaches the timeline, a
// change to the returned map does not.
DiarizerTimeline::SpeakerMap DiarizerTimeline::speakers() const {
    std::lock_guard guard(lock_);
    return speakers_;
}

bool DiarizerTimeline::hasSegments() const {
    std::lock_guard guard(lock_);
    return std::any_of(speakers_.begin(), speakers_.end(), [](const auto& entry) { return entry.second->hasSegments(); });
}

float DiarizerTimeline::finalizedDuration() const { return config_.frameDurationSeconds * static_cast<float>(numFinalizedFrames()); }
float DiarizerTimeline::tentativeDuration() const { return config_.frameDurationSeconds * static_cast<float>(numTentativeFrames()); }
float DiarizerTimeline::duration() const { return config_.frameDurationSeconds * static_cast<float>(numFrames()); }

DiarizerTimelineUpdate DiarizerTimeline::addPredictions(std::vector<float> finalizedPredictions,
                                                        std::vector<float> tentativePredictions) {
    std::lock_guard guard(lock_);
    // A partial frame is dropped from these counts, but addChunkUnlocked() then throws on it
    // before anything changes.
    const int64_t finalizedFrames = frameCount(finalizedPredictions.size(), config_.numSpeakers);
    const int64_t tentativeFrames = frameCount(tentativePredictions.size(), config_.numSpeakers);
    return addChunkUnlocked(DiarizerChunkResult(finalizedCursorFrame_, std::move(finalizedPredictions), finalizedFrames,
                                                std::move(tentativePredictions), tentativeFrames));
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(const DiarizerChunkResult& chunk) {
    std::lock_guard guard(lock_);
    return addChunkUnlocked(chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::addChunkUnlocked(const DiarizerChunkResult& chunk) {
    verifyPredictionCounts(chunk.finalizedPredictions.size(), chunk.tentativePredictions.size());
    // An absent limit compares unequal to 0 and so stores everything. A limit of 0 skips storage,
    // while segments and cursor still advance.
    if (config_.maxStoredFrames != 0) {
        finalized_.insert(finalized_.end(), chunk.finalizedPredictions.begin(), chunk.finalizedPredictions.end());
        trimPredictions();
    }
    // Replaced, not appended: each tentative block supersedes the last, so the speakers' tentative
    // segments are cleared too, keeping their capacity for the refill.
    tentative_.assign(chunk.tentativePredictions.begin(), chunk.tentativePredictions.end());
    for (const auto& [slot, speaker] : speakers_) speaker->clearTentative(true);

    SegmentList finalizedSegments;
    SegmentList tentativeSegments;
    // The cursor moves between the two passes, so it stands at the first frame of the block being
    // handled: from cursor 100, a chunk with 6 finalized frames has its finalized pass at 100 and
    // its tentative pass at 106.
    updateSegments(chunk.finalizedPredictions.data(), chunk.finalizedPredictions.size(), true, false, finalizedSegments,
                   tentativeSegments);
    finalizedCursorFrame_ += chunk.finalizedFrameCount;
    updateSegments(tentative_.data(), tentative_.size(), false, true, finalizedSegments, tentativeSegments);
    return DiarizerTimelineUpdate(std::move(finalizedSegments), std::move(tentativeSegments), chunk);
}

void DiarizerTimeline::finalize() {
    std::lock_guard guard(lock_);
    finalizeUnlocked();
}

void DiarizerTimeline::finalizeUnlocked() {
    // With the cursor at 106, 32 tentative values for 4 speakers move it to 114. The count must be
    // read before clear(), and trimming comes last so that the storage limit also covers the
    // values just added.
    finalized_.insert(finalized_.end(), tentative_.begin(), tentative_.end());
    finalizedCursorFrame_ += frameCount(tentative_.size(), config_.numSpeakers);
    tentative_.clear();
    for (const auto& [slot, speaker] : speakers_) speaker->finalize();
    trimPredictions();
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
    std::lock_guard guard(lock_);
    resetUnlocked(keepingSpeakers);
}

void DiarizerTimeline::resetKeeping(const std::function<bool(const DiarizerSpeaker&)>& keepingSpeakersWhere) {
    std::lock_guard guard(lock_);
    // Every answer first, so that a predicate that throws leaves the timeline as it was.
    std::set<int64_t> kept;
    for (const auto& [slot, speaker] : speakers_) {
        // The predicate runs with the timeline locked but no speaker lock held, so it may call the
        // speaker's own getters.
        if (keepingSpeakersWhere(*speaker)) kept.insert(slot);
    }
    resetFramesUnlocked();
    for (auto it = speakers_.begin(); it != speakers_.end();) {
        if (kept.count(it->first)) {
            // A kept speaker loses its segments but keeps its id, name and slot.
            it->second->reset();
            ++it;
        } else {
            it = speakers_.erase(it);
        }
    }
}

void DiarizerTimeline::resetUnlocked(bool keepingSpeakers) {
    resetFramesUnlocked();
    if (keepingSpeakers) {
        for (const auto& [slot, speaker] : speakers_) speaker->reset();
    } else {
        // Drops only the timeline's references; a speaker still held by a caller lives on with its
        // segments.
        speakers_.clear();
    }
}

void DiarizerTimeline::resetFramesUnlocked() {
    finalized_.clear();
    finalizedHead_ = 0;
    tentative_.clear();
    finalizedCursorFrame_ = 0;
    // Fresh scratches, so that no segment begun before the reset continues after it.
    scratches_.assign(static_cast<size_t>(config_.numSpeakers), SegmentScratch{});
}

DiarizerTimelineUpdate DiarizerTimeline::rebuild(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                                                 bool keepingSpeakers, bool isComplete) {
    std::lock_guard guard(lock_);
    // Throws before the reset, so misaligned input leaves the timeline as it was.
    verifyPredictionCounts(finalizedPredictions.size(), tentativePredictions.size());
    SegmentList finalizedSegments;
    SegmentList tentativeSegments;
    rebuildUnlocked(finalizedPredictions, tentativePredictions, keepingSpeakers, isComplete, finalizedSegments, tentativeSegments);
    // The counts must be read before the vectors are moved into the result. That result starts at
    // frame 0 because a rebuild replaces the session from its beginning.
    const int64_t finalizedFrames = frameCount(finalizedPredictions.size(), config_.numSpeakers);
    const int64_t tentativeFrames = frameCount(tentativePredictions.size(), config_.numSpeakers);
    return DiarizerTimelineUpdate(
        std::move(finalizedSegments), std::move(tentativeSegments),
        DiarizerChunkResult(0, std::move(finalizedPredictions), finalizedFrames, std::move(tentativePredictions), tentativeFrames));
}

void DiarizerTimeline::rebuildUnlocked(const std::vector<float>& finalizedPredictions, const std::vector<float>& tentativePredictions,
                                       bool keepingSpeakers, bool isComplete, SegmentList& finalizedSegments,
                                       SegmentList& tentativeSegments) {
    resetUnlocked(keepingSpeakers);
    finalized_ = finalizedPredictions;
    tentative_ = tentativePredictions;
    updateSegments(finalizedPredictions.data(), finalizedPredictions.size(), true, false, finalizedSegments, tentativeSegments);
    finalizedCursorFrame_ = frameCount(finalizedPredictions.size(), config_.numSpeakers);
    updateSegments(tentative_.data(), tentative_.size(), false, true, finalizedSegments, tentativeSegments);
    // The returned lists are already filled, so segments of the tentative block are still reported
    // there as tentative even when they are finalized in the timeline here. Either branch ends by
    // trimming.
    if (isComplete) {
        finalizeUnlocked();
    } else {
        trimPredictions();
    }
}

DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
    std::lock_guard guard(lock_);
    Snapshot snapshot;
    for (const auto& [slot, speaker] : speakers_) snapshot.speakers.emplace(slot, speaker->takeSnapshot());
    // Trimmed values are left out, although the cursor saved below still counts their frames.
    snapshot.finalizedPredictions.assign(finalized_.begin() + static_cast<std::ptrdiff_t>(finalizedHead_), finalized_.end());
    snapshot.tentativePredictions = tentative_;
    snapshot.numFinalizedFrames = finalizedCursorFrame_;
    snapshot.scratches = scratches_;
    return snapshot;
}

void DiarizerTimeline::rollback(const Snapshot& snapshot, bool keepingSpeakers) {
    std::lock_guard guard(lock_);
    checkSnapshot(snapshot);
    restoreFramesUnlocked(snapshot);
    // Speakers are rolled back in place, so pointers held by callers keep referring to the
    // timeline's speakers. keepingSpeakers also preserves their current names. A snapshot slot
    // that has no speaker now is not filled again.
    for (const auto& [slot, entry] : snapshot.speakers) {
        if (auto it = speakers_.find(slot); it != speakers_.end()) it->second->rollback(entry, keepingSpeakers);
    }
    if (keepingSpeakers) return;
    std::erase_if(speakers_, [&](const auto& entry) { return !snapshot.speakers.count(entry.first); });
}

void DiarizerTimeline::checkSnapshot(const Snapshot& snapshot) const {
    // There is one scratch per slot, so their number tells the slot count the snapshot was made
    // with.
    const auto slots = static_cast<int64_t>(snapshot.scratches.size());
    if (slots != config_.numSpeakers) {
        throw DiarizerTimelineError::invalidConfiguration("numSpeakers", config_.numSpeakers,
                                                          "the snapshot's slot count (" + std::to_string(slots) + ")");
    }
}

void DiarizerTimeline::restoreFramesUnlocked(const Snapshot& snapshot) {
    finalized_ = snapshot.finalizedPredictions;
    // The snapshot holds only kept values, so none wait to be erased. The cursor cannot be derived
    // from their count and is restored separately.
    finalizedHead_ = 0;
    tentative_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
}

std::optional<int64_t> DiarizerTimeline::chooseSlotUnlocked(std::optional<int64_t> atIndex) const {
    // An explicit slot is accepted even when occupied; callers then rename or replace its speaker.
    if (atIndex) return isSlot(*atIndex) ? atIndex : std::nullopt;
    // The lowest slot without a speaker object: the map is ordered, so the first gap in its
    // keys from 0 on.
    int64_t candidate = 0;
    // Keys 0, 1 and 3 stop the walk at 2. With 4 slots all taken it reaches 4, which is no slot,
    // so nothing is returned.
    for (auto it = speakers_.lower_bound(0); it != speakers_.end() && it->first == candidate; ++it) ++candidate;
    return isSlot(candidate) ? std::optional<int64_t>(candidate) : std::nullopt;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::optional<std::string> named, std::optional<int64_t> atIndex) {
    std::lock_guard guard(lock_);
    const auto slot = chooseSlotUnlocked(atIndex);
    if (!slot) return nullptr;
    // For a free slot this creates a null entry, filled below. An occupied slot keeps its speaker
    // object and segments and takes the new name, even an absent one.
    auto& speaker = speakers_[*slot];
    if (speaker) {
        speaker->rename(std::move(named));
    } else {
        speaker = std::make_shared<DiarizerSpeaker>(std::string(), *slot, std::move(named));
    }
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                                 std::optional<int64_t> atIndex, bool transferCurrentSegment) {
    std::lock_guard guard(lock_);
    if (!speaker) return nullptr;
    const auto slot = chooseSlotUnlocked(atIndex);
    if (!slot) return nullptr;
    auto& scratch = scratches_[static_cast<size_t>(*slot)];
    auto& current = speakers_[*slot];
    // Clearing the scratch keeps the new speaker from continuing its predecessor's segment. When
    // it is not cleared, the segment being built goes on under the new speaker.
    if (!transferCurrentSegment) {
        scratch = SegmentScratch{};
    } else if (scratch.speaking && current) {
        // Only the segment the slot is building moves: one that starts where it starts or later.
        const int64_t buildingStart = scratch.startFrame;
        // With buildingStart 40, a last segment starting at 40 moves and one starting at 20 stays.
        // popLast() releases the old speaker's lock before append() takes the new one's, so this
        // also works when both are the same speaker.
        auto moved = current->popLast([buildingStart](const DiarizerSegment& segment) { return segment.startFrame >= buildingStart; });
        if (moved) speaker->append(std::move(*moved));
    }
    current = speaker;
    // Keeps the speaker's own index equal to its key in the map.
    speaker->reassign(*slot);
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(int64_t atIndex, bool clearCurrentSegment) {
    std::lock_guard guard(lock_);
    if (!isSlot(atIndex)) return nullptr;
    // Happens even when the slot has no speaker, so a null result can still mean that a segment
    // under construction was discarded.
    if (clearCurrentSegment) scratches_[static_cast<size_t>(atIndex)] = SegmentScratch{};
    auto it = speakers_.find(atIndex);
    if (it == speakers_.end()) return nullptr;
    auto speaker = std::move(it->second);
    speakers_.erase(it);
    return speaker;
}

float DiarizerTimeline::probability(int64_t speaker, int64_t frame) const {
    std::lock_guard guard(lock_);
    if (!isSlot(speaker)) return kNaN;
    // row = (frame − cursor) × n + stored count; no arithmetic may wrap for far-off frames.
    const auto stored = static_cast<int64_t>(storedFinalizedCount());
    // With cursor 10, 4 speakers and 12 stored values (frames 7 to 9), frame 8 gives (8 − 10) × 4
    // + 12 = 4, so speaker 1 is 5 values past the head. Frame 6 gives −4 and frame 10 gives 12,
    // both out of range.
    int64_t row = 0;
    if (__builtin_sub_overflow(frame, finalizedCursorFrame_, &row) || __builtin_mul_overflow(row, config_.numSpeakers, &row) ||
        __builtin_add_overflow(row, stored, &row)) {
        return kNaN;
    }
    // Comparing with stored − row avoids a sum that could overflow; row is known to be below
    // stored by then.
    if (row < 0 || row >= stored || speaker >= stored - row) return kNaN;
    return finalized_[finalizedHead_ + static_cast<size_t>(row + speaker)];
}

float DiarizerTimeline::tentativeProbability(int64_t speaker, int64_t frame) const {
    std::lock_guard guard(lock_);
    if (!isSlot(speaker)) return kNaN;
    const auto count = static_cast<int64_t>(tentative_.size());
    // Tentative rows start at the cursor: with cursor 10 and 4 speakers, speaker 2 at frame 11 is
    // element 6. A finalized frame gives a negative row and so NaN.
    int64_t row = 0;
    if (__builtin_sub_overflow(frame, finalizedCursorFrame_, &row) || __builtin_mul_overflow(row, config_.numSpeakers, &row)) {
        return kNaN;
    }
    if (row < 0 || row >= count || speaker >= count - row) return kNaN;
    return tentative_[static_cast<size_t>(row + speaker)];
}

void DiarizerTimeline::trimPredictions() {
    if (!config_.maxStoredFrames) return;
    const size_t stored = storedFinalizedCount();
    int64_t keepValues = 0;
    // An overflowing product means a limit larger than any buffer, so nothing has to go.
    if (__builtin_mul_overflow(*config_.maxStoredFrames, config_.numSpeakers, &keepValues) ||
        static_cast<uint64_t>(keepValues) >= stored) {
        return;
    }
    // Dropping only advances the head. Keeping 8 values while 4 arrive per step, the head goes to
    // 4 and nothing moves; the next step takes it to 8, as many as are kept, and the buffer is
    // compacted.
    finalizedHead_ += stored - static_cast<size_t>(keepValues);
    // Compact once the dropped values are as many as the kept ones: each value moves at
    // most about once, and the buffer stays within twice what is kept plus one step.
    if (finalizedHead_ >= storedFinalizedCount()) {
        finalized_.erase(finalized_.begin(), finalized_.begin() + static_cast<std::ptrdiff_t>(finalizedHead_));
        finalizedHead_ = 0;
    }
}

// Looks at sizes only and changes nothing, so callers run it before touching any state. An empty
// block passes; 10 values for 4 speakers leave a remainder of 2 and throw.
void DiarizerTimeline::verifyPredictionCounts(size_t finalizedCount, size_t tentativeCount) const {
    const auto n = static_cast<uint64_t>(config_.numSpeakers);
    if (finalizedCount % n != 0) {
        throw DiarizerTimelineError::misalignedFinalizedPredictions(static_cast<int64_t>(finalizedCount), config_.numSpeakers);
    }
    if (tentativeCount % n != 0) {
        throw DiarizerTimelineError::misalignedTentativePredictions(static_cast<int64_t>(tentativeCount), config_.numSpeakers);
    }
}

} // namespace kelvane
