#pragma once

#include <array>
#include <cstdint>
#include <limits>

namespace kelvane {

// The deterministic generator of every PocketTTS generation: xoshiro256** seeded by
// SplitMix64. Equal seeds give equal sequences on every platform; a copy continues on its
// own. The order of draws is part of what callers rely on, so nothing here may change it.
class SeededRNG {
public:
    using result_type = std::uint64_t;

    explicit SeededRNG(std::uint64_t seed);

    // The next 64-bit value.
    std::uint64_t next();
    // A value in [0, upperBound) by Lemire's multiply-and-reject method over the low 32 bits
    // of `next()`; `upperBound` must not be 0.
    std::uint32_t next(std::uint32_t upperBound);

    // The four state words s0...s3.
    const std::array<std::uint64_t, 4>& state() const { return state_; }

    // A standard random bit generator as well.
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
    result_type operator()() { return next(); }

private:
    std::array<std::uint64_t, 4> state_;
};

} // namespace kelvane
