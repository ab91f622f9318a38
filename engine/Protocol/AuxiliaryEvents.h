/*
 * Plain records that callers fill and that write themselves to an EventEncoder, key by key in the
 * order of the calls in encode(). Values go out as stored, without being checked against each
 * other. Nested records such as PlaybackState carry no event name, because an enclosing record
 * writes it. An empty optional is left out of the output, except PlaybackState's preview, which is
 * written as null.
 */
#pragma once

// The answers and events of the auxiliary commands: permissions, microphone mute,
// microphone use, app icons, devices, outputs, inspect and two-track playback.

#include "engine/Protocol/Base64.h"
#include "engine/Protocol/EventCoding.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvek::protocol {

// ---- Permissions

enum class PermissionState { granted, denied, notAsked, unknown };

// The text is spelled apart from the enumerator's name (notAsked gives "not_asked"), so renaming
// one does not change the other. With no default label, a compiler that checks switches can point
// out an enumerator without a text; the return after the switch serves values outside the
// enumerators.
constexpr std::string_view rawValue(PermissionState state) {
    switch (state) {
    case PermissionState::granted: return "granted";
    case PermissionState::denied: return "denied";
    case PermissionState::notAsked: return "not_asked";
    case PermissionState::unknown: return "unknown";
    }
    return "unknown";
}

// Both states start as unknown, so a permission that was never looked up is not reported as
// granted or denied.
struct PermissionsEvent {
    std::string event = "permissions";
    PermissionState microphone = PermissionState::unknown;
    PermissionState systemAudio = PermissionState::unknown;

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("microphone", microphone);
        e.field("systemAudio", systemAudio);
    }
};

// ---- Microphone mute

enum class MicMuteUnavailableReason { notExposed, notSettable, noInput };

// A value outside the enumerators ends up as "no_input", the same reason Unavailable starts with.
constexpr std::string_view rawValue(MicMuteUnavailableReason reason) {
    switch (reason) {
    case MicMuteUnavailableReason::notExposed: return "not_exposed";
    case MicMuteUnavailableReason::notSettable: return "not_settable";
    case MicMuteUnavailableReason::noInput: return "no_input";
    }
    return "no_input";
}

// Either a device whose mute can be set, with its mute state, or a device (possibly none)
// whose mute cannot be controlled, with the reason.
struct MicMuteState {
    // First alternative of the variant, so a default-made MicMuteState holds this one, unmuted and
    // with empty names; available() and unavailable() make the choice explicit.
    struct Available {
        std::string deviceUID;
        std::string deviceName;
        bool muted = false;
        bool operator==(const Available&) const = default;
    };
    struct Unavailable {
        std::string deviceUID;
        std::string deviceName;
        MicMuteUnavailableReason reason = MicMuteUnavailableReason::noInput;
        bool operator==(const Unavailable&) const = default;
    };

    std::variant<Available, Unavailable> value;

    static MicMuteState available(std::string deviceUID, std::string deviceName, bool muted) {
        return {Available{std::move(deviceUID), std::move(deviceName), muted}};
    }
    static MicMuteState unavailable(std::string deviceUID, std::string deviceName, MicMuteUnavailableReason reason) {
        return {Unavailable{std::move(deviceUID), std::move(deviceName), reason}};
    }

    // States are equal only when they hold the same alternative with equal fields: an unmuted
    // device that becomes uncontrollable compares as changed, even with the same UID and name.
    bool operator==(const MicMuteState&) const = default;
};

// Writes "can_set" and then either "muted" or "reason", never both.
struct MicMuteStateEvent {
    MicMuteState state;

    void encode(EventEncoder& e) const {
        e.field("event", "mic_mute_state");
        if (const auto* a = std::get_if<MicMuteState::Available>(&state.value)) {
            e.field("deviceUid", a->deviceUID);
            e.field("deviceName", a->deviceName);
            e.field("canSet", true);
            e.field("muted", a->muted);
        } else {
            // Only two alternatives exist, so the value is this one when get_if found no
            // Available. The UID and name are plain strings: left empty, they are still passed on
            // as empty text.
            const auto& u = std::get<MicMuteState::Unavailable>(state.value);
            e.field("deviceUid", u.deviceUID);
            e.field("deviceName", u.deviceName);
            e.field("canSet", false);
            e.field("reason", u.reason);
        }
    }
};

// ---- Microphone use (watch)

struct MicActiveEvent {
    std::string event = "mic_active";
    std::string bundleId;                       // the application responsible for the process
    std::optional<std::string> processBundleId; // the process's own, when it has one
    std::optional<std::string> appName;
    std::int32_t pid = 0;

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("bundleId", bundleId);
        e.field("processBundleId", processBundleId);
        e.field("appName", appName);
        e.field("pid", pid);
    }
};

// Carries the identity fields of MicActiveEvent except appName, which is enough to match by
// application and pid.
struct MicInactiveEvent {
    std::string event = "mic_inactive";
    std::string bundleId;
    std::optional<std::string> processBundleId;
    std::int32_t pid = 0;

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("bundleId", bundleId);
        e.field("processBundleId", processBundleId);
        e.field("pid", pid);
    }
};

// ---- App icons

struct AppIconEvent {
    enum class Status { found, missing };

    std::string event = "app_icon";
    std::string bundleID;
    Status status = Status::missing;
    std::optional<std::string> pngBase64;
    std::optional<std::int64_t> width;  // pixels: 32 with an icon
    std::optional<std::int64_t> height; // pixels: 32 with an icon

    // A friend defined inside the class is found only by argument-dependent lookup, so calls must
    // pass a Status; it does not clash with the rawValue functions above.
    friend constexpr std::string_view rawValue(Status status) { return status == Status::found ? "found" : "missing"; }

    AppIconEvent() = default;
    // With PNG data: the data in Base64 and a 32 by 32 size; without: none of the three.
    AppIconEvent(std::string bundleID, Status status, const std::optional<std::vector<std::uint8_t>>& png)
        : bundleID(std::move(bundleID)), status(status) {
        // Presence of the data decides, not its content or the status: the status is stored as
        // passed and the bytes are not examined, so the caller has to supply a 32 by 32 image.
        if (png) {
            pngBase64 = base64Encode(*png);
            width = 32;
            height = 32;
        }
    }

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("bundle_id", bundleID);
        e.field("status", status);
        e.field("png_base64", pngBase64);
        e.field("width", width);
        e.field("height", height);
    }
};

// ---- Installed applications

struct InstalledAppEvent {
    std::string event = "installed_app";
    std::string id;   // the desktop entry id
    std::string name; // the entry's Name

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("id", id);
        e.field("name", name);
    }
};

// ---- Devices and outputs

struct DeviceInfo {
    std::string event = "device";
    std::string uid;
    std::string name;
    std::string transport;
    bool isDefaultInput = false;
    bool isDefaultOutput = false;
    bool isAggregate = false;
    bool isPrivate = false;
    std::int64_t inputChannels = 0;
    std::int64_t outputChannels = 0;
    std::optional<std::uint32_t> dataSourceID; // a four-character code
    std::optional<std::string> dataSourceName;

    // The flags and channel counts are plain values and are written even at their defaults, so a
    // device without inputs shows inputChannels 0 rather than lacking the key.
    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("uid", uid);
        e.field("name", name);
        e.field("transport", transport);
        e.field("isDefaultInput", isDefaultInput);
        e.field("isDefaultOutput", isDefaultOutput);
        e.field("isAggregate", isAggregate);
        e.field("isPrivate", isPrivate);
        e.field("inputChannels", inputChannels);
        e.field("outputChannels", outputChannels);
        // Two independent optionals: an ID may appear without a name.
        e.field("dataSourceID", dataSourceID);
        e.field("dataSourceName", dataSourceName);
    }
};

struct DefaultOutputEvent {
    std::string event = "default_output";
    std::string name;
    std::string uid;
    std::string transport;
    double sampleRate = 0; // Hz

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("name", name);
        e.field("uid", uid);
        e.field("transport", transport);
        e.field("sampleRate", sampleRate);
    }
};

struct OutputRoutingEvent {
    // Has no event key of its own because it is written as an element of `devices`.
    struct Device {
        std::string name;
        std::string uid;
        std::string transport;

        void encode(EventEncoder& e) const {
            e.field("name", name);
            e.field("uid", uid);
            e.field("transport", transport);
        }
    };

    std::string event = "output_routing";
    std::optional<std::string> bundleId;
    std::int32_t pid = 0;
    bool runningOutput = false; // producing output now
    std::vector<Device> devices;
    // Stored, not computed from `devices`; whoever fills the record keeps the two in agreement.
    bool onDefaultOutput = false;

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("bundleId", bundleId);
        e.field("pid", pid);
        e.field("runningOutput", runningOutput);
        e.field("devices", devices);
        e.field("onDefaultOutput", onDefaultOutput);
    }
};

// ---- Inspect: the one line on the stream without an "event" key.

struct InspectResult {
    std::string file;
    // None of these values is derived from another here, so the filler keeps them in step: 96000
    // frames at 48000 Hz go with durationS 2.
    double durationS = 0;  // seconds
    double sampleRate = 0; // Hz
    std::int64_t channels = 0;
    std::int64_t bitDepth = 0;
    std::int64_t frames = 0;
    double peakDbfs = 0;
    double rmsDbfs = 0;

    void encode(EventEncoder& e) const {
        e.field("file", file);
        e.field("durationS", durationS);
        e.field("sampleRate", sampleRate);
        e.field("channels", channels);
        e.field("bitDepth", bitDepth);
        e.field("frames", frames);
        e.field("peakDbfs", peakDbfs);
        e.field("rmsDbfs", rmsDbfs);
    }
};

// ---- Playback

struct PlaybackWindow {
    double start = 0; // seconds
    double end = 0;   // seconds

    void encode(EventEncoder& e) const {
        e.field("start", start);
        e.field("end", end);
    }
};

struct PlaybackMuted {
    bool mic = false; // true: muted
    bool system = false;

    void encode(EventEncoder& e) const {
        e.field("mic", mic);
        e.field("system", system);
    }
};

// A full snapshot rather than a change: encode() writes all the keys, so a reader can replace its
// older state, using seq to tell which is newer. The ready, ack and publication records supply the
// event name.
struct PlaybackState {
    std::int64_t seq = 0;    // grows by one with every snapshot
    std::int64_t lastId = 0; // highest accepted command id
    double sourceS = 0;      // seconds, within 0 ... durationS
    double durationS = 0;    // seconds
    // Kept apart from effectiveRate so that a pause need not lose the chosen speed: paused at 1.5,
    // the state can show 1.5 here and 0 there.
    double requestedRate = 1;
    double effectiveRate = 0; // 0 while not playing
    // Starts empty, which is none of the four texts, so it has to be set before encoding.
    std::string transport;    // "ended", "playing", "waiting" or "paused"
    std::optional<PlaybackWindow> preview;
    PlaybackMuted muted;

    void encode(EventEncoder& e) const {
        e.field("seq", seq);
        e.field("lastId", lastId);
        e.field("sourceS", sourceS);
        e.field("durationS", durationS);
        e.field("requestedRate", requestedRate);
        e.field("effectiveRate", effectiveRate);
        e.field("transport", transport);
        // The one optional field of the stream that is written as null rather than left out.
        if (preview) e.field("preview", *preview);
        else e.nullField("preview");
        e.field("muted", muted);
    }
};

struct PlaybackReady {
    std::string event = "playback_ready";
    // Also present inside `state`; the two are stored separately, so both have to be filled with
    // the same length.
    double durationS = 0;
    PlaybackState state;

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("durationS", durationS);
        e.field("state", state);
    }
};

struct PlaybackAck {
    std::string event = "playback_ack";
    // The acknowledged command's id; state.lastId is a separate value and is not filled from it.
    std::int64_t id = 0;
    PlaybackState state;

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("id", id);
        e.field("state", state);
    }
};

// `playback_state`: the state's keys and "event" in one flat object, no "state" key.
struct PlaybackPublication {
    std::string event = "playback_state";
    PlaybackState state;

    void encode(EventEncoder& e) const {
        // Calling encode directly puts the state's keys into the object being written, where
        // e.field("state", state) would nest them. The event key therefore comes after them, and a
        // reader cannot count on it being first.
        state.encode(e);
        e.field("event", event);
    }
};

struct PlaybackError {
    std::string event = "playback_error";
    std::optional<std::int64_t> id; // the failed command's id, when the error belongs to one
    std::string kind;               // "protocol", "playback", "decode", "missing" or "permission"
    std::string message;
    bool fatal = false;

    // An unset id drops the key, which tells a general error from one caused by a command. The
    // kind and message start empty and have to be filled.
    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("id", id);
        e.field("kind", kind);
        e.field("message", message);
        e.field("fatal", fatal);
    }
};

// Carries nothing but its name, so a reader that wants the final position has to keep the last
// state it received.
struct PlaybackClosed {
    std::string event = "playback_closed";
    void encode(EventEncoder& e) const { e.field("event", event); }
};

} // namespace tolvek::protocol
