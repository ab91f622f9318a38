#pragma once

#include "speech/Diarizer/DiarizerChunkResult.h"
#include "speech/Diarizer/DiarizerSegment.h"
#include "speech/Diarizer/DiarizerSpeaker.h"
#include "speech/Diarizer/DiarizerTimelineConfig.h"
#include "speech/Diarizer/DiarizerTimelineError.h"
#include "speech/Diarizer/DiarizerTimelineUpdate.h"

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// Turns the per-frame speaker probabilities of a streaming diarizer into speaker segments.
//
// Every step brings a block of finalized frames, which never change again, and a block of
// tentative frames, the model's current guess about the latest audio, which the next step
// replaces. The timeline keeps the finalized predictions (only the latest
// `maxStoredFrames` when that is set), the current tentative block, one DiarizerSpeaker
// per slot that has spoken, and per-slot detector state, and each step returns the
// segments that became final and the current tentative ones.
//
// Frames count from the start of the session (the last reset). Predictions are
// frame-major: the value of slot s at frame f of a block is element f × numSpeakers + s.
//
// Thread safety: every operation holds the timeline's lock for its whole duration
// (config() and speakerCapacity() need none). The lock is not recursive, and locks nest
// diarizer, then timeline, then speaker: the timeline takes a speaker's lock only while
// holding its own.
class DiarizerTimeline {
public:
    // One slot's detector state between steps.
    struct SegmentScratch {
        bool speaking = false;                                    // inside a run
        bool hasSegment = false;                                  // a finished segment waits: a later run may still merge into it
        int64_t startFrame = std::numeric_limits<int64_t>::min(); // padded start of the segment being built
        int64_t endFrame = std::numeric_limits<int64_t>::min();   // its padded end as far as committed
        float activitySum = 0.0f;                                 // activity of the committed frames
        int64_t activeFrameCount = 0;
        int64_t unmergedStartFrame = std::numeric_limits<int64_t>::min(); // padded start of the current run
        float unmergedActivitySum = 0.0f;
        int64_t unmergedActiveFrameCount = 0;

        bool operator==(const SegmentScratch&) const = default;
    };

    // The whole state of a timeline, without its configuration.
    struct Snapshot {
        std::map<int64_t, DiarizerSpeaker::Snapshot> speakers;
        std::vector<float> finalizedPredictions;
        std::vector<float> tentativePredictions;
        int64_t numFinalizedFrames = 0;
        std::vector<SegmentScratch> scratches; // one per slot
    };

    struct ConfiguredSnapshot {
        DiarizerTimelineConfig config;
        Snapshot snapshot;
    };

    // Which speakers a caller's reset keeps; no operation here takes it.
    enum class KeptOnReset { nothing, namedSpeakers, allSpeakers, speakersWithoutSegments, speakersWithSegments };

    using SpeakerMap = std::map<int64_t, std::shared_ptr<DiarizerSpeaker>>;

    // An empty timeline. Throws DiarizerTimelineError::invalidConfiguration for a
    // configuration out of range.
    explicit DiarizerTimeline(DiarizerTimelineConfig config);
    // Restores a snapshot's predictions, cursor and detector state; its speakers come back
    // as new speaker objects (fresh ids) only when the configuration stores segments.
    // Throws for a configuration out of range or a snapshot whose detector state has not
    // one entry per slot.
    DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config);
    explicit DiarizerTimeline(const ConfiguredSnapshot& configured);
    // A timeline rebuilt from whole prediction blocks, finalized when `isComplete`. Throws
    // as rebuild() does.
    DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions, DiarizerTimelineConfig config,
                     bool isComplete);
    DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config, bool isComplete);

    DiarizerTimeline(const DiarizerTimeline&) = delete;
    DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

    const DiarizerTimelineConfig& config() const { return config_; }

    std::vector<float> finalizedPredictions() const; // the finalized frames still stored
    std::vector<float> tentativePredictions() const;
    int64_t numFinalizedFrames() const; // every finalized frame of the session, trimmed ones too
    int64_t numTentativeFrames() const;
    int64_t numFrames() const;
    SpeakerMap speakers() const; // a copy of the map; the speaker objects are shared
    bool hasSegments() const;
    float finalizedDuration() const; // seconds
    float tentativeDuration() const;
    float duration() const;
    int64_t speakerCapacity() const { return config_.numSpeakers; }

    // One streaming step. Throws DiarizerTimelineError when a block is not a whole number
    // of frames, and then changes nothing.
    DiarizerTimelineUpdate addPredictions(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions);
    // The same from a chunk. Frames are numbered from numFinalizedFrames(), not from the
    // chunk's startFrame, and the cursor advances by its finalizedFrameCount, so that count
    // must match its finalized values.
    DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);

    // End of stream: the tentative frames become finalized frames and every speaker's
    // tentative segments move, unchanged, to its finalized list. Later steps go on from
    // the advanced cursor.
    void finalize();

    // Clears all frames and detector state; keeps every speaker (with empty segment lists)
    // or none.
    void reset(bool keepingSpeakers = false);
    // Clears all frames and detector state; keeps the speakers `keepingSpeakersWhere`
    // accepts, with empty segment lists. The predicate runs while the timeline's lock is
    // held: it may read the speaker it is given but must not call this timeline.
    template <typename Predicate>
    requires std::predicate<Predicate&, const DiarizerSpeaker&>
    void reset(Predicate&& keepingSpeakersWhere) {
        resetKeeping(std::function<bool(const DiarizerSpeaker&)>(std::forward<Predicate>(keepingSpeakersWhere)));
    }

    // Recomputes everything from whole blocks as if they were one step from frame 0; then
    // finalizes when `isComplete`. Throws (changing nothing) for misaligned blocks.
    DiarizerTimelineUpdate rebuild(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                                   bool keepingSpeakers, bool isComplete);

    Snapshot takeSnapshot() const;
    // Returns to `snapshot`: predictions, cursor and detector state as they were; each
    // slot that has a speaker object now and one in the snapshot gets the snapshot's slot
    // and segments (and name, unless keepingSpeakers). Without keepingSpeakers, speakers of
    // slots not in the snapshot are removed. Throws DiarizerTimelineError (changing
    // nothing) for a snapshot without one detector state per slot.
    void rollback(const Snapshot& snapshot, bool keepingSpeakers);

    // Names the speaker of `atIndex` (or of the lowest slot without one), creating it when
    // the slot has none. Nothing for a slot outside 0 ..< numSpeakers or when every slot
    // is taken.
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> named, std::optional<int64_t> atIndex = std::nullopt);
    // Puts `speaker` into a slot chosen as above, replacing the slot's speaker object. With
    // transferCurrentSegment, the segment being built in the slot moves from the old
    // object to `speaker`; without, the slot's detector state starts over.
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker, std::optional<int64_t> atIndex,
                                                   bool transferCurrentSegment);
    // Takes the slot's speaker object out (nothing for a slot outside the range or
    // without one); clearCurrentSegment also restarts the slot's detector state.
    std::shared_ptr<DiarizerSpeaker> removeSpeaker(int64_t atIndex, bool clearCurrentSegment);

    // The stored finalized probability of `speaker` at session frame `frame`; NaN for
    // frames not stored (trimmed, or not finalized yet) and for slots outside the range.
    float probability(int64_t speaker, int64_t frame) const;
    // The tentative probability; NaN outside the tentative block or the slot range.
    float tentativeProbability(int64_t speaker, int64_t frame) const;

private:
    using SegmentList = std::vector<DiarizerSegment>;

    void resetKeeping(const std::function<bool(const DiarizerSpeaker&)>& keepingSpeakersWhere);

    DiarizerTimelineUpdate addChunkUnlocked(const DiarizerChunkResult& chunk);
    void finalizeUnlocked();
    void resetUnlocked(bool keepingSpeakers);
    void resetFramesUnlocked();
    void rebuildUnlocked(const std::vector<float>& finalizedPredictions, const std::vector<float>& tentativePredictions,
                         bool keepingSpeakers, bool isComplete, SegmentList& finalizedSegments, SegmentList& tentativeSegments);
    // The segment detector: runs over one block of `count` values (frames numbered from
    // the cursor) and appends what it emits to the list of its mode. Finalized mode
    // advances the slots' detector state; tentative mode works on copies.
    void updateSegments(const float* predictions, size_t count, bool isFinalized, bool addTrailingTentative,
                        SegmentList& finalizedSegments, SegmentList& tentativeSegments);
    void emitSegment(int64_t slot, int64_t startFrame, int64_t endFrame, float activity, bool isFinalized, SegmentList& output);
    void trimPredictions();
    void verifyPredictionCounts(size_t finalizedCount, size_t tentativeCount) const;
    void checkSnapshot(const Snapshot& snapshot) const;
    void restoreFramesUnlocked(const Snapshot& snapshot);
    bool isSlot(int64_t slot) const { return slot >= 0 && slot < config_.numSpeakers; }
    std::optional<int64_t> chooseSlotUnlocked(std::optional<int64_t> atIndex) const;
    size_t storedFinalizedCount() const { return finalized_.size() - finalizedHead_; }

    mutable std::mutex lock_;
    const DiarizerTimelineConfig config_;
    SpeakerMap speakers_;
    // The stored finalized predictions are finalized_[finalizedHead_ ...]: trimming moves
    // the head and compacts only now and then, so steady streaming neither shifts every
    // stored value at every step nor grows.
    std::vector<float> finalized_;
    size_t finalizedHead_ = 0;
    std::vector<float> tentative_;
    int64_t finalizedCursorFrame_ = 0;
    std::vector<SegmentScratch> scratches_;
};

} // namespace kelvane
