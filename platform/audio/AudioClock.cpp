#include "platform/audio/AudioClock.h"

#include <time.h>

namespace tolvek::audio {

std::uint64_t MonotonicAudioClock::nowTicks() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

void ManualAudioClock::setTicks(std::uint64_t ticks) {
    std::uint64_t current = now_.load(std::memory_order_acquire);
    while (current < ticks && !now_.compare_exchange_weak(current, ticks, std::memory_order_acq_rel)) {
    }
}

} // namespace tolvek::audio
