#pragma once

#include <cstdint>
#include <string>

// What an I/O procedure is connected to, in plain data (no client library types).
namespace tolvek::audio::pulse {

// The sample layout every stream of ours uses: interleaved 32-bit float.
struct PulseStreamFormat {
    std::uint32_t rate = 48000; // Hz
    std::uint32_t channels = 2;
    std::string channelMap; // the device's own channel positions; empty: the usual ones
    std::uint32_t bytesPerFrame() const { return channels * 4; }
};

// What one started I/O procedure is connected to.
struct PulseIOPlan {
    enum class Kind {
        capture, // record a source
        tap,     // record a sink's monitor: all it plays, or only the followed streams
        play     // play to a sink
    };
    Kind kind = Kind::capture;
    std::string device; // the source, the monitor source, or the sink
    PulseStreamFormat format;
    bool selective = false; // tap: only the streams given to follow()
    std::string name;       // shown by the server's stream lists
};

} // namespace tolvek::audio::pulse
