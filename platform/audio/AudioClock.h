#pragma once

#include <atomic>
#include <cstdint>

namespace tolvek::audio {

// Host time as the audio layer stamps it: monotonic nanoseconds. Backends take a clock
// so a simulation can run on virtual time.
class AudioClock {
public:
    virtual ~AudioClock() = default;
    virtual std::uint64_t nowTicks() const = 0;

    static constexpr double secondsPerTick = 1e-9;
};

// CLOCK_MONOTONIC.
class MonotonicAudioClock final : public AudioClock {
public:
    std::uint64_t nowTicks() const override;
};

// Virtual time that moves only when told.
class ManualAudioClock final : public AudioClock {
public:
    explicit ManualAudioClock(std::uint64_t startTicks = 1'000'000'000'000ull) : now_(startTicks) {}
    std::uint64_t nowTicks() const override { return now_.load(std::memory_order_acquire); }
    // Never moves backwards.
    void setTicks(std::uint64_t ticks);
    void advanceTicks(std::uint64_t ticks) { now_.fetch_add(ticks, std::memory_order_acq_rel); }

private:
    std::atomic<std::uint64_t> now_;
};

} // namespace tolvek::audio
