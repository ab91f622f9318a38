#pragma once

#include <cstdint>

namespace tolvek::engine {

// Host-clock ticks: CLOCK_MONOTONIC in nanoseconds, the time base every captured buffer
// carries and the track alignment works in.
namespace HostClock {

// Seconds per host-clock tick (1e-9 here), unless a test has set another time base.
double secondsPerTick();

// The current host time in ticks.
std::uint64_t now();

// For tests: pretend the host clock runs at another rate (e.g. a 24 MHz time base);
// 0 or a negative value restores the real one.
void setSecondsPerTickForTesting(double seconds);

} // namespace HostClock

} // namespace tolvek::engine
