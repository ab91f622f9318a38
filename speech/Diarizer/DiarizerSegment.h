#pragma once

#include "speech/Diarizer/DiarizerTimelineConfig.h"

#include <compare>
#include <cstdint>
#include <string>

namespace kelvane {

// One speaker segment of a diarizer timeline: frames [startFrame, endFrame) of one slot.
// Every segment made gets a fresh random id (canonical upper-case UUID text); the id and
// the frame duration stay as made, everything else may be changed.
class DiarizerSegment {
public:
    int64_t speakerIndex = 0; // the speaker slot
    int64_t startFrame = 0;   // inclusive
    int64_t endFrame = 0;     // exclusive
    bool isFinalized = false; // made from finalized predictions
    float activity = 0.0f;    // mean activity of the speaking frames

    DiarizerSegment(int64_t speakerIndex, int64_t startFrame, int64_t endFrame, bool finalized, float frameDurationSeconds,
                    float activity = 0.0f);
    // Frames are round(time / frameDurationSeconds), halves away from zero; throws
    // DiarizerTimelineError::unrepresentableSeconds when a time has no 64-bit frame count.
    DiarizerSegment(InSeconds, int64_t speakerIndex, float startTime, float endTime, bool finalized, float frameDurationSeconds,
                    float activity = 0.0f);

    const std::string& id() const { return id_; }
    float frameDurationSeconds() const { return frameDurationSeconds_; }

    float startTime() const;                                 // seconds
    float endTime() const;                                   // seconds
    int64_t length() const { return endFrame - startFrame; } // frames
    float duration() const;                                  // seconds
    std::string speakerLabel() const;                        // "Speaker <index>"

    // Touching segments count as overlapping.
    bool overlaps(const DiarizerSegment& other) const;
    // Takes in `other`: the activity becomes the length-weighted mean of both (0 when the
    // lengths add up to nothing), and the frames cover both. Id, slot and state stay.
    void absorb(const DiarizerSegment& other);
    void extendEnd(int64_t toFrame);
    void extendStart(int64_t toFrame);

    // Ordered by start, then end, then slot; equal when those three are (the id, state,
    // activity and frame duration are not compared).
    std::strong_ordering operator<=>(const DiarizerSegment& other) const;
    bool operator==(const DiarizerSegment& other) const;

private:
    std::string id_;
    float frameDurationSeconds_ = 0.0f;
};

} // namespace kelvane
