/*
 * Reads the monotonic clock as a nanosecond count and supplies the factor that turns ticks into
 * seconds.
 */
#include "engine/Capture/HostClock.h"

#include <time.h>

#include <atomic>

namespace tolvek::engine::HostClock {

namespace {
// 0 means no override.
std::atomic<double> testOverride{0.0};
}

double secondsPerTick() {
    double value = testOverride.load(std::memory_order_relaxed);
    return value > 0 ? value : 1e-9;
}

std::uint64_t now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Changes the conversion factor alone; now() keeps counting nanoseconds.
void setSecondsPerTickForTesting(double seconds) { testOverride.store(seconds > 0 ? seconds : 0.0); }

} // namespace tolvek::engine::HostClock
