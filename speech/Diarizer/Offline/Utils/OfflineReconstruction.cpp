/*
 * Turns the per-window activity of local speakers and their cluster numbers into a list of timed
 * speaker turns. `buildSegments` projects all windows onto one global frame grid, decides how many
 * and which clusters talk in each frame, optionally lets `applyZeroVoteReembed` revise frames
 * without votes, and sweeps the grid into turns. Those go through `mergeSegments` and then
 * `sanitize`, which may call `excludeOverlaps`; the order matters because merging can lift short
 * pieces over the minimum length. `buildSpeakerDatabase` stands apart and averages the embeddings
 * of a given turn list by speaker.
 */
#include "speech/Diarizer/Offline/Utils/OfflineReconstruction.h"

#include "platform/text/FloatText.h"
#include "speech/Diarizer/Offline/Utils/ZeroVoteReembedder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace kelvane {

namespace {

float clampUnit(float value) {
    // NaN has to be caught first, since `std::clamp` would hand it back unchanged.
    if (std::isnan(value)) return 0.0f;
    return std::clamp(value, 0.0f, 1.0f);
}

using tolvek::text::formatted;

// Stable, so turns with equal starts keep the order they came in and the result is repeatable.
void sortByStart(std::vector<TimedSpeakerSegment>& segments) {
    std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
        return a.startTimeSeconds < b.startTimeSeconds;
    });
}

// One open stretch of a cluster. `end` is the end of its last active frame, and `frameCount`
// starts at 1, so the mean score never divides by zero.
struct Accumulator {
    double start;
    double end;
    double scoreSum;
    int64_t frameCount;
};

} // namespace

// Returns an empty list when there are no windows, no frames or no usable frame duration. Missing
// offsets, weights or cluster rows for some windows are tolerated, each with its own fallback
// below.
std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(const SegmentationOutput& segmentation,
                                                                      const std::vector<std::vector<int64_t>>& hardClusters,
                                                                      const std::vector<std::vector<double>>& centroids,
                                                                      const SpanEmbedder& spanEmbedder) const {
    const double d = segmentation.frameDuration;
    const int64_t chunkCount = segmentation.numChunks;
    const int64_t frames = segmentation.numFrames;
    const int64_t localSpeakers = std::max<int64_t>(segmentation.numSpeakers, 0);
    // Written as `!(d > 0)` so that a NaN duration is refused too.
    if (chunkCount < 1 || frames < 1 || !(d > 0) || !std::isfinite(d)) return {};

    // Shapes: speakerWeights [chunkCount][frames][localSpeakers] (activity 0...1), hardClusters
    // [chunkCount][localSpeakers], centroids [C][embedding size]; d is seconds per frame. The
    // global grid spans the last window's end in T frames of d seconds; the [T × C] arrays
    // below are row-major by global frame.
    auto offset = [&](int64_t c) {
        // A window without a stored offset is placed as if windows followed each other without
        // overlap: with 10 s windows, window 3 starts at 30 s.
        return static_cast<size_t>(c) < segmentation.chunkOffsets.size()
                   ? segmentation.chunkOffsets[static_cast<size_t>(c)]
                   : static_cast<double>(c) * config.segmentation.windowDurationSeconds;
    };
    double timelineEnd = 0.0;
    for (int64_t c = 0; c < chunkCount; ++c) {
        const double end = offset(c) + static_cast<double>(frames) * d;
        if (std::isfinite(end)) timelineEnd = std::max(timelineEnd, end); // a broken offset adds no timeline
    }
    // Rounded up so that a partial last frame gets a slot: 3.01 s at 0.02 s per frame needs 151
    // frames. At least one frame is kept, which makes `T - 1` valid below.
    const auto T = static_cast<size_t>(std::max(1.0, std::ceil(timelineEnd / d)));
    // At least one cluster column exists even without centroids, so cluster 0 can still collect
    // votes and become a turn.
    const size_t C = std::max<size_t>(centroids.size(), 1);

    // Stage 1, projection: each window frame lands on its nearest global frame g. Per cluster,
    // the strongest of its local speakers adds its activity to activation [T × C] and one vote
    // to votes [T × C]; the frame's summed activity and one count go to activationSum [T] and
    // coverage [T].
    std::vector<double> activation(T * C, 0.0), votes(T * C, 0.0), activationSum(T, 0.0), coverage(T, 0.0);
    // Stands in for a window without a cluster row: its activity still counts towards how many
    // people talk, but it votes for nobody.
    const std::vector<int64_t> noClusters(static_cast<size_t>(localSpeakers), -1);
    const size_t windows = std::min<size_t>(static_cast<size_t>(chunkCount), segmentation.speakerWeights.size());
    std::vector<std::pair<size_t, double>> scores;
    for (size_t c = 0; c < windows; ++c) {
        const auto& matrix = segmentation.speakerWeights[c];
        if (matrix.empty()) continue;
        const double o = offset(static_cast<int64_t>(c));
        if (!std::isfinite(o)) continue;
        const auto& map = c < hardClusters.size() ? hardClusters[c] : noClusters;
        for (size_t f = 0; f < matrix.size(); ++f) {
            const auto& row = matrix[f];
            // An offset of 1.015 s with frame 3 at 0.02 s per frame is 1.075 s, position 53.75, so
            // it lands on global frame 54. The clamp puts positions outside the grid on its first
            // or last frame.
            const double position = std::round((o + static_cast<double>(f) * d) / d); // halves away from zero
            const size_t g = static_cast<size_t>(std::clamp(position, 0.0, static_cast<double>(T - 1)));
            scores.clear();
            for (size_t s = 0; s < row.size() && s < map.size(); ++s) {
                const int64_t k = map[s];
                // Negative numbers mark a local speaker without a cluster; these and numbers
                // beyond the columns would index outside the arrays.
                if (k < 0 || static_cast<size_t>(k) >= C) continue;
                // Two local speakers of one window may share a cluster. Taking the stronger one,
                // say 0.9 out of 0.4 and 0.9, keeps a window from voting twice for the same
                // cluster.
                auto it = std::find_if(scores.begin(), scores.end(), [&](const auto& p) { return p.first == size_t(k); });
                if (it == scores.end()) {
                    scores.emplace_back(static_cast<size_t>(k), std::max(0.0, static_cast<double>(row[s])));
                } else {
                    it->second = std::max(it->second, static_cast<double>(row[s]));
                }
            }
            // The sum includes local speakers without a cluster. That is how a frame can be
            // counted as speech and still have no votes, the case stage 5 handles.
            double rowSum = 0.0;
            for (float weight : row) rowSum += weight;
            activationSum[g] += rowSum;
            coverage[g] += 1.0;
            for (const auto& [k, score] : scores) {
                // A silent cluster casts no vote, so the average in stage 2 is taken only over
                // windows that heard it: 1.0 and 0.7 from two windows give 0.85, however many
                // others covered the frame.
                if (score > 0) {
                    activation[g * C + k] += score;
                    votes[g * C + k] += 1.0;
                }
            }
        }
    }

    // Stage 2, the mean activity per vote [T × C]: the quality score of the turns.
    std::vector<double> average(T * C, 0.0);
    for (size_t e = 0; e < T * C; ++e) average[e] = votes[e] != 0.0 ? activation[e] / votes[e] : 0.0;

    // Stage 3, how many talk per global frame [T]: the mean summed activity of the windows
    // covering it, rounded, at most min(localSpeakers, C).
    const auto maxCount = static_cast<double>(std::min<size_t>(static_cast<size_t>(localSpeakers), C));
    std::vector<int64_t> speakerCount(T, 0);
    std::map<int64_t, int64_t> countHistogram;
    for (size_t g = 0; g < T; ++g) {
        // Frames no window covers keep a count of 0 and stay silent; they are left out of the
        // histogram too.
        if (!(coverage[g] > 0)) continue;
        // Three windows with sums 1, 2 and 2 average 1.67 and give two speakers. In the default
        // rounding mode 0.5 becomes 0 and 1.5 becomes 2.
        const double estimate = std::nearbyint(activationSum[g] / coverage[g]); // halves to even
        speakerCount[g] = static_cast<int64_t>(std::clamp(std::isnan(estimate) ? 0.0 : estimate, 0.0, maxCount));
        ++countHistogram[speakerCount[g]];
    }
    if (!countHistogram.empty()) {
        std::string text;
        for (const auto& [count, frameCount] : countHistogram) {
            text += (text.empty() ? "" : ", ") + std::to_string(count) + ":" + std::to_string(frameCount);
        }
        logger.debug("Speaker-count histogram " + text);
    }

    // Stage 4, who talks per global frame [T][speakerCount]: largest activation first; equal
    // activations keep ascending cluster order, so a frame without votes takes cluster 0 first.
    std::vector<std::vector<int64_t>> perFrameClusters(T);
    std::vector<size_t> order(C);
    for (size_t g = 0; g < T; ++g) {
        const auto count = static_cast<size_t>(speakerCount[g]);
        if (count == 0) continue;
        std::iota(order.begin(), order.end(), 0);
        // Ranks by summed activity, not by the average: a cluster heard at 1.0 by three windows
        // (3.0) comes before one heard at 1.0 by a single window (1.0).
        const double* row = activation.data() + g * C;
        // `std::partial_sort` is not stable, so the index comparison is what makes ties come out
        // in ascending order.
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count), order.end(),
                          [&](size_t a, size_t b) { return row[a] > row[b] || (row[a] == row[b] && a < b); });
        perFrameClusters[g].assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count));
    }

    // Stage 5 (optional): frames counted as speech but claimed by no vote are re-embedded and
    // given to the nearest centroid.
    if (config.zeroVoteReembed.enabled && spanEmbedder && !centroids.empty()) {
        applyZeroVoteReembed(perFrameClusters, speakerCount, activation, C, d, centroids, spanEmbedder);
    }

    // Stage 6, the sweep: a cluster's run of consecutive frames becomes one turn, carrying its
    // centroid [embedding size] (zeros for a cluster without one).
    std::vector<std::vector<float>> clusterEmbeddings(C);
    for (size_t k = 0; k < C; ++k) {
        if (k < centroids.size()) {
            clusterEmbeddings[k].assign(centroids[k].begin(), centroids[k].end());
        } else if (!centroids.empty()) {
            clusterEmbeddings[k].assign(centroids.front().size(), 0.0f);
        }
    }
    std::vector<TimedSpeakerSegment> segments;
    auto emit = [&](size_t k, const Accumulator& acc, double end) {
        // The quality is the mean of the per-frame averages: 1.0, 0.8 and 0.6 give 0.8. Frames
        // without votes add 0 and so lower it.
        const float quality = clampUnit(static_cast<float>(acc.scoreSum / static_cast<double>(acc.frameCount)));
        // Labels count from 1, so cluster 0 becomes "S1"; the log line in `applyZeroVoteReembed`
        // uses the same numbering.
        segments.emplace_back("S" + std::to_string(k + 1), clusterEmbeddings[k], static_cast<float>(acc.start),
                              static_cast<float>(end), quality);
    };
    // Open stretches by cluster; segments closed in the same frame come out in ascending
    // cluster order.
    std::map<size_t, Accumulator> open;
    for (size_t g = 0; g < T; ++g) {
        const double t = static_cast<double>(g) * d;
        const auto& active = perFrameClusters[g];
        // Stretches missing from this frame are closed before the active ones are extended. A
        // cluster active in frames 10 to 12 at 0.02 s per frame is closed at frame 13 and runs
        // from 0.20 s to 0.26 s.
        for (auto it = open.begin(); it != open.end();) {
            if (std::find(active.begin(), active.end(), static_cast<int64_t>(it->first)) != active.end()) {
                ++it;
                continue;
            }
            if (it->second.start < t) emit(it->first, it->second, t);
            // `erase` returns the next entry, so the loop must not advance the iterator itself on
            // this path.
            it = open.erase(it);
        }
        for (int64_t cluster : active) {
            if (cluster < 0 || static_cast<size_t>(cluster) >= C) continue;
            const auto k = static_cast<size_t>(cluster);
            const double score = average[g * C + k];
            auto it = open.find(k);
            if (it != open.end()) {
                it->second.end = t + d;
                it->second.scoreSum += score;
                it->second.frameCount += 1;
            } else {
                open.emplace(k, Accumulator{t, t + d, score, 1});
            }
        }
    }
    // Stretches that reach the last frame have no later frame to close them, so they end at their
    // own stored end.
    for (const auto& [k, acc] : open) {
        if (acc.start < acc.end) emit(k, acc, acc.end);
    }

    // Stage 7: same-speaker turns closer than the gap merge; short turns go; overlaps are cut.
    const double gap = std::max(config.postProcessing.minGapDurationSeconds, config.segmentation.minDurationOff);
    return sanitize(mergeSegments(std::move(segments), gap));
}

// Compares each turn only with the one before it in start order, so a turn of another speaker in
// between keeps two turns of the same speaker apart, however short the pause.
std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                                      double gapThreshold) const {
    if (segments.empty()) return segments;
    sortByStart(segments);
    std::vector<TimedSpeakerSegment> merged;
    TimedSpeakerSegment current = segments.front();
    for (size_t i = 1; i < segments.size(); ++i) {
        const auto& s = segments[i];
        // Negative when the turns overlap, which also passes any threshold of zero or more.
        const double gap = static_cast<double>(s.startTimeSeconds) - static_cast<double>(current.endTimeSeconds);
        if (s.speakerId == current.speakerId && gap <= gapThreshold) {
            const float a = current.endTimeSeconds - current.startTimeSeconds;
            const float b = s.endTimeSeconds - s.startTimeSeconds;
            const float total = a + b;
            // Weighted by length: 2 s at 0.9 and 1 s at 0.6 give 0.8. Two turns of zero length
            // have no weights, so the plain mean is used.
            const float quality = total > 0 ? clampUnit((a * current.qualityScore + b * s.qualityScore) / total)
                                            : clampUnit((current.qualityScore + s.qualityScore) / 2.0f);
            // The first turn's embedding is kept. The later of the two ends is taken because the
            // second turn may lie wholly inside the first.
            current = TimedSpeakerSegment(current.speakerId, current.embedding, current.startTimeSeconds,
                                          std::max(current.endTimeSeconds, s.endTimeSeconds), quality);
        } else {
            merged.push_back(std::move(current));
            current = s;
        }
    }
    merged.push_back(std::move(current));
    return merged;
}

// Drops turns shorter than the stricter of two minimum lengths; one of exactly that length stays.
// The sort comes first because `excludeOverlaps` relies on start order.
std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(std::vector<TimedSpeakerSegment> segments) const {
    sortByStart(segments);
    const float minimum = std::max(static_cast<float>(config.embedding.minSegmentDurationSeconds),
                                   static_cast<float>(config.segmentation.minDurationOn));
    std::vector<TimedSpeakerSegment> kept;
    for (auto& segment : segments) {
        if (segment.endTimeSeconds - segment.startTimeSeconds >= minimum) kept.push_back(std::move(segment));
    }
    return config.postProcessing.exclusiveSegments ? excludeOverlaps(kept) : kept;
}

// Expects turns sorted by start. The earlier turn keeps the contested time: after 0 to 5 s, a turn
// from 3 to 8 s is cut to 5 to 8 s and its quality scaled by 3/5, so 0.8 becomes 0.48.
std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const {
    const auto minimum = static_cast<float>(config.embedding.minSegmentDurationSeconds);
    std::vector<TimedSpeakerSegment> output;
    for (const auto& s : segments) {
        const float start = output.empty() ? s.startTimeSeconds : std::max(s.startTimeSeconds, output.back().endTimeSeconds);
        // Drops a turn lying wholly within time already given out, even with a minimum of zero,
        // and one whose remainder is too short. A dropped turn does not move the boundary for
        // those after it.
        if (s.endTimeSeconds <= start || s.endTimeSeconds - start < minimum) continue;
        const float length = s.endTimeSeconds - s.startTimeSeconds;
        const float ratio = length > 0 ? (s.endTimeSeconds - start) / length : 1.0f;
        const float quality = std::max(std::min(ratio * s.qualityScore, 1.0f), 0.0f);
        output.emplace_back(s.speakerId, s.embedding, start, s.endTimeSeconds, quality);
    }
    return output;
}

// Gives each label the plain mean of its turns' embeddings, without weighting by duration. The
// first turn of a speaker fixes the vector size.
std::map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) {
    std::map<std::string, std::vector<float>> sums;
    std::map<std::string, int64_t> counts;
    for (const auto& segment : segments) {
        auto it = sums.find(segment.speakerId);
        if (it == sums.end()) {
            sums.emplace(segment.speakerId, segment.embedding);
            counts[segment.speakerId] = 1;
            continue;
        }
        // An embedding of another size is left out of both sum and count, so the mean stays that
        // of the vectors actually added.
        if (it->second.size() != segment.embedding.size()) continue;
        for (size_t d = 0; d < segment.embedding.size(); ++d) it->second[d] += segment.embedding[d];
        ++counts[segment.speakerId];
    }
    for (auto& [label, sum] : sums) {
        // Every label in `sums` was given a count of 1 when it was inserted, so the divisor is
        // never zero.
        const float scale = 1.0f / static_cast<float>(counts[label]);
        for (float& value : sum) value *= scale;
    }
    return sums;
}

// Changes only `perFrameClusters`; the counts and activations stay as they were. Centroids must
// not be empty, which the caller checks.
void OfflineReconstruction::applyZeroVoteReembed(std::vector<std::vector<int64_t>>& perFrameClusters,
                                                 const std::vector<int64_t>& speakerCountPerFrame,
                                                 const std::vector<double>& activationSums, size_t clusterCount, double frameDuration,
                                                 const std::vector<std::vector<double>>& centroids,
                                                 const SpanEmbedder& spanEmbedder) const {
    const auto runs = ZeroVoteReembedder::detectRuns(speakerCountPerFrame, activationSums, clusterCount, frameDuration,
                                                     config.zeroVoteReembed.minDurationSeconds);
    // Each run is a half-open range of global frames, `end` excluded: frames 100 to 150 at 0.02 s
    // cover 2.00 s to 3.00 s.
    for (const auto& [first, end] : runs) {
        const double start = static_cast<double>(first) * frameDuration;
        const double stop = static_cast<double>(end) * frameDuration;
        const std::string span = "Zero-vote re-embed [" + formatted("%.2f", start) + "s\u2013" + formatted("%.2f", stop) + "s]: ";
        std::optional<ZeroVoteReembedder::Assignment> assigned;
        // Either step may give nothing, the embedder or the comparison with the centroids; both
        // cases end in the warning below, with the clusters from stage 4 left in place.
        if (auto embedding = spanEmbedder(start, stop)) {
            assigned = ZeroVoteReembedder::assignment(std::vector<double>(embedding->begin(), embedding->end()), centroids);
        }
        if (!assigned) {
            logger.warning(span + "embedding failed; keeping tie-break assignment");
            continue;
        }
        for (int64_t frame = first; frame < end && static_cast<size_t>(frame) < perFrameClusters.size(); ++frame) {
            // Replaces the frame's whole list, so a frame counted with two speakers has just the
            // one assigned cluster afterwards.
            perFrameClusters[static_cast<size_t>(frame)] = {assigned->clusterIndex};
        }
        std::string cosines;
        for (double similarity : assigned->similarities) {
            cosines += (cosines.empty() ? "" : ", ") + formatted("%.3f", similarity);
        }
        logger.info(span + "assigned S" + std::to_string(assigned->clusterIndex + 1) + " (cosines [" + cosines + "])");
    }
}

} // namespace kelvane
