#pragma once

// The events of `record`, `settle-list` and `settle`, and the records they share with the
// recorder, the system tap and the health guard. Fields keep their declared (camelCase)
// names; the encoder writes them in snake_case, sorted.

#include "engine/Protocol/EventCoding.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::protocol {

// Health of one recording track, decided by the track signal guard.
enum class TrackHealth { ok, silent, noBuffers };

constexpr std::string_view rawValue(TrackHealth health) {
    switch (health) {
    case TrackHealth::ok: return "ok";
    case TrackHealth::silent: return "silent";
    case TrackHealth::noBuffers: return "no_buffers";
    }
    return "ok";
}

// An input passed over while choosing the microphone.
struct MicSkipped {
    std::string uid;
    std::optional<std::string> name; // when reading it succeeded
    std::string reason;              // "not_connected", "start_failed" or "start_failed: <error>"

    bool operator==(const MicSkipped&) const = default;

    void encode(EventEncoder& e) const {
        e.field("uid", uid);
        e.field("name", name);
        e.field("reason", reason);
    }
};

struct OutputDeviceInfo {
    std::string uid;
    std::string name;
    std::string transport;
    std::optional<std::uint32_t> dataSourceID; // a four-character code, when the device reports one
    std::optional<std::string> dataSourceName; // when reading it succeeded

    bool operator==(const OutputDeviceInfo&) const = default;

    void encode(EventEncoder& e) const {
        e.field("uid", uid);
        e.field("name", name);
        e.field("transport", transport);
        e.field("dataSourceID", dataSourceID);
        e.field("dataSourceName", dataSourceName);
    }
};

// Format facts of the system-audio tap.
struct TapDiagnostics {
    double tapReportedRate = 0; // Hz, the tap's own format
    std::int64_t tapReportedChannels = 0;
    double aggregateRate = 0; // Hz; 0 when reading it failed
    double sourceRate = 0;    // Hz used for the audio taken from the tap buffers
    std::int64_t sourceChannels = 0;
    bool sourceInterleaved = false;
    std::int64_t aggregateInputBuffers = 0;
    std::int64_t mainDeviceInputBuffers = 0; // buffers the main output device contributes
    std::int64_t firstTapBuffer = 0;         // index of the first buffer carrying tap audio
    std::int64_t tapBuffers = 0;

    void encode(EventEncoder& e) const {
        e.field("tapReportedRate", tapReportedRate);
        e.field("tapReportedChannels", tapReportedChannels);
        e.field("aggregateRate", aggregateRate);
        e.field("sourceRate", sourceRate);
        e.field("sourceChannels", sourceChannels);
        e.field("sourceInterleaved", sourceInterleaved);
        e.field("aggregateInputBuffers", aggregateInputBuffers);
        e.field("mainDeviceInputBuffers", mainDeviceInputBuffers);
        e.field("firstTapBuffer", firstTapBuffer);
        e.field("tapBuffers", tapBuffers);
    }
};

struct StartedEvent {
    std::string event = "started";
    std::string out;                // the meeting folder given with --out
    std::string micDevice;          // "none" when no microphone could be attached
    std::string micDeviceUid;       // empty when no microphone could be attached
    std::string micDeviceTransport; // "other" when no microphone could be attached
    std::vector<MicSkipped> micSkipped;
    std::string systemMainDevice;
    std::string systemMainDeviceUid;
    OutputDeviceInfo outputDevice;
    std::string startedAt; // ISO 8601 UTC with milliseconds, e.g. 2025-03-04T09:15:02.481Z
    TapDiagnostics systemTap;

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("out", out);
        e.field("micDevice", micDevice);
        e.field("micDeviceUid", micDeviceUid);
        e.field("micDeviceTransport", micDeviceTransport);
        e.field("micSkipped", micSkipped);
        e.field("systemMainDevice", systemMainDevice);
        e.field("systemMainDeviceUid", systemMainDeviceUid);
        e.field("outputDevice", outputDevice);
        e.field("startedAt", startedAt);
        e.field("systemTap", systemTap);
    }
};

struct StoppedEvent {
    std::string event = "stopped";
    double durationS = 0;              // seconds from started_at to finalisation, paused time included
    double pausedS = 0;                // seconds
    std::string mic;                   // path of mic.flac in the meeting folder
    std::string system;                // path of system.flac in the meeting folder
    std::int64_t micFramesWritten = 0; // 0 when there was no writer
    std::int64_t systemFramesWritten = 0;
    std::int64_t micBytes = 0; // bytes on disk; 0 when there was no writer
    std::int64_t systemBytes = 0;

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("durationS", durationS);
        e.field("pausedS", pausedS);
        e.field("mic", mic);
        e.field("system", system);
        e.field("micFramesWritten", micFramesWritten);
        e.field("systemFramesWritten", systemFramesWritten);
        e.field("micBytes", micBytes);
        e.field("systemBytes", systemBytes);
    }
};

struct LevelEvent {
    std::string event = "level";
    double micDbfs = -160;    // dBFS, never below -160
    double systemDbfs = -160; // dBFS, never below -160

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("micDbfs", micDbfs);
        e.field("systemDbfs", systemDbfs);
    }
};

struct PausedEvent {
    std::string event = "paused";
    void encode(EventEncoder& e) const { e.field("event", event); }
};

struct ResumedEvent {
    std::string event = "resumed";
    void encode(EventEncoder& e) const { e.field("event", event); }
};

struct TrackHealthEvent {
    std::string event = "track_health";
    TrackHealth mic = TrackHealth::ok;
    TrackHealth system = TrackHealth::ok;

    bool operator==(const TrackHealthEvent&) const = default;

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("mic", mic);
        e.field("system", system);
    }
};

struct TapRebuiltEvent {
    std::string event = "tap_rebuilt";
    std::string reason; // "device_change", "no_first_buffer_3s" or "no_buffers_10s"

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("reason", reason);
    }
};

struct TapFormatEvent {
    std::string event = "tap_format";
    std::string reason; // "rebuild_" + the rebuild's reason
    std::string systemMainDevice;
    TapDiagnostics systemTap;

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("reason", reason);
        e.field("systemMainDevice", systemMainDevice);
        e.field("systemTap", systemTap);
    }
};

struct MicAttachingEvent {
    std::string event = "mic_attaching";
    std::string device;
    std::string uid;

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("device", device);
        e.field("uid", uid);
    }
};

struct MicChangedEvent {
    std::string event = "mic_changed";
    std::string reason; // "device_lost", "preferred_available" or "user"
    std::string micDevice;
    std::string micDeviceUid;
    std::string micDeviceTransport;

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("reason", reason);
        e.field("micDevice", micDevice);
        e.field("micDeviceUid", micDeviceUid);
        e.field("micDeviceTransport", micDeviceTransport);
    }
};

struct OutputRouteChangedEvent {
    std::string event = "output_route_changed";
    OutputDeviceInfo outputDevice;
    double trackOffsetS = 0; // system frames written / 48000

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("outputDevice", outputDevice);
        e.field("trackOffsetS", trackOffsetS);
    }
};

struct ScratchEntryEvent {
    std::string event = "scratch_entry";
    std::string id;      // name of the scratch sub-folder
    bool locked = false; // held by a recording, or its lock file failed to open
    bool holdsAudio = false;

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("id", id);
        e.field("locked", locked);
        e.field("holdsAudio", holdsAudio);
    }
};

struct SettledEvent {
    std::string event = "settled";
    std::string id;
    std::vector<std::string> moved; // track file names, in the order moved
    std::int64_t failed = 0;        // a count; each failure was sent before as a non-fatal error
    bool locked = false;

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("id", id);
        e.field("moved", moved);
        e.field("failed", failed);
        e.field("locked", locked);
    }
};

} // namespace tolvek::protocol
