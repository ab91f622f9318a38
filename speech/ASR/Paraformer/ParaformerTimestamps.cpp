/*
 * Gives tokens their time spans from two sources: the predictor weights say roughly when tokens
 * fire, and the loudness of the samples says where speech is. align turns the weights into fire
 * times, builds a smoothed envelope with a voicing threshold, then walks through the tokens in
 * order, moving each to a voiced run near its fire time if there is one. The end of one token is
 * where the search for the next begins, so the loop depends on token order. Subword pieces are
 * joined last, when their times are known.
 */
#include "speech/ASR/Paraformer/ParaformerTimestamps.h"

#include "speech/ASR/Paraformer/ParaformerConfig.h"
#include "speech/ASR/Shared/PieceText.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace kelvane {

namespace {

// Three steps of 0.02 s cover one encoder frame of 0.06 s, so fire index 50 stands for 1.0 s.
constexpr int stepsPerFrame = 3;
constexpr double stepSeconds = 0.02;
// Just under 1, so that rounding in the float sum does not lose a fire that should land exactly on
// 1.
constexpr float fireThreshold = 0.9999f;
constexpr float minimumAlphaSum = 1e-6f;
constexpr double envelopeHopSeconds = 0.01;
constexpr int smoothingWindow = 3;
// The quiet level times 2.5 separates speech from background: with a tenth percentile of 0.002,
// frames above 0.005 count as voiced. The floor takes over when the quiet level is near zero.
constexpr float voicingQuantile = 0.1f;
constexpr float voicingFactor = 2.5f;
constexpr float voicingFloor = 1e-4f;
constexpr double fallbackDuration = 0.6;
constexpr double lastTokenMinimum = 0.4;
constexpr double searchSpan = 1.5;
constexpr double searchSlack = 0.15;
constexpr std::int64_t shortestRun = 3;
constexpr double shortestPlacement = 0.1;

const std::string continuation = "@@";

struct TimedToken {
    std::string text;
    double start;
    double end;
};

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string withoutLeadingMark(const std::string& text) { return text.starts_with(wordMark) ? text.substr(wordMark.size()) : text; }

// The voiced run of frames k0 ... last (each above the threshold, at least three long)
// whose middle lies nearest the centre frame; the earlier on equal distance.
bool nearestVoicedRun(const std::vector<float>& smoothed, float threshold, std::int64_t k0, std::int64_t last, std::int64_t centre,
                      std::int64_t& runStart, std::int64_t& runEnd) {
    bool found = false;
    std::int64_t bestDistance = 0;
    std::int64_t k = k0;
    while (k <= last) {
        // The negated comparison makes a NaN frame count as unvoiced.
        if (!(smoothed[static_cast<std::size_t>(k)] > threshold)) {
            ++k;
            continue;
        }
        const std::int64_t first = k;
        while (k + 1 <= last && smoothed[static_cast<std::size_t>(k + 1)] > threshold) ++k;
        const std::int64_t end = k++;
        if (end - first + 1 < shortestRun) continue;
        // Twice the offset between the run's middle and the centre, which avoids halves: a run
        // from 10 to 13 with centre 12 gives 1, half a frame.
        const std::int64_t distance = std::llabs(first + end - 2 * centre);
        if (!found || distance < bestDistance) {
            found = true;
            bestDistance = distance;
            runStart = first;
            runEnd = end;
        }
    }
    return found;
}

std::vector<TimestampedSegment> mergePieces(const std::vector<TimedToken>& tokens) {
    std::vector<TimestampedSegment> segments;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        std::string text = tokens[i].text;
        const double start = tokens[i].start;
        double end = tokens[i].end;
        // A trailing mark joins the next piece: "ab@@" and "cd" become "abcd", from the first
        // start to the second end. The loop goes on while the joined text still ends in a mark;
        // after the last token the mark is just removed, so it terminates.
        while (endsWith(text, continuation)) {
            text.resize(text.size() - continuation.size());
            if (i + 1 < tokens.size()) {
                ++i;
                text += withoutLeadingMark(tokens[i].text);
                end = tokens[i].end;
            }
        }
        text = withoutLeadingMark(text);
        if (!text.empty()) segments.push_back({std::max(start, 0.0), end, std::move(text)});
    }
    return segments;
}

} // namespace

std::vector<int> ParaformerTimestamps::cifWoHiddenFireIndices(const std::vector<float>& values, float threshold) {
    std::vector<int> fires;
    float sum = 0.0f;
    for (std::size_t i = 0; i < values.size(); ++i) {
        sum += values[i];
        if (sum >= threshold) {
            fires.push_back(static_cast<int>(i));
            // Taking off 1 instead of clearing keeps the overshoot: 1.2 leaves 0.2 for the next
            // token. One step fires at most once, however large its weight.
            sum -= 1.0f;
        }
    }
    return fires;
}

std::vector<float> ParaformerTimestamps::energyEnvelope(const std::vector<float>& audio, double sampleRate, double hopSec) {
    // This makes 160 samples per frame at 16 kHz, and at least 1 because the hop is a divisor. A
    // partial last frame is dropped: 1000 samples give 6 frames.
    const std::size_t hop = static_cast<std::size_t>(std::max<double>(1.0, std::trunc(sampleRate * hopSec)));
    if (hop >= audio.size()) return {};
    std::vector<float> envelope(audio.size() / hop);
    for (std::size_t b = 0; b < envelope.size(); ++b) {
        double sum = 0.0;
        for (std::size_t k = b * hop; k < (b + 1) * hop; ++k) sum += static_cast<double>(audio[k]) * audio[k];
        envelope[b] = static_cast<float>(std::sqrt(sum / static_cast<double>(hop)));
    }
    return envelope;
}

std::vector<float> ParaformerTimestamps::smooth(const std::vector<float>& values, int window) {
    if (window < 2 || static_cast<std::size_t>(window) >= values.size()) return values;
    const std::int64_t half = window / 2;
    const std::int64_t count = static_cast<std::int64_t>(values.size());
    std::vector<float> out(values.size());
    for (std::int64_t i = 0; i < count; ++i) {
        // The window is cut at the ends and the divisor follows, so with window 3 the first value
        // is the mean of two.
        const std::int64_t lo = std::max<std::int64_t>(i - half, 0);
        const std::int64_t hi = std::min<std::int64_t>(i + half, count - 1);
        float sum = 0.0f;
        for (std::int64_t k = lo; k <= hi; ++k) sum += values[static_cast<std::size_t>(k)];
        out[static_cast<std::size_t>(i)] = sum / static_cast<float>(hi - lo + 1);
    }
    return out;
}

float ParaformerTimestamps::percentile(std::vector<float> values, float q) {
    if (values.empty()) return 0.0f;
    std::sort(values.begin(), values.end());
    const std::int64_t last = static_cast<std::int64_t>(values.size()) - 1;
    // The rank is cut down, not interpolated: q 0.5 of four values gives 1.5 and picks index 1,
    // the lower middle one.
    const float position = q * static_cast<float>(last);
    std::int64_t index = 0; // also for a NaN position
    if (position > 0.0f) index = position >= static_cast<float>(last) ? last : static_cast<std::int64_t>(position);
    return values[static_cast<std::size_t>(index)];
}

std::vector<TimestampedSegment> ParaformerTimestamps::align(const std::vector<std::string>& tokens, const std::vector<float>& alphas,
                                                            const std::vector<float>& audio) {
    if (tokens.empty()) return {};

    // Where the tokens fire, on steps of a third of an encoder frame; when the count does
    // not match the tokens (plus the tail), the weights are rescaled to make it match.
    std::vector<float> steps;
    steps.reserve(alphas.size() * stepsPerFrame + 1);
    for (const float a : alphas) steps.insert(steps.end(), stepsPerFrame, a);
    steps.push_back(ParaformerConfig::cifTailThreshold);
    std::vector<int> fires = cifWoHiddenFireIndices(steps, fireThreshold);
    const std::size_t expected = tokens.size() + 1;
    if (fires.size() != expected) {
        float sum = 0.0f;
        for (const float s : steps) sum += s;
        // With two tokens and weights summing to 2, the steps total 6.45 against 3 fires wanted;
        // the factor of about 0.465 brings the total to 3. The lower bound on the sum prevents a
        // division by zero.
        const float scale = static_cast<float>(expected) / std::max(sum, minimumAlphaSum);
        for (float& s : steps) s *= scale;
        fires = cifWoHiddenFireIndices(steps, fireThreshold);
    }
    if (fires.size() < 2) return {};
    std::vector<double> fireTimes(fires.size());
    for (std::size_t i = 0; i < fires.size(); ++i) fireTimes[i] = fires[i] * stepSeconds;

    const std::vector<float> smoothed =
        smooth(energyEnvelope(audio, ParaformerConfig::sampleRate, envelopeHopSeconds), smoothingWindow);
    const float threshold =
        smoothed.empty() ? voicingFloor : std::max(voicingFactor * percentile(smoothed, voicingQuantile), voicingFloor);

    // Token i lasts from fire i to fire i + 1, hence one fire more than tokens. The count after
    // rescaling is not compared again, so the smaller number decides.
    const std::size_t segmentCount = std::min(fireTimes.size() - 1, tokens.size());
    std::vector<float> gaps;
    for (std::size_t i = 0; i + 1 < segmentCount; ++i) gaps.push_back(static_cast<float>(fireTimes[i + 1] - fireTimes[i]));
    // Used for the last token's span: a median gap of 0.2 s gives 0.4 s. A single token has no gap
    // to measure and takes 0.6 s.
    const double typical = segmentCount < 2 ? fallbackDuration : 2.0 * static_cast<double>(percentile(gaps, 0.5f));
    const double duration = static_cast<double>(audio.size()) / ParaformerConfig::sampleRate;

    std::vector<TimedToken> timed;
    timed.reserve(segmentCount);
    double previousEnd = 0.0;
    for (std::size_t i = 0; i < segmentCount; ++i) {
        const double fire = fireTimes[i];
        const double span =
            i + 1 == segmentCount ? std::min(duration - fire, std::max(typical, lastTokenMinimum)) : fireTimes[i + 1] - fire;
        // The window reaches past the next fire: a fire at 1.0 s with a span of 0.2 s is searched
        // up to 1.45 s.
        const double windowEnd = std::min(fire + searchSpan * span + searchSlack, duration);
        double start = 0.0;
        double end = 0.0;
        bool placed = false;
        if (!smoothed.empty() && previousEnd < windowEnd) {
            const std::int64_t frames = static_cast<std::int64_t>(smoothed.size());
            const std::int64_t k0 = std::max<std::int64_t>(static_cast<std::int64_t>(previousEnd / envelopeHopSeconds), 0);
            if (k0 < frames) {
                const std::int64_t last =
                    std::min(std::max(static_cast<std::int64_t>(windowEnd / envelopeHopSeconds), k0), frames - 1);
                const std::int64_t centre = static_cast<std::int64_t>(fire / envelopeHopSeconds);
                std::int64_t runStart = 0;
                std::int64_t runEnd = 0;
                if (nearestVoicedRun(smoothed, threshold, k0, last, centre, runStart, runEnd)) {
                    start = static_cast<double>(runStart) * envelopeHopSeconds;
                    end = static_cast<double>(runEnd) * envelopeHopSeconds;
                    placed = true;
                }
            }
        }
        if (!placed) {
            // Without a voiced run the token follows directly on the previous one for its span, or
            // 0.1 s if that is longer, cut at the end of the audio.
            start = previousEnd;
            end = std::min(previousEnd + (span > shortestPlacement ? span : shortestPlacement), duration);
        }
        timed.push_back({tokens[i], start, end});
        previousEnd = end;
    }
    return mergePieces(timed);
}

} // namespace kelvane
