/*
 * Filters progress reports before they reach the emitter. It remembers the last fraction and phase
 * for each key, raises a lower fraction to the remembered one, and drops a report that would
 * change neither. Both maps and the write itself are guarded by one lock, so events leave in the
 * order in which their state was stored.
 */
#include "engine/Process/ProcessProgress.h"

#include <cmath>

namespace tolvek::engine {

namespace {

// Hundredths, rounded down. The small allowance keeps values such as 0.29, whose double
// times 100 lands just below 29, from being reported one hundredth low.
double flooredHundredths(double fraction) {
    if (fraction < 0) return 0;
    return std::floor(std::min(fraction, 1.0) * 100 + 1e-9) / 100;
}

} // namespace

ProcessProgress::ProcessProgress() : ProcessProgress(protocol::EventEmitter::shared()) {}

ProcessProgress::ProcessProgress(protocol::EventEmitter& emitter) : emitter_(emitter) {}

void ProcessProgress::emit(const std::string& stage, std::optional<double> fraction, std::optional<std::string> message,
                           std::optional<std::string> phase, std::optional<std::string> modelId) {
    protocol::ProgressEvent event;
    event.stage = stage;
    event.message = std::move(message);
    event.phase = std::move(phase);
    event.modelId = std::move(modelId);

    std::lock_guard guard(lock_);
    // A NaN or infinite fraction is treated as none: the event is still written, without a
    // fraction, and the stored state stays untouched.
    if (fraction && std::isfinite(*fraction)) {
        const std::string key = event.modelId ? stage + ":" + *event.modelId : stage;
        const auto stored = fractions_.find(key);
        const double previous = stored == fractions_.end() ? 0 : stored->second;
        const double clamped = flooredHundredths(*fraction);
        // After 0.55, a report of 0.409 is floored to 0.4 and then raised back to 0.55.
        const double value = previous <= clamped ? clamped : previous;

        const auto storedPhase = phases_.find(key);
        const std::optional<std::string> previousPhase =
            storedPhase == phases_.end() ? std::nullopt : std::optional<std::string>(storedPhase->second);
        // The test for a stored entry lets a first report of 0 through, although the default for
        // `previous` is 0 as well.
        if (stored != fractions_.end() && stored->second == value && previousPhase == event.phase) return;

        fractions_[key] = value;
        if (event.phase) {
            phases_[key] = *event.phase;
        } else {
            // Without this, a later report with no phase would be compared with an outdated one
            // and never count as a repeat.
            phases_.erase(key);
        }
        event.fraction = value;
    }
    emitter_.emit(event);
}

void ProcessProgress::emitUnfiltered(const protocol::ProgressEvent& event) {
    std::lock_guard guard(lock_);
    emitter_.emit(event);
}

} // namespace tolvek::engine
