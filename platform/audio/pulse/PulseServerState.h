#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

// What the sound server holds at one moment, copied out of the client library's callbacks,
// and the plain readings the object model draws from it. No library types here, so the
// rules can be exercised with hand-made states.
namespace tolvek::audio::pulse {

// The few entries of a property list that the object model reads.
using PulseProperties = std::map<std::string, std::string>;

inline constexpr std::uint32_t kPulseNoIndex = 0xFFFFFFFFu;

struct PulsePort {
    std::string name;
    std::string description;
};

// A sink or a source. Monitor sources are kept (streams recording them are not microphone
// users) but are never devices of the object model.
struct PulseDevice {
    bool isSink = false;
    std::uint32_t index = kPulseNoIndex;
    std::string name;
    std::string description;
    std::uint32_t rate = 0; // Hz
    std::uint32_t channels = 0;
    std::string channelMap; // e.g. "front-left,front-right"
    bool running = false;
    bool muted = false;
    std::uint32_t monitorOfSink = kPulseNoIndex; // sources: the sink they monitor
    std::string monitorSourceName;               // sinks: their monitor source
    std::vector<PulsePort> ports;
    std::optional<std::string> activePort;
    PulseProperties properties;

    bool isMonitor() const { return !isSink && monitorOfSink != kPulseNoIndex; }
};

// A sink-input (playback) or source-output (recording).
struct PulseStream {
    bool isPlayback = true;
    std::uint32_t index = kPulseNoIndex;
    std::uint32_t client = kPulseNoIndex; // none: the server's own stream (a module's)
    std::uint32_t device = kPulseNoIndex; // the sink or source it is connected to
    bool corked = false;
    PulseProperties properties;
};

struct PulseClient {
    std::uint32_t index = kPulseNoIndex;
    PulseProperties properties;
};

struct PulseServerState {
    std::string serverName; // as the server calls itself: "pulseaudio", "PulseAudio (on PipeWire 1.0.5)"
    std::string defaultSink;
    std::string defaultSource;
    std::vector<PulseDevice> sinks;
    std::vector<PulseDevice> sources;
    std::vector<PulseStream> sinkInputs;
    std::vector<PulseStream> sourceOutputs;
    std::vector<PulseClient> clients;

    const PulseDevice* sink(std::uint32_t index) const;
    const PulseDevice* source(std::uint32_t index) const;
    const PulseDevice* sinkNamed(const std::string& name) const;
    const PulseDevice* sourceNamed(const std::string& name) const;
    const PulseClient* client(std::uint32_t index) const;
    // Whether the server itself writes the peer pid (keys::verifiedProcessID) on its
    // clients. Elsewhere a client may set that key like any other, so it proves nothing.
    bool vouchesPeerPids() const;
};

// Property keys read from devices, streams and clients.
namespace keys {
inline constexpr const char* deviceApi = "device.api";
inline constexpr const char* deviceBus = "device.bus";
inline constexpr const char* deviceClass = "device.class";
inline constexpr const char* deviceFormFactor = "device.form_factor";
inline constexpr const char* deviceProfile = "device.profile.name";
inline constexpr const char* nodeVirtual = "node.virtual";
// What made a PipeWire node; its null devices carry no device class, only this.
inline constexpr const char* factoryName = "factory.name";
inline constexpr const char* applicationID = "application.id";
inline constexpr const char* applicationName = "application.name";
inline constexpr const char* processID = "application.process.id";
inline constexpr const char* processBinary = "application.process.binary";
// The pid a PipeWire server took from the socket's credentials: the kernel's word, unlike
// the application's own claim above. Read from the client only, and only on PipeWire.
inline constexpr const char* verifiedProcessID = "pipewire.sec.pid";
// The interface a PipeWire client came through. PipeWire's PulseAudio server writes
// "pipewire-pulse" on the clients it makes for its own connections.
inline constexpr const char* clientApi = "client.api";
} // namespace keys

// Every key above; the rest of a property list is not copied.
std::span<const char* const> wantedPropertyKeys();

// The transport code of a device, from its bus, API, class and form factor, and the names
// of its active port and profile (HDMI outputs are known only by those).
std::uint32_t transportOf(const PulseDevice& device);

// A data source id for a port: the same number for the same port name on every run.
std::uint32_t portID(const std::string& portName);

// One client process of the sound server: the streams of one pid (the verified one where
// there is one, else the declared one; when neither is known, of one client connection).
// The server's own streams belong to no process. Pid and executable come from the
// client's own properties before the stream's; the application id from the stream's
// first (a program may name each stream).
struct PulseProcess {
    std::string key;
    std::optional<std::int32_t> pid;     // declared by the client; else the verified one
    std::optional<std::int32_t> peerPid; // verified by the server (never on PulseAudio itself)
    std::string bundleID;                // the application's own id; may be empty
    std::string binary;                  // executable name as declared; may be empty
    bool runningInput = false;           // an uncorked recording from a non-monitor source
    bool runningOutput = false;          // an uncorked playback
    std::vector<std::uint32_t> sinks;    // distinct, in stream order
    std::vector<std::uint32_t> sources;  // non-monitor sources, distinct, in stream order
    std::vector<std::uint32_t> sinkInputs;
};

// The processes of a state, in order of their first stream (playbacks before recordings,
// each by index).
std::vector<PulseProcess> processesOf(const PulseServerState& state);

// The process key of a stream; empty for the server's own streams.
std::string processKeyOf(const PulseServerState& state, const PulseStream& stream);

} // namespace tolvek::audio::pulse
