/*
 * Computes how loud each track plays over the timeline, as gain points joined by straight lines.
 * build() clamps the range, collects the times where the curve can bend and works out a gain at
 * each; gain() later interpolates between them. Passing the previous mix lets a new one start from
 * the old level, so a change of mute or windows glides instead of jumping.
 */
#include "engine/Playback/PlaybackMix.h"

#include <algorithm>

namespace tolvek::engine {

namespace {

constexpr double fadeSeconds = 0.005;      // real time, at every rate
constexpr double previewCutSeconds = 0.03; // real time before a preview's end
constexpr double gateEdgeSeconds = 0.03;   // track time

// A window shorter than 0.06 s gets ramps of half its length, which meet in the middle: 0.04 s
// long gives 0.02 s each way.
double gateRamp(const PlaybackWindow& w) { return std::min(0.5 * (w.end - w.start), gateEdgeSeconds); }

} // namespace

float PlaybackEnvelope::gain(double t) const {
    if (points.empty()) return 0.0f;
    if (t <= points.front().s) return points.front().gain;
    for (std::size_t i = 1; i < points.size(); ++i) {
        // The strict comparison makes the later of two points at the same time win at that time,
        // and keeps the divisor above zero. Points must be in time order.
        if (t < points[i].s) {
            const Point& a = points[i - 1];
            const Point& b = points[i];
            const auto fraction = static_cast<float>((t - a.s) / (b.s - a.s));
            return a.gain + (b.gain - a.gain) * fraction;
        }
    }
    return points.back().gain;
}

std::vector<PlaybackWindow> PlaybackMix::merged(std::vector<PlaybackWindow> windows) {
    std::stable_sort(windows.begin(), windows.end(),
                     [](const PlaybackWindow& a, const PlaybackWindow& b) { return a.start < b.start; });
    std::vector<PlaybackWindow> out;
    for (const auto& w : windows) {
        // Touching windows join as well: [1, 2] and [2, 3] become [1, 3], without a dip to silence
        // at 2.
        if (!out.empty() && w.start <= out.back().end) {
            out.back().end = std::max(out.back().end, w.end);
        } else {
            out.push_back(w);
        }
    }
    return out;
}

float PlaybackMix::gateGain(double t, const std::optional<std::vector<PlaybackWindow>>& windows) {
    // No list means an open gate, while an empty list means silence throughout.
    if (!windows) return 1.0f;
    const auto& list = *windows;
    // Needs sorted, separate windows, as merged() returns them; then only the last one starting at
    // or before t can contain it. In [1, 2], t = 1.015 gives 0.015 / 0.03 = 0.5.
    auto after = std::upper_bound(list.begin(), list.end(), t, [](double value, const PlaybackWindow& w) { return value < w.start; });
    if (after == list.begin()) return 0.0f;
    const PlaybackWindow& w = *(after - 1);
    if (t > w.end) return 0.0f;
    const double ramp = gateRamp(w);
    const double gain = std::min((t - w.start) / ramp, (w.end - t) / ramp);
    return static_cast<float>(std::clamp(gain, 0.0, 1.0));
}

PlaybackMix PlaybackMix::build(const PlaybackComposition& composition, double from, double rate, const PlaybackMuted& muted,
                               const std::optional<std::vector<PlaybackWindow>>& windows, double end, const PlaybackMix* previous,
                               bool fadeIn, bool stopping, bool previewEnd) {
    const double duration = composition.duration;
    const double start = std::max(0.0, std::min(duration, from));
    const double stop = std::max(start, std::min(duration, end));
    // Real time is scaled to timeline time: from 10 to 20 at rate 2, the fade-in ends at 10.01 and
    // the fade-out starts at 19.99.
    const double fadeInEnd = std::min(stop, start + fadeSeconds * rate);
    const double fadeOutStart = std::max(start, stop - rate * (previewEnd ? previewCutSeconds : fadeSeconds));
    // A preview has no fade-out ramp; with the same numbers it cuts at 19.94.
    const double fadeOutEnd = previewEnd ? fadeOutStart : std::min(fadeOutStart + fadeSeconds * rate, stop);
    std::optional<std::vector<PlaybackWindow>> gate;
    if (windows) gate = merged(*windows);

    PlaybackMix mix;
    for (PlaybackTrack track : playbackTracks) {
        const bool gated = track == PlaybackTrack::mic && gate.has_value();
        auto target = [&](double t) -> float {
            if (isMuted(muted, track)) return 0.0f;
            return gated ? gateGain(t, gate) : 1.0f;
        };
        float startGain;
        if (fadeIn) startGain = 0.0f;
        else if (previous) startGain = previous->envelope(track).gain(start);
        else startGain = target(start);

        // Every possible bend needs a point, since gain() draws straight lines between them.
        std::vector<double> times{start, fadeInEnd, fadeOutStart, fadeOutEnd, stop, duration};
        if (gated) {
            for (const auto& w : *gate) {
                const double ramp = gateRamp(w);
                times.insert(times.end(), {w.start, w.start + ramp, w.end - ramp, w.end});
            }
        }
        std::erase_if(times, [&](double t) { return t < start || t > duration; });
        std::sort(times.begin(), times.end());
        times.erase(std::unique(times.begin(), times.end()), times.end());

        // False when the range is empty, which also guards the divisions by the fade's length
        // below.
        const bool fading = start < fadeInEnd;
        const float targetAtFadeInEnd = target(fadeInEnd);
        PlaybackEnvelope envelope;
        for (double t : times) {
            float g;
            if (fading && t <= fadeInEnd) {
                const auto fraction = static_cast<float>((t - start) / (fadeInEnd - start));
                // Aims at the level due when the fade ends, so the line stays straight even if a
                // gate edge falls inside it.
                g = startGain + (targetAtFadeInEnd - startGain) * fraction;
            } else {
                g = target(t);
            }
            float gain;
            if (stopping) {
                // Stopping falls from the starting level to zero over the fade-in span and stays
                // silent to the end.
                gain = fading && t < fadeInEnd ? startGain * static_cast<float>(1.0 - (t - start) / (fadeInEnd - start)) : 0.0f;
            } else if (t >= fadeOutEnd) {
                gain = 0.0f;
            } else if (t <= fadeOutStart) {
                gain = g;
            } else {
                gain = g * static_cast<float>((fadeOutEnd - t) / (fadeOutEnd - fadeOutStart));
            }
            envelope.points.push_back({t, gain});
        }
        // Puts a second point at the cut, ahead of the zero one, so the level holds until 19.94
        // and then drops. Without it the gain would slope down from the preceding point.
        if (previewEnd && !stopping && start < fadeOutStart) {
            auto at = std::find_if(envelope.points.begin(), envelope.points.end(),
                                   [&](const PlaybackEnvelope::Point& p) { return p.s == fadeOutStart; });
            if (at != envelope.points.end()) envelope.points.insert(at, {fadeOutStart, target(fadeOutStart)});
        }
        mix.envelopes[index(track)] = std::move(envelope);
    }
    return mix;
}

} // namespace tolvek::engine
