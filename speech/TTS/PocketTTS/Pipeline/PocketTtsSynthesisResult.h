#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kelvane::PocketTtsSynthesizer {

// The result of one whole synthesis.
struct SynthesisResult {
    std::vector<std::uint8_t> audio; // mono 16-bit WAV at 24000 Hz
    std::vector<float> samples;      // at 24000 Hz
    int frameCount = 0;
    std::optional<int> eosStep; // the step at which the end of speech was detected
};

} // namespace kelvane::PocketTtsSynthesizer
