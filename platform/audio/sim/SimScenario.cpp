/*
 * Turns the JSON text of a scenario into a checked SimScenario, and computes stream descriptions
 * and sample values from its parts. Control runs from load, which reads the file, to parse, which
 * hands each list element to a parser of its own together with a path such as
 * "devices[0].input[1]". The parsers share small typed readers that return a fallback for a
 * missing key and throw for a wrong value, so the first mistake ends the whole parse. References
 * between parts, such as the device UID of an event, are checked only after the lists have been
 * read.
 */
#include "platform/audio/sim/SimScenario.h"

#include "platform/io/FileInput.h"
#include "platform/io/RegularFile.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <numbers>
#include <set>

namespace tolvek::audio::sim {

using nlohmann::json;

// Describes the stream as linear PCM in Core Audio's terms. Byte counts are per buffer, not per
// stream, so they depend on the layout as well as on the sample type.
AudioStreamBasicDescription SimStreamFormat::description() const {
    AudioStreamBasicDescription d;
    d.mSampleRate = sampleRate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = kAudioFormatFlagIsPacked |
                     (sample == Sample::float32 ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) |
                     (interleaved ? 0u : kAudioFormatFlagIsNonInterleaved);
    // In a non-interleaved stream each buffer holds one channel, so a frame there is one sample
    // wide. Stereo int16 gives 2 * 2 = 4 bytes interleaved and 2 * 1 = 2 bytes non-interleaved,
    // while mChannelsPerFrame is 2 in both cases.
    std::uint32_t frameBytes = bytesPerSample() * (interleaved ? channels : 1);
    d.mBytesPerPacket = frameBytes;
    // Uncompressed PCM has one frame per packet, which is why the packet and frame sizes are the
    // same number.
    d.mFramesPerPacket = 1;
    d.mBytesPerFrame = frameBytes;
    d.mChannelsPerFrame = channels;
    d.mBitsPerChannel = bytesPerSample() * 8;
    return d;
}

// Computes the value from the frame index alone and keeps no phase between calls, so frames can be
// asked for in any order and a repeated index gives the same value.
float SimSignal::sample(std::int64_t index, double rate) const {
    // Silence and none both yield zeros here; whether cycles are delivered at all has to be
    // decided by the caller from the kind. The rate test also keeps the division below from
    // dividing by zero.
    if (kind != Kind::sine || rate <= 0) return 0.0f;
    // The phase is reduced per whole cycle so long recordings keep their precision.
    double cycles = static_cast<double>(index) * frequency / rate;
    // Keeps the fraction of a cycle. At 1000 Hz and a rate of 48000, frame 60 is 1.25 cycles,
    // which becomes 0.25, and the sine of a quarter turn gives the full amplitude. Because floor
    // rounds down, a negative index also lands in 0 to 1.
    cycles -= std::floor(cycles);
    return static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * cycles));
}

namespace {

// The single way out for a bad scenario. Being noreturn, it lets functions such as named and code
// end in a call to it without a return value.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw SimScenarioError("audio scenario: " + where + ": " + what);
}

// Must run before the readers below look into an object: it establishes that the value is an
// object at all, and it refuses misspelled keys that would otherwise silently take their fallback.
void allowKeys(const json& object, const std::string& where, std::initializer_list<const char*> keys) {
    if (!object.is_object()) fail(where, "must be an object");
    std::set<std::string> allowed(keys.begin(), keys.end());
    for (const auto& [key, value] : object.items()) {
        (void)value;
        if (!allowed.count(key)) fail(where, "unknown key \"" + key + "\"");
    }
}

// A missing key is not an error here, so a caller that requires one tests for it first or checks
// the result later. An explicit null counts as present and is refused as not being a string.
std::string text(const json& object, const char* key, const std::string& where, const std::string& fallback = "") {
    // The contains test has to come before the indexing here and in the readers below, because
    // operator[] on a const json has undefined behaviour for a missing key.
    if (!object.contains(key)) return fallback;
    if (!object[key].is_string()) fail(where + "." + key, "must be a string");
    return object[key].get<std::string>();
}

double number(const json& object, const char* key, const std::string& where, double fallback) {
    if (!object.contains(key)) return fallback;
    // Integers pass this test too, so a rate may be written as 48000 or 48000.0.
    if (!object[key].is_number()) fail(where + "." + key, "must be a number");
    double value = object[key].get<double>();
    if (!std::isfinite(value)) fail(where + "." + key, "must be finite");
    return value;
}

bool flag(const json& object, const char* key, const std::string& where, bool fallback) {
    if (!object.contains(key)) return fallback;
    if (!object[key].is_boolean()) fail(where + "." + key, "must be true or false");
    return object[key].get<bool>();
}

// Both bounds are inclusive. The fallback is returned without a range check, so a caller may pass
// one outside the bounds, as parseDevice does for its id after testing that the key is there.
std::int64_t integer(const json& object, const char* key, const std::string& where, std::int64_t fallback, std::int64_t low,
                     std::int64_t high) {
    if (!object.contains(key)) return fallback;
    const json& v = object[key];
    // The JSON library stores 512.0 as a floating-point number, so it is refused although its
    // value is whole.
    if (!v.is_number_integer()) fail(where + "." + key, "must be an integer");
    // Values above INT64_MAX are held as unsigned and would turn negative when read as signed.
    // They are replaced by high + 1, which the range check then refuses: with bounds 1 and 64, the
    // number 2^63 becomes 65. This needs a high below INT64_MAX, or the addition would overflow.
    std::int64_t value =
        v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX) ? high + 1 : v.get<std::int64_t>();
    if (value < low || value > high) {
        fail(where + "." + key, "must be from " + std::to_string(low) + " through " + std::to_string(high));
    }
    return value;
}

// A four-character code given as text ("dev#") or as its number.
std::uint32_t code(const json& value, const std::string& where) {
    if (value.is_string()) {
        std::uint32_t c = 0;
        if (!parseFourCC(value.get<std::string>(), c)) fail(where, "must be four characters or a number");
        return c;
    }
    if (value.is_number_integer()) {
        std::int64_t n = value.get<std::int64_t>();
        // The range spans both signed and unsigned 32-bit values, because a status may be written
        // as a negative number while selectors and scopes are unsigned.
        if (n < INT32_MIN || n > static_cast<std::int64_t>(UINT32_MAX)) fail(where, "is out of range");
        // A negative number keeps its bit pattern: -50 becomes 4294967246, and the cast to
        // OSStatus in parseFailure turns it back into -50.
        return static_cast<std::uint32_t>(n);
    }
    fail(where, "must be four characters or a number");
}

// The value a table gives a name.
template <class T, std::size_t N>
T named(const std::pair<const char*, T> (&table)[N], const std::string& name, const std::string& where, const char* unknown) {
    // Compares text with text, so the match is exact and case-sensitive. The array is taken by
    // reference so that its length N is deduced, and the tables need no end marker.
    for (const auto& [key, value] : table) {
        if (name == key) return value;
    }
    fail(where, std::string(unknown) + " \"" + name + "\"");
}

// Serves device streams and the tap format alike. Missing keys take the values given here, so a
// tapFormat object that leaves out "channels" describes a mono stream.
SimStreamFormat parseStream(const json& j, const std::string& where) {
    allowKeys(j, where, {"rate", "channels", "sample", "interleaved"});
    SimStreamFormat s;
    s.sampleRate = number(j, "rate", where, 48000.0);
    if (s.sampleRate <= 0) fail(where + ".rate", "must be above 0");
    s.channels = static_cast<std::uint32_t>(integer(j, "channels", where, 1, 1, 64));
    static const std::pair<const char*, SimStreamFormat::Sample> samples[] = {{"float32", SimStreamFormat::Sample::float32},
                                                                              {"int16", SimStreamFormat::Sample::int16}};
    s.sample = named(samples, text(j, "sample", where, "float32"), where + ".sample", "unknown sample format");
    s.interleaved = flag(j, "interleaved", where, true);
    return s;
}

// Accepts one stream object as shorthand for a list of one. A missing key and an empty list both
// mean that the device has no streams in that direction.
std::vector<SimStreamFormat> parseStreams(const json& object, const char* key, const std::string& where) {
    std::vector<SimStreamFormat> streams;
    if (!object.contains(key)) return streams;
    const json& v = object[key];
    std::string at = where + "." + key;
    if (v.is_array()) {
        // The index goes into the path so that an error points at the stream, as in
        // "devices[0].input[1].rate"; a lone object is reported without an index.
        for (std::size_t i = 0; i < v.size(); ++i) streams.push_back(parseStream(v[i], at + "[" + std::to_string(i) + "]"));
    } else {
        streams.push_back(parseStream(v, at));
    }
    return streams;
}

// The fallback counts only when the key is missing. A signal that is given starts from a fresh
// SimSignal and takes nothing over from the fallback.
SimSignal parseSignal(const json& object, const std::string& where, SimSignal fallback) {
    if (!object.contains("signal")) return fallback;
    const json& v = object["signal"];
    std::string at = where + ".signal";
    SimSignal s;
    std::string type;
    // A bare string names just the kind, and the other fields keep their defaults, so "sine" means
    // 440 Hz at amplitude 0.5.
    if (v.is_string()) {
        type = v.get<std::string>();
    } else {
        allowKeys(v, at, {"type", "frequency", "amplitude"});
        type = text(v, "type", at, "sine");
        s.frequency = number(v, "frequency", at, 440.0);
        s.amplitude = number(v, "amplitude", at, 0.5);
    }
    static const std::pair<const char*, SimSignal::Kind> kinds[] = {
        {"sine", SimSignal::Kind::sine}, {"silence", SimSignal::Kind::silence}, {"none", SimSignal::Kind::none}};
    s.kind = named(kinds, type, at, "unknown signal type");
    // These limits hold for every kind, so a silence that states a frequency of 0 is refused as
    // well.
    if (s.frequency <= 0) fail(at + ".frequency", "must be above 0");
    if (s.amplitude < 0 || s.amplitude > 1) fail(at + ".amplitude", "must be from 0 through 1");
    return s;
}

// Tries the readable names first and then falls through to code. "usb" is found in the table,
// while "pci " is not and is read as a four-character code; a number skips the table.
std::uint32_t parseTransport(const json& v, const std::string& where) {
    static const std::pair<const char*, std::uint32_t> names[] = {
        {"built-in", kAudioDeviceTransportTypeBuiltIn},        {"usb", kAudioDeviceTransportTypeUSB},
        {"bluetooth", kAudioDeviceTransportTypeBluetooth},     {"bluetooth-le", kAudioDeviceTransportTypeBluetoothLE},
        {"airplay", kAudioDeviceTransportTypeAirPlay},         {"hdmi", kAudioDeviceTransportTypeHDMI},
        {"displayport", kAudioDeviceTransportTypeDisplayPort}, {"thunderbolt", kAudioDeviceTransportTypeThunderbolt},
        {"virtual", kAudioDeviceTransportTypeVirtual},         {"aggregate", kAudioDeviceTransportTypeAggregate},
        {"unknown", kAudioDeviceTransportTypeUnknown},
    };
    if (v.is_string()) {
        for (const auto& [name, value] : names) {
            if (v.get<std::string>() == name) return value;
        }
    }
    return code(v, where);
}

// Reads one device by itself. That the UID is present and unique is checked in parse, which sees
// the whole list.
SimDevice parseDevice(const json& j, const std::string& where) {
    allowKeys(j, where,
              {"id", "uid", "name", "transport", "input", "output", "signal", "ioFrames", "hostTimeOffset", "dataSources",
               "dataSource", "mute", "connected"});
    SimDevice d;
    // Ids start at 2 because Core Audio reserves 0 for the unknown object and 1 for the system
    // object. Without the key the optional stays empty, which asks for an id to be assigned.
    if (j.contains("id")) d.id = static_cast<AudioObjectID>(integer(j, "id", where, 0, 2, UINT32_MAX));
    d.uid = text(j, "uid", where);
    // The UID has to be read before the name, since it stands in for a missing one.
    d.name = text(j, "name", where, d.uid);
    if (j.contains("transport")) d.transport = parseTransport(j["transport"], where + ".transport");
    d.inputStreams = parseStreams(j, "input", where);
    d.outputStreams = parseStreams(j, "output", where);
    d.signal = parseSignal(j, where, d.signal);
    d.ioFrames = static_cast<std::uint32_t>(integer(j, "ioFrames", where, 512, 1, 1 << 20));
    d.hostTimeOffset = number(j, "hostTimeOffset", where, 0.0);
    if (j.contains("dataSources")) {
        const json& list = j["dataSources"];
        if (!list.is_array()) fail(where + ".dataSources", "must be a list");
        for (std::size_t i = 0; i < list.size(); ++i) {
            std::string at = where + ".dataSources[" + std::to_string(i) + "]";
            allowKeys(list[i], at, {"id", "name"});
            d.dataSources.push_back(
                {static_cast<std::uint32_t>(integer(list[i], "id", at, 0, 0, UINT32_MAX)), text(list[i], "name", at)});
        }
    }
    // Read only when present, so that an empty optional (no source chosen) stays distinct from a
    // source whose id is 0.
    if (j.contains("dataSource")) d.dataSource = static_cast<std::uint32_t>(integer(j, "dataSource", where, 0, 0, UINT32_MAX));
    // The mere presence of the key gives the device an input mute. An empty object means settable
    // and not muted, and a plain true or false is refused by allowKeys.
    if (j.contains("mute")) {
        std::string at = where + ".mute";
        allowKeys(j["mute"], at, {"settable", "muted"});
        d.mute = SimMute{flag(j["mute"], "settable", at, true), flag(j["mute"], "muted", at, false)};
    }
    d.connected = flag(j, "connected", where, true);
    return d;
}

SimProcess parseProcess(const json& j, const std::string& where) {
    allowKeys(j, where,
              {"id", "pid", "parent", "bundleId", "executable", "appName", "audioObject", "runningInput", "runningOutput",
               "outputDevices", "signal", "declaredPid", "declaredExecutable", "peerPid"});
    SimProcess p;
    if (j.contains("id")) p.id = static_cast<AudioObjectID>(integer(j, "id", where, 0, 2, UINT32_MAX));
    // The pid identifies the process to events and failures, so it has no default. Testing for it
    // here gives a clearer message than a range error would.
    if (!j.contains("pid")) fail(where, "needs a pid");
    p.pid = static_cast<std::int32_t>(integer(j, "pid", where, 0, 1, INT32_MAX));
    p.parent = static_cast<std::int32_t>(integer(j, "parent", where, 1, 0, INT32_MAX));
    p.bundleId = text(j, "bundleId", where);
    p.executable = text(j, "executable", where);
    p.appName = text(j, "appName", where);
    p.audioObject = flag(j, "audioObject", where, true);
    p.runningInput = flag(j, "runningInput", where, false);
    p.runningOutput = flag(j, "runningOutput", where, false);
    if (j.contains("outputDevices")) {
        const json& list = j["outputDevices"];
        if (!list.is_array()) fail(where + ".outputDevices", "must be a list of device UIDs");
        for (const json& uid : list) {
            if (!uid.is_string()) fail(where + ".outputDevices", "must be a list of device UIDs");
            // The UIDs are checked just for their type here; parse matches them against the
            // devices.
            p.outputDevices.push_back(uid.get<std::string>());
        }
    }
    p.signal = parseSignal(j, where, p.signal);
    if (j.contains("declaredPid")) {
        // Takes the full signed range, unlike the true pid above, because this is merely what the
        // process claims and may be nonsense on purpose.
        p.declaredPid = static_cast<std::int32_t>(integer(j, "declaredPid", where, 0, INT32_MIN, INT32_MAX));
    }
    if (j.contains("declaredExecutable")) p.declaredExecutable = text(j, "declaredExecutable", where);
    p.peerPid = flag(j, "peerPid", where, false);
    return p;
}

// Reads the kind first, because it decides which other keys are required. The table gives the
// spelling used in the file for each kind.
SimEvent parseEvent(const json& j, const std::string& where) {
    // This list is the union of the keys of all the kinds; the branches below pick the ones that a
    // kind needs.
    allowKeys(j, where, {"at", "type", "device", "pid", "id", "rate", "value"});
    static const std::pair<const char*, SimEvent::Kind> kinds[] = {
        {"unplug", SimEvent::Kind::unplug},
        {"replug", SimEvent::Kind::replug},
        {"defaultInput", SimEvent::Kind::defaultInput},
        {"defaultOutput", SimEvent::Kind::defaultOutput},
        {"dataSource", SimEvent::Kind::dataSource},
        {"sampleRate", SimEvent::Kind::sampleRate},
        {"mute", SimEvent::Kind::mute},
        {"processStart", SimEvent::Kind::processStart},
        {"processExit", SimEvent::Kind::processExit},
        {"runningInput", SimEvent::Kind::runningInput},
        {"runningOutput", SimEvent::Kind::runningOutput},
    };
    SimEvent e;
    e.at = number(j, "at", where, 0.0);
    if (e.at < 0) fail(where + ".at", "must not be negative");
    e.kind = named(kinds, text(j, "type", where), where + ".type", "unknown event type");
    bool isDefault = e.kind == SimEvent::Kind::defaultInput || e.kind == SimEvent::Kind::defaultOutput;
    bool isProcess = e.kind == SimEvent::Kind::processStart || e.kind == SimEvent::Kind::processExit ||
                     e.kind == SimEvent::Kind::runningInput || e.kind == SimEvent::Kind::runningOutput;
    // Each event has one target: a pid for process events, a device UID for the rest.
    if (isProcess) {
        if (!j.contains("pid")) fail(where, "needs a pid");
        e.pid = static_cast<std::int32_t>(integer(j, "pid", where, 0, 1, INT32_MAX));
    } else if (isDefault && j.contains("device") && j["device"].is_null()) {
        e.device.clear();
    } else {
        if (!j.contains("device")) fail(where, "needs a device");
        e.device = text(j, "device", where);
    }
    switch (e.kind) {
    case SimEvent::Kind::dataSource:
        if (!j.contains("id")) fail(where, "needs an id");
        e.dataSource = static_cast<std::uint32_t>(integer(j, "id", where, 0, 0, UINT32_MAX));
        break;
    case SimEvent::Kind::sampleRate:
        // The fallback of 0 makes a missing rate fail the check that follows, so no separate test
        // for the key is needed.
        e.sampleRate = number(j, "rate", where, 0.0);
        if (e.sampleRate <= 0) fail(where + ".rate", "must be above 0");
        break;
    case SimEvent::Kind::mute:
    case SimEvent::Kind::runningInput:
    case SimEvent::Kind::runningOutput:
        if (!j.contains("value")) fail(where, "needs a value");
        e.value = flag(j, "value", where, false);
        break;
    // The remaining kinds are complete with their time and target.
    default: break;
    }
    return e;
}

// Reads what fails, where and how often. Parts that are left out keep the defaults of SimFailure,
// so an entry with just an "op" applies to any object, selector and scope.
SimFailure parseFailure(const json& j, const std::string& where) {
    allowKeys(j, where, {"op", "object", "device", "process", "selector", "scope", "status", "change", "count"});
    static const std::pair<const char*, SimFailure::Operation> ops[] = {
        {"read", SimFailure::Operation::read},
        {"size", SimFailure::Operation::size},
        {"value", SimFailure::Operation::value},
        {"write", SimFailure::Operation::write},
        {"listen", SimFailure::Operation::listen},
        {"ioProcCreate", SimFailure::Operation::ioProcCreate},
        {"deviceStart", SimFailure::Operation::deviceStart},
        {"tapCreate", SimFailure::Operation::tapCreate},
        {"aggregateCreate", SimFailure::Operation::aggregateCreate},
        {"listChange", SimFailure::Operation::listChange},
        {"tapSilent", SimFailure::Operation::tapSilent},
    };
    SimFailure f;
    f.operation = named(ops, text(j, "op", where), where + ".op", "unknown failure");
    int targets =
        static_cast<int>(j.contains("object")) + static_cast<int>(j.contains("device")) + static_cast<int>(j.contains("process"));
    // The three target keys share one field, so with two of them given the order of the branches
    // below would silently decide.
    if (targets > 1) fail(where, "names more than one of object, device and process");
    if (j.contains("object")) {
        static const std::pair<const char*, SimFailure::Target> objects[] = {
            {"system", SimFailure::Target::system},
            {"tap", SimFailure::Target::tap},
            {"aggregate", SimFailure::Target::aggregate},
        };
        f.target = named(objects, text(j, "object", where), where + ".object", "unknown object");
    } else if (j.contains("device")) {
        f.target = SimFailure::Target::device;
        f.device = text(j, "device", where);
    } else if (j.contains("process")) {
        f.target = SimFailure::Target::process;
        // A process target is named by its pid, not by its audio object id, which may not be
        // assigned yet at this point.
        f.pid = static_cast<std::int32_t>(integer(j, "process", where, 0, 1, INT32_MAX));
    }
    if (j.contains("selector")) f.selector = code(j["selector"], where + ".selector");
    if (j.contains("scope")) f.scope = code(j["scope"], where + ".scope");
    if (j.contains("status")) f.status = static_cast<OSStatus>(code(j["status"], where + ".status"));
    // The direction is read and checked for every operation, though it has a meaning for list
    // changes alone.
    std::string change = text(j, "change", where, "grow");
    if (change != "grow" && change != "shrink") fail(where + ".change", "must be \"grow\" or \"shrink\"");
    f.grow = change == "grow";
    // Without the key the optional stays empty and the failure has no limit; a count of 0 is
    // refused, since such an entry would do nothing.
    if (j.contains("count")) f.count = static_cast<int>(integer(j, "count", where, 1, 1, INT32_MAX));
    return f;
}

// Applies one parser to each element in file order and gives it a path such as "events[3]" to put
// in front of its messages. A missing list and an empty one give the same result.
template <class T, class Parse>
std::vector<T> parseList(const json& root, const char* key, Parse parse) {
    std::vector<T> items;
    if (!root.contains(key)) return items;
    if (!root[key].is_array()) fail(key, "must be a list");
    for (std::size_t i = 0; i < root[key].size(); ++i) {
        items.push_back(parse(root[key][i], std::string(key) + "[" + std::to_string(i) + "]"));
    }
    return items;
}

// A missing key means granted, so a scenario that denies the microphone alone leaves system audio
// granted.
CapturePermission parsePermission(const json& object, const char* key, const std::string& where) {
    static const std::pair<const char*, CapturePermission> states[] = {
        {"granted", CapturePermission::granted},
        {"denied", CapturePermission::denied},
        {"not_asked", CapturePermission::notDetermined},
        {"unknown", CapturePermission::unknown},
    };
    return named(states, text(object, key, where, "granted"), where + "." + key, "unknown permission state");
}

// Null and a missing key both mean that there is no default device. Whether a given UID exists is
// checked in parse.
std::optional<std::string> optionalUid(const json& root, const char* key) {
    if (!root.contains(key) || root[key].is_null()) return std::nullopt;
    return text(root, key, "scenario");
}

} // namespace

SimScenario SimScenario::parse(const std::string& jsonText) {
    json root;
    try {
        root = json::parse(jsonText);
    } catch (const json::parse_error& e) {
        fail("JSON", e.what());
    }
    // Also refuses a root that is not an object, such as a bare list, before any of the lookups
    // below touch it.
    allowKeys(root, "scenario",
              {"devices", "processes", "defaultInput", "defaultOutput", "tapFormat", "permissions", "events", "failures"});
    SimScenario s;
    s.devices = parseList<SimDevice>(root, "devices", parseDevice);
    s.processes = parseList<SimProcess>(root, "processes", parseProcess);
    s.defaultInput = optionalUid(root, "defaultInput");
    s.defaultOutput = optionalUid(root, "defaultOutput");
    if (root.contains("tapFormat")) s.tapFormat = parseStream(root["tapFormat"], "tapFormat");
    if (root.contains("permissions")) {
        allowKeys(root["permissions"], "permissions", {"microphone", "systemAudio"});
        s.microphonePermission = parsePermission(root["permissions"], "microphone", "permissions");
        s.systemAudioPermission = parsePermission(root["permissions"], "systemAudio", "permissions");
    }
    s.events = parseList<SimEvent>(root, "events", parseEvent);
    s.failures = parseList<SimFailure>(root, "failures", parseFailure);

    // The cross-checks wait until everything has been read, because they compare lists with one
    // another and the order of keys in the file must not matter.
    std::set<std::string> uids;
    for (const SimDevice& d : s.devices) {
        if (d.uid.empty()) fail("devices", "every device needs a non-empty uid");
        // Inserting reports whether the UID was new, so one pass finds duplicates and builds the
        // set that knownDevice searches.
        if (!uids.insert(d.uid).second) fail("devices", "uid \"" + d.uid + "\" appears twice");
    }
    // Captures the set by reference and gives right answers only once the loop above has filled
    // it.
    auto knownDevice = [&](const std::string& uid, const std::string& where) {
        if (!uids.count(uid)) fail(where, "names no device \"" + uid + "\"");
    };
    if (s.defaultInput) knownDevice(*s.defaultInput, "defaultInput");
    if (s.defaultOutput) knownDevice(*s.defaultOutput, "defaultOutput");
    std::set<std::int32_t> pids;
    for (const SimProcess& p : s.processes) {
        if (!pids.insert(p.pid).second) fail("processes", "pid " + std::to_string(p.pid) + " appears twice");
        for (const std::string& uid : p.outputDevices) knownDevice(uid, "processes.outputDevices");
    }
    for (const SimEvent& e : s.events) {
        // Process events and default changes to none carry no device, so there is nothing to look
        // up for them.
        if (!e.device.empty()) knownDevice(e.device, "events.device");
        bool isProcess = e.kind == SimEvent::Kind::processStart || e.kind == SimEvent::Kind::processExit ||
                         e.kind == SimEvent::Kind::runningInput || e.kind == SimEvent::Kind::runningOutput;
        // A processStart needs its process in the list too: the event makes a described process
        // appear and does not create one.
        if (isProcess && !pids.count(e.pid)) fail("events.pid", "names no process " + std::to_string(e.pid));
    }
    for (const SimFailure& f : s.failures) {
        if (f.target == SimFailure::Target::device) knownDevice(f.device, "failures.device");
    }
    return s;
}

SimScenario SimScenario::load(const std::string& path) {
    // A scenario is a page of JSON; anything near this size is no scenario.
    constexpr std::uint64_t kMostBytes = std::uint64_t{16} << 20;
    tolvek::io::FileReadFailure failure;
    // The limit is 16 * 1048576 = 16777216 bytes. The text comes back empty-handed as nullopt on
    // failure, and the reason is then in failure.
    const std::optional<std::string> text = tolvek::io::readWholeFile(path, kMostBytes, &failure);
    if (!text) throw SimScenarioError("audio scenario: cannot read \"" + path + "\": " + failure.description);
    // Errors in the content pass through unchanged and name the place in the scenario, not the
    // path of the file.
    return parse(*text);
}

} // namespace tolvek::audio::sim
