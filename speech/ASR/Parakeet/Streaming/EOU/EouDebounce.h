#pragma once

#include <cstdint>
#include <optional>

namespace kelvane {

// Where a stream's end-of-utterance confirmation stands:
//   idle       no timer (eouFirstDetectedAt empty, eouDetected false)
//   pending    a timer started at a sample position (eouFirstDetectedAt)
//   confirmed  eouDetected true; final until the stream is reset
struct EouDebounceState {
    std::optional<std::int64_t> eouFirstDetectedAt; // stream position in samples
    bool eouDetected = false;

    friend bool operator==(const EouDebounceState&, const EouDebounceState&) = default;
};

// The confirmation rule, chunk by chunk: the timer starts at the chunk whose decoding hit the
// end-of-utterance token, keeps running through chunks that decode no tokens, restarts from
// scratch when any token is decoded, and confirms once (T - start) in milliseconds reaches
// the debounce. A debounce of 0 confirms in the detecting chunk itself.
class EouDebounce {
public:
    EouDebounce() = delete;

    // One chunk: `newTokens` whether it decoded any token, `eouNow` whether it hit the
    // end-of-utterance token, `totalSamples` the stream position after it (T). Returns true
    // when this chunk confirms the end of utterance.
    static bool advance(EouDebounceState& state, bool newTokens, bool eouNow, std::int64_t totalSamples, int debounceMs);
};

} // namespace kelvane
