/*
 * Turns per-chunk speech probabilities into speech positions along two separate paths. The batch
 * path walks all chunks once, collects unpadded ranges, then pads them and clamps them to the
 * audio. The streaming path decides one chunk per call and keeps its memory in the caller's
 * VadStreamState, so chunks must arrive in order with the same state. Both use two thresholds, but
 * minimum speech length and forced splits exist in the batch path alone.
 */
#include "speech/VAD/VadSegmentation.h"

#include "speech/VAD/VadResult.h"

#include <algorithm>
#include <cmath>

namespace kelvane::VadSegmentation {

namespace {

// One chunk lasts 0.256 s at 16 kHz, which is the step in which the batch path sees speech start
// and stop.
constexpr std::int64_t chunkSize = 4096;
constexpr int sampleRate = 16000;

// A silence inside speech, remembered as a possible split point.
struct CandidateSilence {
    std::int64_t start = 0;    // where the silence began
    std::int64_t duration = 0; // samples from its start to the chunk where speech resumed
    float minProbability = 1.0f;
};

// The split point of a forced split: the longest preferred silence (probability at or
// below the split threshold), else the longest or the latest silence; earliest among equals.
std::optional<CandidateSilence> chooseSplit(const std::vector<CandidateSilence>& candidates, const VadSegmentationConfig& config) {
    const auto longest = [&](bool preferredOnly) -> std::optional<CandidateSilence> {
        std::optional<CandidateSilence> best;
        for (const CandidateSilence& candidate : candidates) {
            // Negated so that a NaN lowest probability fails the test and the silence is not
            // preferred.
            if (preferredOnly && !(candidate.minProbability <= config.silenceThresholdForSplit())) continue;
            if (!best || candidate.duration > best->duration) best = candidate;
        }
        return best;
    };
    if (auto preferred = longest(true)) return preferred;
    if (config.useMaxPossibleSilenceAtMaxSpeech()) return longest(false);
    if (candidates.empty()) return std::nullopt;
    return candidates.back();
}

// Each pass moves the end of range k and the start of range k + 1 together, so every gap is
// measured before either side is padded. With padding 1600, a gap of 4096 gives 1600 to each side,
// while a gap of 2000 gives 1000 to each and the ranges meet without overlapping.
void pad(std::vector<SampleRange>& ranges, std::int64_t padding, std::int64_t length) {
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        auto& [start, end] = ranges[k];
        if (k == 0) start = std::max<std::int64_t>(start - padding, 0);
        if (k + 1 < ranges.size()) {
            std::int64_t& next = ranges[k + 1].first;
            const std::int64_t gap = next - end;
            const std::int64_t shift = gap < 2 * padding ? gap / 2 : padding;
            end = std::min(end + shift, length);
            next = std::max<std::int64_t>(next - shift, 0);
        } else {
            end = std::min(end + padding, length);
        }
    }
}

} // namespace

std::int64_t samplesOf(double seconds) {
    // Held within ±2^62 so that the sums and doublings below cannot overflow, whatever
    // durations a configuration holds.
    constexpr std::int64_t limit = std::int64_t{1} << 62;
    return std::clamp<std::int64_t>(VadSegment::truncatedSamples(seconds, sampleRate), -limit, limit);
}

// Inverse of effectiveNegativeThreshold: a negative threshold of 0.5 with offset 0.15 gives an
// onset of 0.65. The cap at 1 keeps the onset reachable for a probability of 1.
float onsetThreshold(const VadSegmentationConfig& config, float defaultThreshold) {
    if (const auto negative = config.negativeThreshold()) return std::min(*negative + config.negativeThresholdOffset(), 1.0f);
    return defaultThreshold;
}

std::vector<SampleRange> detectSpeechSampleRanges(std::span<const float> probabilities, std::int64_t audioLengthSamples,
                                                  float threshold, const VadSegmentationConfig& config) {
    std::vector<SampleRange> ranges;
    if (probabilities.empty()) return ranges;
    const std::int64_t minSpeech = samplesOf(config.minSpeechDuration());
    const std::int64_t padding = samplesOf(config.speechPadding());
    const std::int64_t minSilence = samplesOf(config.minSilenceDuration());
    const std::int64_t minSplitSilence = samplesOf(config.minSilenceAtMaxSpeech());
    std::optional<std::int64_t> maxSpeech;
    if (!std::isinf(config.maxSpeechDuration())) {
        // Reserves one chunk of overshoot and the padding of both sides, so a padded range stays
        // within the limit. The defaults give 224000 - 4096 - 3200 = 216704, first exceeded 53
        // chunks (217088 samples) after the start. A limit too small for the reserve becomes 0,
        // which forces a split at the chunk after the start.
        maxSpeech = std::max<std::int64_t>(samplesOf(config.maxSpeechDuration()) - chunkSize - 2 * padding, 0);
    }
    const float negative = config.effectiveNegativeThreshold(threshold);
    const std::int64_t length = audioLengthSamples;

    bool inSpeech = false;
    std::int64_t speechStart = 0;
    // The silence running inside speech: where it began and its lowest probability.
    bool inSilence = false;
    std::int64_t silenceStart = 0;
    float lowest = 1.0f;
    std::vector<CandidateSilence> candidates;
    const auto forgetSilences = [&] {
        candidates.clear();
        inSilence = false;
    };
    const auto appendRange = [&](std::int64_t end) {
        // The minimum applies to the run before padding, so padding cannot rescue a short one.
        if (speechStart < end && end - speechStart >= minSpeech) ranges.emplace_back(speechStart, std::min(end, length));
    };

    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        const float p = probabilities[i];
        const std::int64_t pos = static_cast<std::int64_t>(i) * chunkSize;
        if (p >= threshold) {
            // A silence becomes a candidate when speech resumes, so one still running cannot be
            // chosen. The default 0.098 s is 1568 samples, which even a one-chunk silence exceeds.
            if (inSilence && pos - silenceStart > minSplitSilence) candidates.push_back({silenceStart, pos - silenceStart, lowest});
            inSilence = false;
            if (!inSpeech) {
                inSpeech = true;
                speechStart = pos;
                continue;
            }
        }
        if (!inSpeech) continue;

        if (maxSpeech && pos - speechStart > *maxSpeech) {
            const std::optional<CandidateSilence> split = chooseSplit(candidates, config);
            // With a split, the range ends where that silence began; without one, it ends before
            // the current chunk and a later chunk must start the next run.
            appendRange(split ? split->start : pos);
            forgetSilences();
            if (!split) {
                inSpeech = false;
                continue;
            }
            const std::int64_t nextStart = split->start + split->duration;
            // Holds when the chosen silence was recorded at this very chunk; the run closes and a
            // later chunk reaching the threshold opens the next.
            if (nextStart >= pos) {
                inSpeech = false;
                continue;
            }
            // The run goes on from where speech resumed, leaving the silence out of both ranges: a
            // split at 81920 lasting 8192 restarts at 90112.
            speechStart = nextStart;
        }

        // Between the two thresholds a chunk neither starts nor interrupts a silence.
        if (p >= negative) continue;

        if (!inSilence) {
            inSilence = true;
            silenceStart = pos;
            lowest = p;
        }
        lowest = std::min(lowest, p);
        // The default 0.75 s is 12000 samples, reached at the fourth chunk of a silence (12288).
        // The range still ends where the silence began.
        if (pos - silenceStart >= minSilence) {
            appendRange(silenceStart);
            forgetSilences();
            inSpeech = false;
        }
    }
    // A silence still running at the end belongs to the last range.
    if (inSpeech) appendRange(length);

    pad(ranges, padding, length);
    std::vector<SampleRange> clamped;
    for (const auto& [start, end] : ranges) {
        // The inner max calls keep each lower bound at or below its upper one, which std::clamp
        // requires, even for a negative length.
        const std::int64_t s = std::clamp<std::int64_t>(start, 0, std::max<std::int64_t>(length, 0));
        const std::int64_t e = std::clamp<std::int64_t>(end, s, std::max<std::int64_t>(length, s));
        if (s < e) clamped.emplace_back(s, e);
    }
    return clamped;
}

std::optional<VadStreamEvent> streamingStep(VadStreamState& state, float probability, std::int64_t count,
                                            const VadSegmentationConfig& config, float defaultThreshold, bool returnSeconds,
                                            int timeResolution) {
    const std::int64_t padding = samplesOf(config.speechPadding());
    const std::int64_t minSilence = samplesOf(config.minSilenceDuration());
    const float onset = onsetThreshold(config, defaultThreshold);
    const float negative = config.effectiveNegativeThreshold(onset);
    const std::int64_t processed = state.processedSamples + count;
    state.processedSamples = processed;

    std::optional<VadStreamEvent> event;
    if (probability >= onset) {
        if (!state.triggered) {
            // processed already includes this chunk, so subtracting count gives its start; padding
            // in the first chunk would go below 0, hence the clamp.
            event = VadStreamEvent{VadStreamEvent::Kind::speechStart, std::max<std::int64_t>(processed - padding - count, 0), {}};
            state.triggered = true;
        }
        // A chunk between the two thresholds does not reset this, so the silence keeps ageing, but
        // the end event waits for a chunk below the negative threshold.
        state.tempEndSample.reset();
    } else if (probability < negative && state.triggered) {
        if (!state.tempEndSample) state.tempEndSample = processed;
        if (processed - *state.tempEndSample >= minSilence) {
            // Subtracting count turns the end of the first silent chunk into its start when chunks
            // are equally long: 45056 + 1600 - 4096 = 42560, which is 40960 plus padding.
            event =
                VadStreamEvent{VadStreamEvent::Kind::speechEnd, std::max<std::int64_t>(*state.tempEndSample + padding - count, 0), {}};
            state.triggered = false;
            state.tempEndSample.reset();
        }
    }
    if (event && returnSeconds) {
        const double scale = std::pow(10.0, timeResolution);
        // Rounds to timeResolution decimals: sample 42560 is 2.66 s, or 2.7 at one decimal.
        // sampleIndex stays exact.
        event->time = std::round(static_cast<double>(event->sampleIndex) / sampleRate * scale) / scale;
    }
    return event;
}

} // namespace kelvane::VadSegmentation
