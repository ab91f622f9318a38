/*
 * Converts segments between frames and seconds, and merges and orders them by their frame ranges.
 * Frames are the stored form: the seconds constructor rounds to frames once and delegates to the
 * frame constructor, and times are computed from the frames when asked for.
 */
#include "speech/Diarizer/DiarizerSegment.h"

#include "speech/Diarizer/Core/DiarizationResult.h"

#include <algorithm>
#include <tuple>

namespace kelvane {

DiarizerSegment::DiarizerSegment(int64_t speakerIndex, int64_t startFrame, int64_t endFrame, bool finalized,
                                 float frameDurationSeconds, float activity)
    : speakerIndex(speakerIndex), startFrame(startFrame), endFrame(endFrame), isFinalized(finalized), activity(activity),
      id_(makeRandomUUIDText()), frameDurationSeconds_(frameDurationSeconds) {}

DiarizerSegment::DiarizerSegment(InSeconds, int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                 float frameDurationSeconds, float activity)
    : DiarizerSegment(speakerIndex, diarizerFrameCount("startTime", startTime, frameDurationSeconds),
                      diarizerFrameCount("endTime", endTime, frameDurationSeconds), finalized, frameDurationSeconds, activity) {}

float DiarizerSegment::startTime() const { return frameDurationSeconds_ * static_cast<float>(startFrame); }
float DiarizerSegment::endTime() const { return frameDurationSeconds_ * static_cast<float>(endFrame); }
// Multiplies the frame count rather than subtracting startTime() from endTime(), which would each
// bring their own float rounding.
float DiarizerSegment::duration() const { return frameDurationSeconds_ * static_cast<float>(length()); }
std::string DiarizerSegment::speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

bool DiarizerSegment::overlaps(const DiarizerSegment& other) const {
    return endFrame >= other.startFrame && other.endFrame >= startFrame;
}

void DiarizerSegment::absorb(const DiarizerSegment& other) {
    // Both lengths are read before the frames change, because the merged range would give wrong
    // weights. Lengths 10 and 30 with activities 0.6 and 0.8 give (6 + 24) / 40 = 0.75; a gap
    // between the segments widens the range but has no weight in this mean.
    const float ownLength = static_cast<float>(length());
    const float otherLength = static_cast<float>(other.length());
    const float total = ownLength + otherLength;
    activity = total > 0.0f ? (activity * ownLength + other.activity * otherLength) / total : 0.0f;
    startFrame = std::min(startFrame, other.startFrame);
    endFrame = std::max(endFrame, other.endFrame);
}

// Moves the end outward only; an earlier frame changes nothing.
void DiarizerSegment::extendEnd(int64_t toFrame) { endFrame = std::max(endFrame, toFrame); }
void DiarizerSegment::extendStart(int64_t toFrame) { startFrame = std::min(startFrame, toFrame); }

std::strong_ordering DiarizerSegment::operator<=>(const DiarizerSegment& other) const {
    return std::tie(startFrame, endFrame, speakerIndex) <=> std::tie(other.startFrame, other.endFrame, other.speakerIndex);
}

// Compares the same three fields as the ordering, so == and <=> agree.
bool DiarizerSegment::operator==(const DiarizerSegment& other) const {
    return startFrame == other.startFrame && endFrame == other.endFrame && speakerIndex == other.speakerIndex;
}

} // namespace kelvane
