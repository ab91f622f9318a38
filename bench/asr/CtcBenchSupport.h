#pragma once

// What the CTC benchmarks share: the model's output width, wall and processor time and
// generated numbers.
#include <chrono>
#include <cstdint>
#include <ctime>

namespace kelvane::ctcbench {

// The CTC 110m model's output: 1,024 tokens and the blank last.
constexpr int classes = 1025;
constexpr int blankId = 1024;

// Wall time since `since`.
inline double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Processor time of this process: on a shared machine the wall clock also counts the
// time other programs held the core.
inline double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// xorshift64*: fast enough to fill tens of millions of entries.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545F4914F6CDD1DULL;
    }
    float uniform(float lo, float hi) { return lo + (hi - lo) * static_cast<float>(next() >> 40) / static_cast<float>(1 << 24); }
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }

private:
    std::uint64_t state_;
};

} // namespace kelvane::ctcbench
