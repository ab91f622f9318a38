#pragma once

#include "platform/audio/AudioConstants.h"
#include "platform/audio/AudioTypes.h"
#include "platform/audio/CapturePermission.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// A scenario file is one JSON object; unknown keys are refused so typos do not pass
// silently. Times are seconds after the simulation starts; codes (selectors, scopes,
// statuses, transports) are four characters ("dev#") or numbers.
//
//   "devices": [{ "uid", "name", "id"?, "transport": "built-in"|"usb"|...|"pci ",
//                 "input"/"output": stream or [streams], stream = {"rate": 48000,
//                   "channels": 1, "sample": "float32"|"int16", "interleaved": true},
//                 "signal": "silence"|"none"|{"type": "sine", "frequency", "amplitude"},
//                 "ioFrames": 512, "hostTimeOffset": 0.0,
//                 "dataSources": [{"id", "name"}], "dataSource": id,
//                 "mute": {"settable": true, "muted": false}, "connected": true }]
//   "defaultInput", "defaultOutput": a device UID (or null)
//   "processes": [{ "pid", "parent": 1, "bundleId", "executable", "appName",
//                   "audioObject": true, "runningInput": false, "runningOutput": false,
//                   "outputDevices": [UIDs], "signal": ...,
//                   "declaredPid": pid, "declaredExecutable": executable,
//                   "peerPid": false }]
//   "tapFormat": stream (default: stereo float at the default output's rate)
//   "permissions": {"microphone", "systemAudio": "granted"|"denied"|"not_asked"|"unknown"}
//                  (default: both granted)
//   "events": [{ "at", "type": "unplug"|"replug"|"dataSource" (+"id")|"sampleRate"
//                (+"rate")|"mute" (+"value"), "device": UID }
//              | { "at", "type": "defaultInput"|"defaultOutput", "device": UID or null }
//              | { "at", "type": "processStart"|"processExit"|"runningInput"|
//                  "runningOutput" (+"value"), "pid" }]
//   "failures": [{ "op": "read"|"size"|"value"|"write"|"listen"|"ioProcCreate"|
//                  "deviceStart"|"tapCreate"|"aggregateCreate"|"listChange"|"tapSilent",
//                  "object": "system"|"tap"|"aggregate" | "device": UID | "process": pid,
//                  "selector"?, "scope"?, "status": "what", "change": "grow"|"shrink",
//                  "count"? (times it fires; absent: always) }]
namespace tolvek::audio::sim {

// One stream of a simulated device.
struct SimStreamFormat {
    enum class Sample { float32, int16 };
    double sampleRate = 48000.0; // Hz
    std::uint32_t channels = 1;
    Sample sample = Sample::float32;
    bool interleaved = true; // false: one buffer per channel

    AudioStreamBasicDescription description() const;
    std::uint32_t bytesPerSample() const { return sample == Sample::float32 ? 4 : 2; }
    std::uint32_t bufferCount() const { return interleaved ? 1 : channels; }
};

// What a device captures, or a process plays.
struct SimSignal {
    enum class Kind {
        sine,    // amplitude * sin(2 pi f t)
        silence, // zeros, delivered every cycle
        none     // no cycles are delivered at all
    };
    Kind kind = Kind::silence;
    double frequency = 440.0; // Hz
    double amplitude = 0.5;   // full scale 1.0

    // The sample at frame `index` of a stream running at `rate`.
    float sample(std::int64_t index, double rate) const;
};

struct SimDataSource {
    std::uint32_t id = 0;
    std::string name;
};

struct SimMute {
    bool settable = true;
    bool muted = false;
};

struct SimDevice {
    std::optional<AudioObjectID> id; // assigned in order when absent
    std::string uid;
    std::string name;
    std::uint32_t transport = kAudioDeviceTransportTypeBuiltIn;
    std::vector<SimStreamFormat> inputStreams;
    std::vector<SimStreamFormat> outputStreams;
    SimSignal signal;                       // what the input streams capture
    std::uint32_t ioFrames = 512;           // frames per I/O cycle
    double hostTimeOffset = 0.0;            // seconds added to the input host times
    std::vector<SimDataSource> dataSources; // output data sources; none: no such property
    std::optional<std::uint32_t> dataSource;
    std::optional<SimMute> mute; // none: the device has no input mute
    bool connected = true;       // false: plugged in later by a "replug" event
};

// A client process of the sound system. `audioObject` false keeps it out of the process
// object list: it is then only an entry of the process table (a parent application).
struct SimProcess {
    std::optional<AudioObjectID> id;
    std::int32_t pid = 0;
    std::int32_t parent = 1;
    std::string bundleId;
    std::string executable;
    std::string appName;
    bool audioObject = true;
    bool runningInput = false;
    bool runningOutput = false;
    std::vector<std::string> outputDevices; // device UIDs it plays to
    SimSignal signal;                       // what it plays while running output
    // What the process object says of itself ('ppid', 'pexe'; 'pbid' is bundleId), as a
    // client of a sound server may claim anything. Absent: the true pid and executable;
    // an empty executable leaves 'pexe' unknown.
    std::optional<std::int32_t> declaredPid;
    std::optional<std::string> declaredExecutable;
    bool peerPid = false; // true: 'ppcr' answers the true pid (the server saw credentials)
};

// A change at a given time after the simulation started.
struct SimEvent {
    enum class Kind {
        unplug,
        replug,
        defaultInput,
        defaultOutput,
        dataSource,
        sampleRate,
        mute,
        processStart,
        processExit,
        runningInput,
        runningOutput
    };
    double at = 0.0; // seconds
    Kind kind = Kind::unplug;
    std::string device;           // device UID; for default changes "" means none
    std::int32_t pid = 0;         // process events
    std::uint32_t dataSource = 0; // dataSource
    double sampleRate = 0.0;      // sampleRate
    bool value = false;           // mute, runningInput, runningOutput
};

// A failure injected into the backend's answers.
struct SimFailure {
    enum class Operation {
        read,  // both of the next two
        size,  // size queries
        value, // reads of a value: data, strings, dictionaries, tap descriptions
        write,
        listen, // adding a property listener
        ioProcCreate,
        deviceStart,
        tapCreate,
        aggregateCreate,
        listChange, // the list read right after a size query differs from it
        tapSilent   // a started aggregate with a tap delivers no cycles
    };
    enum class Target { any, system, device, process, tap, aggregate };
    Operation operation = Operation::read;
    Target target = Target::any;
    std::string device;   // Target::device
    std::int32_t pid = 0; // Target::process
    std::optional<AudioObjectPropertySelector> selector;
    std::optional<AudioObjectPropertyScope> scope;
    OSStatus status = kAudioHardwareUnspecifiedError;
    bool grow = true;         // listChange: the list grew (else shrank)
    std::optional<int> count; // how many times it fires; none: every time
};

struct SimScenario {
    std::vector<SimDevice> devices;
    std::vector<SimProcess> processes;
    std::optional<std::string> defaultInput; // UIDs; none: no default
    std::optional<std::string> defaultOutput;
    // The format of a process tap; its rate follows the main device when absent.
    std::optional<SimStreamFormat> tapFormat;
    CapturePermission microphonePermission = CapturePermission::granted;
    CapturePermission systemAudioPermission = CapturePermission::granted;
    std::vector<SimEvent> events;
    std::vector<SimFailure> failures;

    // Reads a scenario from JSON text or a file. Throws SimScenarioError naming what is
    // wrong and where.
    static SimScenario parse(const std::string& jsonText);
    static SimScenario load(const std::string& path);
};

class SimScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace tolvek::audio::sim
