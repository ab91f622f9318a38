/*
 * Scores a hypothesis by laying it and the reference on one frame grid. Labels are numbered first,
 * then both sides become activity grids, co-active frames are counted for each pair of labels, and
 * an assignment pairs the speakers one to one. Errors are then counted frame by frame under that
 * pairing and converted to seconds. The pairing uses all frames, while the error counts leave out
 * those within the collar.
 */
#include "speech/Diarizer/DiarizationDER.h"

#include "speech/Diarizer/HungarianAssignment.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace kelvane {

namespace {

// Labels numbered in order of first appearance; every segment registers its label.
struct LabelIndex {
    // The two members are inverses: index gives a label's position in labels, and the grids use
    // that position as their column.
    std::vector<std::string> labels;
    std::unordered_map<std::string, size_t> index;

    // The size is read before the push, so it is the position the new label will take; a repeat
    // changes nothing. Adding A, B, A returns 0, 1, 0.
    size_t add(const std::string& label) {
        auto [it, inserted] = index.emplace(label, labels.size());
        if (inserted) labels.push_back(label);
        return it->second;
    }
};

// Frame boundary of a time: the nearest frame, a half rounding down.
int64_t boundaryFrame(double seconds, double frameStep) { return static_cast<int64_t>(std::ceil(seconds / frameStep - 0.5)); }

// Frame-major activity grid [numFrames × labels].
std::vector<char> activityGrid(const std::vector<DERSpeakerSegment>& segments, LabelIndex& labels, int64_t numFrames,
                               double frameStep) {
    const size_t width = labels.labels.size();
    std::vector<char> grid(static_cast<size_t>(numFrames) * width, 0);
    for (const auto& segment : segments) {
        // Skips empty and reversed turns, and those with a NaN time. Their labels stay registered,
        // as columns that may hold no activity.
        if (!(segment.start < segment.end)) continue;
        // Throws for a label that was not registered, so compute() adds all the labels before it
        // builds a grid.
        const size_t label = labels.index.at(segment.speaker);
        // At a step of 0.5 s, a turn from 1.25 to 3.0 s starts at 2.5 frames, rounded down to 2,
        // and ends before frame 6, so frames 2 to 5 are set. Clamping to the grid keeps the writes
        // in bounds.
        const int64_t first = std::max<int64_t>(0, boundaryFrame(segment.start, frameStep));
        const int64_t last = std::min<int64_t>(numFrames, boundaryFrame(segment.end, frameStep));
        // Overlapping turns of one speaker set the same cells, so that speaker counts once per
        // frame.
        for (int64_t f = first; f < last; ++f) grid[static_cast<size_t>(f) * width + label] = 1;
    }
    return grid;
}

} // namespace

std::vector<bool> DiarizationDER::collarMask(const std::vector<DERSpeakerSegment>& ref, int64_t numFrames, double frameStep,
                                             double collar) {
    std::vector<bool> mask(static_cast<size_t>(std::max<int64_t>(0, numFrames)), true);
    if (!(collar > 0) || !(frameStep > 0)) return mask;
    const double half = collar / 2.0;
    for (const auto& segment : ref) {
        if (!(segment.start < segment.end)) continue;
        for (double t : {segment.start, segment.end}) {
            // Rounding outward drops frames the collar touches only in part. With a step and a
            // collar of 0.5 s, a boundary at 2.0 s spans 3.5 to 4.5 frames, and frames 3 and 4 go
            // unscored.
            const int64_t lo = std::max<int64_t>(0, static_cast<int64_t>(std::floor((t - half) / frameStep)));
            const int64_t hi = std::min<int64_t>(numFrames, static_cast<int64_t>(std::ceil((t + half) / frameStep)));
            for (int64_t f = lo; f < hi; ++f) mask[static_cast<size_t>(f)] = false;
        }
    }
    return mask;
}

DERResult DiarizationDER::compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                                  double frameStep, double collar) {
    DERResult result;
    if (!(frameStep > 0) || !std::isfinite(frameStep)) return result;

    LabelIndex refLabels, hypLabels;
    double maxEnd = 0.0;
    for (const auto& s : ref) {
        refLabels.add(s.speaker);
        maxEnd = std::max(maxEnd, s.end);
    }
    for (const auto& s : hyp) {
        hypLabels.add(s.speaker);
        maxEnd = std::max(maxEnd, s.end);
    }
    // The extra frame leaves room past the last end: 3.0 s at a step of 0.5 s gives 7 frames, of
    // which the last stays inactive.
    const int64_t numFrames = static_cast<int64_t>(std::ceil(maxEnd / frameStep)) + 1;
    const size_t numRef = refLabels.labels.size();
    const size_t numHyp = hypLabels.labels.size();
    if (numFrames < 1 || (numRef == 0 && numHyp == 0)) return result;

    const auto refGrid = activityGrid(ref, refLabels, numFrames, frameStep);
    const auto hypGrid = activityGrid(hyp, hypLabels, numFrames, frameStep);
    auto refActive = [&](int64_t f, size_t r) { return refGrid[static_cast<size_t>(f) * numRef + r] != 0; };
    auto hypActive = [&](int64_t f, size_t h) { return hypGrid[static_cast<size_t>(f) * numHyp + h] != 0; };

    // Co-active frames of every pair, collar or not.
    std::vector<int64_t> overlap(numHyp * numRef, 0);
    for (int64_t f = 0; f < numFrames; ++f)
        for (size_t h = 0; h < numHyp; ++h)
            if (hypActive(f, h))
                for (size_t r = 0; r < numRef; ++r)
                    if (refActive(f, r)) ++overlap[h * numRef + r];

    // Maximum total overlap as a minimum-cost assignment; padding rows and columns cost
    // the most, and a pair that never overlaps is no mapping at all.
    std::vector<int64_t> mapped(numHyp, -1);
    const size_t n = std::max(numHyp, numRef);
    if (n > 0) {
        const int64_t maxOverlap = overlap.empty() ? 0 : *std::max_element(overlap.begin(), overlap.end());
        // The matrix must be square for the solver, so three hypothesis and two reference speakers
        // make a 3 by 3 one with a padding column.
        std::vector<int64_t> cost(n * n, maxOverlap);
        // Subtracting from the maximum turns the largest overlap into the lowest cost. With
        // overlaps {30, 5} and {28, 0}, the straight pairing costs 0 + 30 and the crossed one 25 +
        // 2, so the crossed one wins with 33 shared frames against 30.
        for (size_t h = 0; h < numHyp; ++h)
            for (size_t r = 0; r < numRef; ++r) cost[h * n + r] = maxOverlap - overlap[h * numRef + r];
        const auto assignment = HungarianAssignment::solve(cost, static_cast<int64_t>(n));
        for (size_t h = 0; h < numHyp; ++h) {
            const int64_t r = assignment[h];
            if (r >= 0 && static_cast<size_t>(r) < numRef && overlap[h * numRef + static_cast<size_t>(r)] > 0) mapped[h] = r;
        }
    }

    const auto scored = collarMask(ref, numFrames, frameStep, std::max(0.0, collar));
    int64_t miss = 0, falseAlarm = 0, confusion = 0, totalRef = 0;
    for (int64_t f = 0; f < numFrames; ++f) {
        if (!scored[static_cast<size_t>(f)]) continue;
        int64_t nRef = 0, nHyp = 0, nCorrect = 0;
        for (size_t r = 0; r < numRef; ++r) nRef += refActive(f, r);
        for (size_t h = 0; h < numHyp; ++h) {
            if (!hypActive(f, h)) continue;
            ++nHyp;
            if (mapped[h] >= 0 && refActive(f, static_cast<size_t>(mapped[h]))) ++nCorrect;
        }
        // Two reference speakers against one correct hypothesis speaker add one miss; one against
        // one wrong speaker adds one confusion. The mapping is one to one, so nCorrect cannot
        // exceed the smaller count and confusion never goes negative.
        miss += std::max<int64_t>(0, nRef - nHyp);
        falseAlarm += std::max<int64_t>(0, nHyp - nRef);
        confusion += std::min(nRef, nHyp) - nCorrect;
        // Counts speaker frames, not clock time: two people talking at once add 2 for the frame.
        totalRef += nRef;
    }

    result.miss = static_cast<double>(miss) * frameStep;
    result.falseAlarm = static_cast<double>(falseAlarm) * frameStep;
    result.confusion = static_cast<double>(confusion) * frameStep;
    result.totalRefSpeech = static_cast<double>(totalRef) * frameStep;
    // Without scored reference speech the rate stays 0, though falseAlarm may still hold seconds.
    // With much false alarm it can exceed 1.
    if (result.totalRefSpeech > 0) result.der = (result.confusion + result.falseAlarm + result.miss) / result.totalRefSpeech;
    // Hypothesis speakers left without a partner are absent from the mapping.
    for (size_t h = 0; h < numHyp; ++h)
        if (mapped[h] >= 0) result.mapping[hypLabels.labels[h]] = refLabels.labels[static_cast<size_t>(mapped[h])];
    return result;
}

} // namespace kelvane
