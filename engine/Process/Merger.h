#pragma once

#include "engine/Process/Diarization.h"
#include "engine/Protocol/ProcessingEvents.h"

#include <map>
#include <string>
#include <vector>

namespace tolvek::engine {

// A silent stretch of the microphone track.
struct Silence {
    double start = 0; // seconds
    double end = 0;   // seconds

    bool operator==(const Silence&) const = default;
};

// Turns the words of both tracks and the system track's speaker turns into the ordered
// transcript segments. Pure operations; none fails.
namespace Merger {

using protocol::SegmentEvent;
using protocol::Word;

inline constexpr double micSegmentMaximumSeconds = 60.0;
inline constexpr double mergedMicMaximumSeconds = 90.0;

// Runs of 50 ms frames quieter than 0.01 RMS lasting strictly longer than `gap` seconds,
// 16 kHz samples. A run touching either end of the track is not reported.
std::vector<Silence> micSilences(const std::vector<float>& samples, double gap);
// Groups the words at pauses longer than `gap` and at long silences; groups over 60 s are
// split at their widest pauses.
std::vector<SegmentEvent> micSegments(const std::vector<Word>& words, double gap, const std::vector<Silence>& silences);
// System segments grouped like microphone ones (gap 2.5 s, no silences), without labels.
std::vector<SegmentEvent> systemSegmentsUnlabelled(const std::vector<Word>& words);
// One labelled segment per turn that receives words; a word goes to the turn holding its
// midpoint, else to the nearest turn.
std::vector<SegmentEvent> systemSegments(const std::vector<Word>& words, const std::vector<Turn>& turns);
// Words whose midpoint lies in no turn (every word when there are none).
int orphanWordCount(const std::vector<Word>& words, const std::vector<Turn>& turns);
// Both lists in start order; microphone segments not separated by a system segment are
// joined (and split again beyond 90 s).
std::vector<SegmentEvent> merge(const std::vector<SegmentEvent>& first, const std::vector<SegmentEvent>& second);

// Words by start, equal starts in input order.
std::vector<Word> sortedWords(const std::vector<Word>& words);
// Splits a group longer than `maximumDuration` at its widest pause of at least 0.3 s, else
// near its middle, and the halves again, until every piece fits or is a single word.
std::vector<std::vector<Word>> splitLongGroup(const std::vector<Word>& group, double maximumDuration);

} // namespace Merger

// The labels of `turns` named "SPEAKER_1", "SPEAKER_2", ... in order of first appearance
// (by start, end, then label).
std::map<std::string, std::string> firstAppearanceLabels(const std::vector<Turn>& turns);
// The turns in that order, renamed.
std::vector<Turn> relabelByFirstAppearance(const std::vector<Turn>& turns);

} // namespace tolvek::engine
