#pragma once

#include "speech/Diarizer/DiarizerSegment.h"

#include <concepts>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// One speaker of a diarizer timeline: the slot it occupies, an optional name and its
// finalized and tentative segments. Shared between the timeline and its callers (held by
// shared_ptr) and guarded by its own lock, so every read is a consistent copy. A timeline
// takes a speaker's lock only while holding its own (timeline, then speaker).
class DiarizerSpeaker {
public:
    // A speaker's state without its id.
    struct Snapshot {
        std::optional<std::string> name;
        int64_t index = 0;
        std::vector<DiarizerSegment> finalizedSegments;
        std::vector<DiarizerSegment> tentativeSegments;
    };

    // An empty id gets a fresh random one.
    explicit DiarizerSpeaker(std::string id = {}, int64_t index = 0, std::optional<std::string> name = std::nullopt);
    // A new speaker (fresh id) with the snapshot's name, slot and segments.
    explicit DiarizerSpeaker(const Snapshot& snapshot);

    DiarizerSpeaker(const DiarizerSpeaker&) = delete;
    DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

    const std::string& id() const { return id_; }

    std::optional<std::string> name() const;
    void setName(std::optional<std::string> name);
    int64_t index() const;
    void setIndex(int64_t index);

    std::vector<DiarizerSegment> finalizedSegments() const;
    void setFinalizedSegments(std::vector<DiarizerSegment> segments);
    std::vector<DiarizerSegment> tentativeSegments() const;
    void setTentativeSegments(std::vector<DiarizerSegment> segments);
    // Change a list in place. `change` runs while the speaker's lock is held: it must not
    // call back into this speaker.
    void modifyFinalizedSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change);
    void modifyTentativeSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change);

    // The name, else "Speaker <index>".
    std::string description() const;
    bool hasSegments() const;
    int64_t segmentCount() const;
    int64_t finalizedSegmentCount() const;
    int64_t tentativeSegmentCount() const;
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> lastSegment() const;
    float speechDuration() const; // finalized sum + tentative sum, seconds
    float finalizedSpeechDuration() const;
    float tentativeSpeechDuration() const;
    int64_t numSpeechFrames() const;
    int64_t numFinalizedSpeechFrames() const;
    int64_t numTentativeSpeechFrames() const;

    void rename(std::optional<std::string> name);
    void reassign(int64_t toSlot);
    // Moves every tentative segment, unchanged, to the end of the finalized list.
    void finalize();
    // Empties both lists.
    void reset();
    void rollback(const Snapshot& snapshot, bool keepingName);
    Snapshot takeSnapshot() const;
    void clearTentative(bool keepingCapacity);
    void appendTentative(DiarizerSegment segment);
    void appendFinalized(DiarizerSegment segment);
    // To the finalized list when the segment is finalized, else to the tentative one.
    void append(DiarizerSegment segment);
    std::optional<DiarizerSegment> popLastTentative();
    std::optional<DiarizerSegment> popLastFinalized();
    std::optional<DiarizerSegment> popLast(bool fromFinalized);
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> popLast();
    // Removes the segment popLast() would remove only when `predicate` accepts it. An
    // exception from the predicate passes on and removes nothing. The predicate runs while
    // the speaker's lock is held: it must not call back into this speaker.
    template <typename Predicate>
    requires std::predicate<Predicate&, const DiarizerSegment&> std::optional<DiarizerSegment> popLast(Predicate&& predicate) {
        return popLastIfAccepted(std::function<bool(const DiarizerSegment&)>(std::forward<Predicate>(predicate)));
    }

private:
    std::optional<DiarizerSegment> popLastIfAccepted(const std::function<bool(const DiarizerSegment&)>& predicate);
    std::vector<DiarizerSegment>* lastSegmentListUnlocked();

    mutable std::mutex lock_;
    const std::string id_;
    std::optional<std::string> name_;
    int64_t index_ = 0;
    std::vector<DiarizerSegment> finalizedSegments_;
    std::vector<DiarizerSegment> tentativeSegments_;
};

} // namespace kelvane
