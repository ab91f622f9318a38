#include "speech/ASR/Parakeet/Streaming/EOU/EouDebounce.h"

namespace kelvane {

bool EouDebounce::advance(EouDebounceState& state, bool newTokens, bool eouNow, std::int64_t totalSamples, int debounceMs) {
    if (newTokens) {
        state.eouFirstDetectedAt.reset();
        return false;
    }
    if (state.eouDetected) {
        // Confirmed already: a new start is remembered but can fire only after a reset.
        if (!state.eouFirstDetectedAt && eouNow) state.eouFirstDetectedAt = totalSamples;
        return false;
    }
    if (!state.eouFirstDetectedAt && !eouNow) return false;
    const std::int64_t start = state.eouFirstDetectedAt.value_or(totalSamples);
    state.eouFirstDetectedAt = start;
    if ((totalSamples - start) * 1000 / 16000 < debounceMs) return false;
    state.eouDetected = true;
    return true;
}

} // namespace kelvane
