#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace tolvek::engine {

// Makes both tracks start at the same host-clock instant. It notes the host time of each
// track's first buffer; once both are known it tells the owner how many leading frames
// each track drops (`onResolve`). When the deadline comes first, both tracks are released
// with no drop, and the track whose first buffer arrives later is reported as the late
// partner with its gap in frames (`onLatePartner`) so it can be padded with silence.
// Callbacks run on the reporting thread, after the gate's lock is released.
class StartGate {
public:
    enum class Track { system, mic };

    using ResolveAction = std::function<void(std::int64_t dropSystem, std::int64_t dropMic)>;
    using LatePartnerAction = std::function<void(Track track, std::int64_t gapFrames)>;

    struct DeadlineRelease {
        bool opened = false;            // this call opened the gate
        bool systemFirstBuffer = false; // the gate had seen the system track's first buffer
        bool micFirstBuffer = false;    // ... and the microphone's
    };

    StartGate(double sampleRate, LatePartnerAction onLatePartner, ResolveAction onResolve);

    // Every captured buffer of either track, before it is metered and written.
    void report(std::uint64_t hostTime, bool isSystem);
    // Opens the gate unless it is open already; calls onResolve(0, 0) when it opens it.
    DeadlineRelease releaseAtDeadline();

private:
    std::mutex lock_;
    const double sampleRate_;
    const LatePartnerAction onLatePartner_;
    const ResolveAction onResolve_;
    std::optional<std::uint64_t> systemHostTime_;
    std::optional<std::uint64_t> micHostTime_;
    bool resolved_ = false;
    bool releasedWithoutPartner_ = false;
    bool reportedLate_ = false;
};

// "system" or "mic".
constexpr std::string_view rawValue(StartGate::Track track) { return track == StartGate::Track::system ? "system" : "mic"; }

} // namespace tolvek::engine
