/*
 * Builds transcript segments from timed words and puts the two tracks in one order. Microphone
 * words are grouped by pauses and by silences measured in the audio, while system words are handed
 * to speaker turns, or grouped by pauses alone when no turns are used. Merging sorts segments by
 * start and regroups the microphone words lying between system segments. Long microphone groups
 * pass through one splitter, which prefers natural pauses. The last two functions give speaker
 * labels stable names by order of appearance.
 */
#include "engine/Process/Merger.h"

#include "engine/Process/StreamingResampler.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <set>
#include <utility>

namespace tolvek::engine {

namespace {

constexpr std::size_t silenceFrameSamples = 800; // 50 ms
constexpr double silenceLevel = 0.01;
constexpr double minimumCutPause = 0.5;   // seconds between the words around a forced cut
constexpr double minimumSplitPause = 0.3; // seconds for a pause to be a split candidate
constexpr double systemGap = 2.5;         // seconds

std::string joined(const std::vector<protocol::Word>& words) {
    std::string text;
    for (const auto& word : words) {
        if (!text.empty()) text += ' ';
        text += word.w;
    }
    return text;
}

// A segment of `words` (not empty) in their order.
protocol::SegmentEvent segmentOf(const std::string& track, std::vector<protocol::Word> words) {
    protocol::SegmentEvent segment;
    segment.track = track;
    segment.start = words.front().s;
    segment.end = words.back().e;
    if (track == "mic") segment.channel = true;
    segment.text = joined(words);
    segment.words = std::move(words);
    return segment;
}

// The index in [begin, end) whose word starts nearest `time`; the lowest index on ties.
std::size_t nearestStart(const std::vector<protocol::Word>& words, std::size_t begin, std::size_t end, double time) {
    std::size_t best = begin;
    double bestDistance = std::fabs(words[begin].s - time);
    for (std::size_t i = begin + 1; i < end; ++i) {
        const double distance = std::fabs(words[i].s - time);
        if (distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

// Where the words [begin, end) (at least two) are split in two.
std::size_t splitIndex(const std::vector<protocol::Word>& words, std::size_t begin, std::size_t end) {
    // The search starts at `begin + 1`, so both halves get at least one word and repeated
    // splitting must end. The widest pause of 0.3 s or more wins, the earliest on ties. Without
    // one, the cut goes to the word starting nearest the middle in time: for words running from 10
    // to 50 s, the one starting nearest 30 s.
    std::optional<std::size_t> widest;
    double widestGap = 0;
    for (std::size_t i = begin + 1; i < end; ++i) {
        const double gap = words[i].s - words[i - 1].e;
        if (gap >= minimumSplitPause && (!widest || gap > widestGap)) {
            widest = i;
            widestGap = gap;
        }
    }
    if (widest) return *widest;
    if (end - begin == 2) return begin + 1;
    return nearestStart(words, begin + 1, end, (words[begin].s + words[end - 1].e) / 2);
}

// The first turn holding `m` in [start, end), else the nearest one (the earliest on ties).
std::size_t turnFor(const std::vector<Turn>& turns, double m) {
    // The end is exclusive, so a midpoint on the border of two adjoining turns goes to the later
    // one. Where turns overlap, the one earlier in the list wins. Outside all turns the distance
    // to the nearer edge decides: at 10 s, a turn ending at 8 s beats one starting at 13 s.
    // `turns` must not be empty.
    for (std::size_t i = 0; i < turns.size(); ++i) {
        if (turns[i].start <= m && m < turns[i].end) return i;
    }
    if (turns.size() == 1) return 0;
    std::size_t best = 0;
    double bestDistance = 0;
    for (std::size_t i = 0; i < turns.size(); ++i) {
        const double distance = std::max(0.0, std::max(turns[i].start - m, m - turns[i].end));
        if (i == 0 || distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

// End and label break ties between equal starts, so the numbering of speakers does not depend on
// the order in which turns arrive.
std::vector<Turn> inFirstAppearanceOrder(std::vector<Turn> turns) {
    std::stable_sort(turns.begin(), turns.end(), [](const Turn& a, const Turn& b) {
        return std::tie(a.start, a.end, a.label) < std::tie(b.start, b.end, b.label);
    });
    return turns;
}

} // namespace

namespace Merger {

std::vector<Word> sortedWords(const std::vector<Word>& words) {
    std::vector<Word> sorted = words;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Word& a, const Word& b) { return a.s < b.s; });
    return sorted;
}

// Measures the root mean square level of each 50 ms frame and joins neighbouring quiet frames into
// runs. The last frame may be shorter and is averaged over its own count.
std::vector<Silence> micSilences(const std::vector<float>& samples, double gap) {
    std::vector<Silence> silences;
    bool inRun = false;
    std::size_t runStart = 0;
    for (std::size_t first = 0; first < samples.size(); first += silenceFrameSamples) {
        const std::size_t count = std::min(silenceFrameSamples, samples.size() - first);
        double sum = 0;
        for (std::size_t i = first; i < first + count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
        const double level = std::sqrt(sum / static_cast<double>(count));
        if (level < silenceLevel) { // a NaN level counts as loud
            if (!inRun) {
                inRun = true;
                runStart = first;
            }
        } else if (inRun) {
            const double start = static_cast<double>(runStart) / StreamingResampler::outputRate;
            const double end = static_cast<double>(first) / StreamingResampler::outputRate;
            // A run from the very first sample is not reported, and neither is one still open when
            // the samples end, since only a loud frame closes a run.
            if (runStart > 0 && end - start > gap) silences.push_back({start, end});
            inRun = false;
        }
    }
    return silences;
}

std::vector<SegmentEvent> micSegments(const std::vector<Word>& input, double gap, const std::vector<Silence>& silences) {
    const std::vector<Word> words = sortedWords(input);
    if (words.empty()) return {};
    const std::size_t n = words.size();
    const double first = words.front().s;
    const double last = words.back().e;

    std::set<std::size_t> cuts;
    for (const auto& silence : silences) {
        // Only a silence strictly inside the spoken stretch can separate words.
        if (!(silence.end - silence.start > gap) || !(first < silence.start) || !(silence.end < last) || n == 1) continue;
        // Index 0 is excluded so that a word always precedes the cut. With words starting at 0, 4
        // and 9 s and a silence from 5 to 8.5 s, the middle is 6.75 s and the cut falls before the
        // word at 9 s.
        const std::size_t cut = n == 2 ? 1 : nearestStart(words, 1, n, (silence.start + silence.end) / 2);
        // A silence whose nearest words are closer than 0.5 s makes no cut, which keeps flowing
        // speech whole when word times and audio disagree.
        if (words[cut].s - words[cut - 1].e >= minimumCutPause) cuts.insert(cut);
    }

    std::vector<std::vector<Word>> groups;
    for (std::size_t i = 0; i < n; ++i) {
        // A pause equal to `gap` keeps the group going. Forced cuts matter where the word times
        // show a shorter pause than the audio does.
        const bool starts = groups.empty() || !(words[i].s - groups.back().back().e <= gap) || cuts.count(i);
        if (starts) groups.emplace_back();
        groups.back().push_back(words[i]);
    }
    std::vector<SegmentEvent> segments;
    for (const auto& group : groups) {
        for (auto& piece : splitLongGroup(group, micSegmentMaximumSeconds)) segments.push_back(segmentOf("mic", std::move(piece)));
    }
    return segments;
}

// Borrows the microphone grouping, including its length limit, so the track name and the channel
// flag it sets must be replaced afterwards.
std::vector<SegmentEvent> systemSegmentsUnlabelled(const std::vector<Word>& words) {
    std::vector<SegmentEvent> segments = micSegments(words, systemGap, {});
    for (auto& segment : segments) {
        segment.track = "system";
        segment.channel.reset();
    }
    return segments;
}

std::vector<SegmentEvent> systemSegments(const std::vector<Word>& input, const std::vector<Turn>& unsortedTurns) {
    std::vector<Turn> turns = unsortedTurns;
    std::stable_sort(turns.begin(), turns.end(), [](const Turn& a, const Turn& b) { return a.start < b.start; });
    if (turns.empty()) return {};
    std::vector<std::vector<Word>> assigned(turns.size());
    // The middle of the word decides: a word from 4.8 to 5.4 s has its middle at 5.1 s and goes to
    // a turn starting at 5 s. Words outside all turns are still kept, by nearness.
    for (const auto& word : sortedWords(input)) assigned[turnFor(turns, (word.s + word.e) / 2)].push_back(word);

    std::vector<SegmentEvent> segments;
    for (std::size_t i = 0; i < turns.size(); ++i) {
        if (assigned[i].empty()) continue;
        SegmentEvent segment = segmentOf("system", std::move(assigned[i]));
        // The segment covers the whole turn and also any word reaching beyond it. Turns without
        // words give no segment.
        segment.start = std::min(segment.start, turns[i].start);
        segment.end = std::max(segment.end, turns[i].end);
        segment.diarLabel = turns[i].label;
        segments.push_back(std::move(segment));
    }
    return segments;
}

// Uses the same midpoint test as `turnFor`, so it counts the words that were placed by nearness
// alone.
int orphanWordCount(const std::vector<Word>& words, const std::vector<Turn>& turns) {
    int orphans = 0;
    for (const auto& word : words) {
        const double m = (word.s + word.e) / 2;
        const bool held = std::any_of(turns.begin(), turns.end(), [m](const Turn& t) { return t.start <= m && m < t.end; });
        if (!held) ++orphans;
    }
    return orphans;
}

std::vector<SegmentEvent> merge(const std::vector<SegmentEvent>& first, const std::vector<SegmentEvent>& second) {
    std::vector<SegmentEvent> all = first;
    all.insert(all.end(), second.begin(), second.end());
    // The stable sort keeps segments of `first` ahead of those of `second` when they start
    // together.
    std::stable_sort(all.begin(), all.end(), [](const SegmentEvent& a, const SegmentEvent& b) { return a.start < b.start; });

    std::vector<SegmentEvent> output;
    std::vector<Word> pending;
    const auto flushMic = [&] {
        if (pending.empty()) return;
        for (auto& piece : splitLongGroup(pending, mergedMicMaximumSeconds)) output.push_back(segmentOf("mic", std::move(piece)));
        pending.clear();
    };
    for (auto& segment : all) {
        if (segment.track == "mic") {
            // Only the words are kept, so earlier microphone segment borders vanish and
            // neighbouring segments can join, up to the merged limit.
            pending.insert(pending.end(), segment.words.begin(), segment.words.end());
            continue;
        }
        flushMic();
        output.push_back(std::move(segment));
    }
    // Microphone words after the last system segment would be lost without this final flush.
    flushMic();
    return output;
}

std::vector<std::vector<Word>> splitLongGroup(const std::vector<Word>& group, double maximumDuration) {
    // An explicit stack instead of recursion: a group without pauses splits one word at a
    // time, so the depth could reach the word count.
    std::vector<std::vector<Word>> pieces;
    std::vector<std::pair<std::size_t, std::size_t>> stack{{0, group.size()}};
    while (!stack.empty()) {
        const auto [begin, end] = stack.back();
        stack.pop_back();
        // A single word longer than the limit stays whole. An empty group would come back as one
        // empty piece, which `segmentOf` cannot take, so callers here pass only groups with words.
        if (end - begin <= 1 || group[end - 1].e - group[begin].s <= maximumDuration) {
            pieces.emplace_back(group.begin() + static_cast<std::ptrdiff_t>(begin), group.begin() + static_cast<std::ptrdiff_t>(end));
            continue;
        }
        const std::size_t at = splitIndex(group, begin, end);
        stack.emplace_back(at, end); // the right half comes out after everything of the left
        stack.emplace_back(begin, at);
    }
    return pieces;
}

} // namespace Merger

std::map<std::string, std::string> firstAppearanceLabels(const std::vector<Turn>& turns) {
    std::map<std::string, std::string> names;
    for (const auto& turn : inFirstAppearanceOrder(turns)) {
        // The size is read before the insertion, so numbering starts at 1: with B first heard at 0
        // s and A at 3 s, B becomes SPEAKER_1 and A SPEAKER_2.
        if (!names.count(turn.label)) names.emplace(turn.label, "SPEAKER_" + std::to_string(names.size() + 1));
    }
    return names;
}

// Sorting happens on the old labels, before renaming, which gives the same order the names were
// assigned in. The lookup cannot fail because both steps see the same turns.
std::vector<Turn> relabelByFirstAppearance(const std::vector<Turn>& turns) {
    const auto names = firstAppearanceLabels(turns);
    std::vector<Turn> renamed = inFirstAppearanceOrder(turns);
    for (auto& turn : renamed) turn.label = names.at(turn.label);
    return renamed;
}

} // namespace tolvek::engine
