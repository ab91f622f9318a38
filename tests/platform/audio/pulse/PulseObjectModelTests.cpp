/*
 * Feeds hand-built PulseAudio server snapshots to transportOf, processesOf and PulseObjectModel,
 * and checks what comes back as Core Audio style objects and properties. desktop() supplies the
 * common snapshot by value, so a test can change its copy without touching another test. Model
 * tests hand the snapshot to setState first, then find objects through the ids and byUID helpers
 * and query them with read, text or lookup. The tap tests go one step further: addTap gives a tap
 * whose UID goes into addAggregate, and the resulting aggregate is what plan and followedStreams
 * are asked about.
 */
#include "platform/audio/pulse/PulseObjectModel.h"

#include "tests/platform/audio/SimTestSupport.h"
#include "tests/support/UserLocale.h"

#include <gtest/gtest.h>

using namespace tolvek::audio;
using namespace tolvek::audio::pulse;
using tolvek::audio::testing::at;

namespace {

constexpr AudioObjectPropertyScope kIn = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope kOut = kAudioObjectPropertyScopeOutput;

// Sinks get two channels and sources one, so a test that mixes up the two directions sees a wrong
// channel count. The name doubles as the UID that byUID searches for.
PulseDevice device(bool isSink, std::uint32_t index, std::string name, PulseProperties properties = {}) {
    PulseDevice d;
    d.isSink = isSink;
    d.index = index;
    d.name = name;
    d.description = "Description of " + name;
    d.rate = 48000;
    d.channels = isSink ? 2 : 1;
    d.properties = std::move(properties);
    // monitorOf names its source from this field, so it has to be given a sink built here; a
    // source leaves the field unset.
    if (isSink) d.monitorSourceName = name + ".monitor";
    return d;
}

// The index counts among sources, not sinks: in desktop() the monitor is source 0 and belongs to
// sink 0. The link back to the sink is monitorOfSink, which holds the sink's index rather than its
// name.
PulseDevice monitorOf(const PulseDevice& sink, std::uint32_t index) {
    PulseDevice m = device(false, index, sink.monitorSourceName);
    m.monitorOfSink = sink.index;
    return m;
}

// The device number is a sink index when playback is true and a source index otherwise, so the
// same 0 means the speakers for a player and their monitor for a recorder. Passing kPulseNoIndex
// as client makes a stream that belongs to no client.
PulseStream stream(bool playback, std::uint32_t index, std::uint32_t client, std::uint32_t device, PulseProperties properties = {},
                   bool corked = false) {
    return PulseStream{playback, index, client, device, corked, std::move(properties)};
}

// Speakers (sink 0) with a headphone port, a microphone (source 1), the speakers' monitor
// (source 0), two players and a recorder.
PulseServerState desktop() {
    PulseServerState s;
    PulseDevice speakers = device(true, 0, "alsa_output.pci", {{"device.bus", "pci"}});
    speakers.ports = {{"analog-output-speaker", "Speakers"}, {"analog-output-headphones", "Headphones"}};
    // The active port is deliberately not the first in the list, so an answer taken from the first
    // port would fail the data source checks.
    speakers.activePort = "analog-output-headphones";
    s.sinks = {speakers};
    // The microphone has to stay last: later tests remove it with sources.pop_back() or renumber
    // it through sources.back().
    s.sources = {monitorOf(speakers, 0), device(false, 1, "alsa_input.usb", {{"device.bus", "usb"}})};
    s.defaultSink = "alsa_output.pci";
    s.defaultSource = "alsa_input.usb";
    s.clients = {{10, {{"application.process.id", "100"}}}, {11, {{"application.process.id", "200"}}}};
    // Stream 5 identifies its application by id, stream 6 by binary name alone. Stream 6 is also
    // corked, so it exists without counting as running output.
    s.sinkInputs = {stream(true, 5, 10, 0, {{"application.id", "org.example.Player"}}),
                    stream(true, 6, 11, 0, {{"application.process.binary", "mpv"}}, true)};
    // Client 11 both plays (stream 6) and records the microphone (stream 3). Stream 4 has no
    // client and records the monitor, so it must add neither a process nor microphone use.
    s.sourceOutputs = {stream(false, 3, 11, 1), stream(false, 4, kPulseNoIndex, 0)};
    return s;
}

// Reads a fixed-size property. T must have the exact layout of the property's bytes, for example a
// 32-bit integer for a flag or double for a sample rate. Failures use EXPECT because ASSERT can
// return only from void functions, so the caller carries on with whatever result holds.
template <class T>
T read(const PulseObjectModel& model, AudioObjectID object, AudioObjectPropertyAddress address) {
    PropertyValue value;
    EXPECT_EQ(model.lookup(object, address, std::nullopt, value), 0) << fourCCText(address.mSelector);
    T result{};
    std::uint32_t size = sizeof result;
    EXPECT_EQ(value.copyTo(size, &result), 0);
    return result;
}

// Reads a property whose value is an array of object ids. An id takes 4 bytes, so 8 bytes of
// payload give two ids and an empty payload gives an empty list.
std::vector<AudioObjectID> ids(const PulseObjectModel& model, AudioObjectID object, AudioObjectPropertyAddress address) {
    PropertyValue value;
    EXPECT_EQ(model.lookup(object, address, std::nullopt, value), 0);
    std::vector<AudioObjectID> list(value.bytes.size() / 4);
    std::uint32_t size = static_cast<std::uint32_t>(list.size() * 4);
    value.copyTo(size, list.data());
    return list;
}

// The qualifier carries the extra argument some properties need, such as the port id whose name is
// wanted.
std::string text(const PulseObjectModel& model, AudioObjectID object, AudioObjectPropertyAddress address,
                 std::optional<std::uint32_t> qualifier = std::nullopt) {
    PropertyValue value;
    EXPECT_EQ(model.lookup(object, address, qualifier, value), 0) << fourCCText(address.mSelector);
    // The marker keeps a value without text apart from one whose text is empty; the bundle id
    // check for the second process relies on that difference.
    return value.text.value_or("<none>");
}

// Searches the current device list, so a device that has left the snapshot is not found even if
// the model still knows its id. It then returns kAudioObjectUnknown without failing the test by
// itself.
AudioObjectID byUID(const PulseObjectModel& model, const std::string& uid) {
    for (AudioObjectID id : ids(model, kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices))) {
        if (text(model, id, at(kAudioDevicePropertyDeviceUID)) == uid) return id;
    }
    return kAudioObjectUnknown;
}

} // namespace

// The table fixes which property wins when several are present. A PCI card is built in with a
// speaker port but HDMI with hdmi-output-0, so the route outranks the bus; a filter on USB is
// virtual, so the class outranks the bus too.
TEST(PulseServerState, TransportFollowsBusApiClassAndRoute) {
    struct Case {
        PulseProperties properties;
        std::optional<std::string> port;
        std::uint32_t transport;
    };
    // The profile name stands in for the port where there is none: output:hdmi-stereo makes a PCI
    // device HDMI, and bap-sink turns Bluetooth into Bluetooth LE. With no properties at all the
    // answer is unknown, not built in.
    const Case cases[] = {
        {{{"device.bus", "pci"}}, "analog-output-speaker", kAudioDeviceTransportTypeBuiltIn},
        {{{"device.bus", "platform"}}, std::nullopt, kAudioDeviceTransportTypeBuiltIn},
        {{{"device.form_factor", "internal"}}, std::nullopt, kAudioDeviceTransportTypeBuiltIn},
        {{{"device.bus", "pci"}}, "hdmi-output-0", kAudioDeviceTransportTypeHDMI},
        {{{"device.bus", "pci"}, {"device.profile.name", "output:hdmi-stereo"}}, std::nullopt, kAudioDeviceTransportTypeHDMI},
        {{{"device.bus", "usb"}}, "analog-input-mic", kAudioDeviceTransportTypeUSB},
        {{{"device.api", "bluez"}, {"device.bus", "bluetooth"}}, "headset-output", kAudioDeviceTransportTypeBluetooth},
        {{{"device.api", "bluez5"}, {"device.profile.name", "bap-sink"}}, std::nullopt, kAudioDeviceTransportTypeBluetoothLE},
        {{{"device.class", "abstract"}}, std::nullopt, kAudioDeviceTransportTypeVirtual},
        {{{"device.class", "filter"}, {"device.bus", "usb"}}, std::nullopt, kAudioDeviceTransportTypeVirtual},
        // PipeWire's null sink, and a source made by the same factory.
        {{{"factory.name", "support.null-audio-sink"}}, std::nullopt, kAudioDeviceTransportTypeVirtual},
        {{{"factory.name", "support.null-audio-sink"}, {"media.class", "Audio/Source/Virtual"}},
         std::nullopt,
         kAudioDeviceTransportTypeVirtual},
        {{{"factory.name", "api.alsa.pcm.sink"}, {"device.bus", "pci"}}, std::nullopt, kAudioDeviceTransportTypeBuiltIn},
        {{{"device.bus", "firewire"}}, std::nullopt, kAudioDeviceTransportTypeFireWire},
        {{}, std::nullopt, kAudioDeviceTransportTypeUnknown},
    };
    for (const Case& c : cases) {
        PulseDevice d = device(true, 0, "x", c.properties);
        d.activePort = c.port;
        // Comparing the four-character texts rather than the raw integers makes a mismatch
        // readable in the test output.
        EXPECT_EQ(fourCCText(transportOf(d)), fourCCText(c.transport)) << c.port.value_or("");
    }
}

TEST(PulseServerState, TransportIgnoresTheLetterCaseOfPropertiesInEveryLocale) {
    // A Turkish locale has no lower case "i" for "I": "PCI" must still be the PCI bus.
    const std::pair<PulseProperties, std::uint32_t> cases[] = {
        {{{"device.bus", "PCI"}}, kAudioDeviceTransportTypeBuiltIn},
        {{{"device.bus", "ISA"}}, kAudioDeviceTransportTypeBuiltIn},
        {{{"device.form_factor", "Internal"}}, kAudioDeviceTransportTypeBuiltIn},
        {{{"device.bus", "USB"}}, kAudioDeviceTransportTypeUSB},
        {{{"device.class", "FILTER"}, {"device.bus", "USB"}}, kAudioDeviceTransportTypeVirtual},
        {{{"device.api", "BLUEZ5"}, {"device.profile.name", "LE-AUDIO-SINK"}}, kAudioDeviceTransportTypeBluetoothLE},
    };
    // The C locale is the control run: a failure under tr_TR.UTF-8 alone points to case conversion
    // that depends on the locale.
    for (const char* locale : {"C", "tr_TR.UTF-8"}) {
        // Declared inside the loop, so each locale object is destroyed before the next one is
        // made.
        const tolvek::testing::UserLocale user(locale);
        for (const auto& [properties, transport] : cases) {
            EXPECT_EQ(fourCCText(transportOf(device(true, 0, "x", properties))), fourCCText(transport))
                << properties.begin()->second << " in " << locale;
        }
    }
}

TEST(PulseServerState, ProcessesGroupStreamsByTheMostTrustedPid) {
    PulseServerState s = desktop();
    // The name matters because the server-verified pid counts for PipeWire; the peer pid table
    // further down shows the same property ignored under plain pulseaudio.
    s.serverName = "PulseAudio (on PipeWire 1.0.5)";
    // A client whose server-verified pid differs from what it claims is filed under the
    // verified one; a client with no pid at all under its connection.
    s.clients.push_back({12, {{"pipewire.sec.pid", "300"}, {"application.process.id", "100"}}});
    // With an empty property list there is no pid to file under, so the client's index becomes the
    // key, client:13.
    s.clients.push_back({13, {}});
    s.sinkInputs.push_back(stream(true, 7, 12, 0, {{"application.id", "org.example.Claimed"}}));
    s.sinkInputs.push_back(stream(true, 8, 13, 0));
    std::vector<PulseProcess> processes = processesOf(s);
    // Clients 10, 11, 12 and 13 give one process each. Stream 4 has no client and adds none.
    // ASSERT stops the test here, before the indexing below could run past the end.
    ASSERT_EQ(processes.size(), 4u);
    EXPECT_EQ(processes[0].pid, 100);
    EXPECT_EQ(processes[0].bundleID, "org.example.Player");
    EXPECT_TRUE(processes[0].runningOutput);
    EXPECT_EQ(processes[1].pid, 200);
    EXPECT_EQ(processes[1].binary, "mpv");
    EXPECT_FALSE(processes[1].runningOutput) << "its only playback is corked";
    // Stream 3 of client 11 records source 1, the microphone. Input and output activity are judged
    // apart, so the corked playback does not hide it.
    EXPECT_TRUE(processes[1].runningInput);
    EXPECT_EQ(processes[1].sources, std::vector<std::uint32_t>{1});
    EXPECT_EQ(processes[2].key, "pid:300");
    EXPECT_EQ(processes[2].peerPid, 300);
    // Both this entry and processes[0] now report pid 100, so pid is not unique among processes;
    // key is what tells them apart.
    EXPECT_EQ(processes[2].pid, 100) << "the claim stays readable as the declared pid";
    EXPECT_EQ(processes[3].pid, std::nullopt);
    EXPECT_EQ(processes[3].key, "client:13");
}

// Two pids are served with different rules. The plain pid prefers the application's own
// declaration and falls back to the verified one. The peer pid comes from the client's
// pipewire.sec.pid alone, under a PipeWire server, and is withheld when the client came through
// pipewire-pulse.
TEST(PulseObjectModel, PeerPidIsServedOnlyWhereTheServerVouchesForIt) {
    // An empty optional in the last three fields means that the property must give no answer, not
    // that it must be 0 or an empty string.
    struct Case {
        const char* what;
        std::string serverName;
        PulseProperties client;
        PulseProperties stream;
        std::optional<std::int32_t> pid;     // 'ppid'
        std::optional<std::int32_t> peerPid; // 'ppcr'
        std::optional<std::string> binary;   // 'pexe'
    };
    const std::string pipeWire = "PulseAudio (on PipeWire 1.0.5)";
    // Neighbouring cases differ in few properties, to isolate one rule. With sec.pid 300 and a
    // declared 301 the pid is 301 and the peer pid 300; once client.api is pipewire-pulse, the
    // verified 40 belongs to the go-between and the peer pid disappears, while 301 remains.
    const Case cases[] = {
        {"PipeWire: the server's pid from the client",
         pipeWire,
         {{"pipewire.sec.pid", "300"}, {"application.process.id", "301"}, {"application.process.binary", "zoom"}},
         {},
         301,
         300,
         "zoom"},
        {"PipeWire, no declared pid: the verified one", pipeWire, {{"pipewire.sec.pid", "300"}}, {}, 300, 300, std::nullopt},
        {"PipeWire: through its PulseAudio server the pid is that server's",
         pipeWire,
         {{"pipewire.sec.pid", "40"},
          {"client.api", "pipewire-pulse"},
          {"application.process.id", "301"},
          {"application.process.binary", "pacat"}},
         {},
         301,
         std::nullopt,
         "pacat"},
        {"PipeWire: another interface keeps the verified pid",
         pipeWire,
         {{"pipewire.sec.pid", "300"}, {"client.api", "jack"}, {"application.process.id", "301"}},
         {},
         301,
         300,
         std::nullopt},
        {"PipeWire: a stream's own sec.pid is the application's word",
         pipeWire,
         {{"application.process.id", "301"}},
         {{"pipewire.sec.pid", "1"}},
         301,
         std::nullopt,
         std::nullopt},
        {"PulseAudio: a client may write sec.pid itself",
         "pulseaudio",
         {{"pipewire.sec.pid", "1"}, {"application.process.id", "301"}, {"application.process.binary", "pacat"}},
         {},
         301,
         std::nullopt,
         "pacat"},
        {"the client's declaration before the stream's",
         "pulseaudio",
         {{"application.process.id", "301"}, {"application.process.binary", "pacat"}},
         {{"application.process.id", "999"}, {"application.process.binary", "other"}},
         301,
         std::nullopt,
         "pacat"},
        {"the stream's when the client says nothing",
         "pulseaudio",
         {},
         {{"application.process.id", "999"}, {"application.process.binary", "other"}},
         999,
         std::nullopt,
         "other"},
        {"malformed pids are no pids",
         pipeWire,
         {{"pipewire.sec.pid", "-3"}, {"application.process.id", "12x"}},
         {},
         std::nullopt,
         std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PulseServerState s = desktop();
        s.serverName = c.serverName;
        s.clients = {{20, c.client}};
        // desktop()'s players belong to clients 10 and 11, which the line above removed. Clearing
        // them leaves a single recording by client 20, hence exactly one process object.
        s.sinkInputs = {};
        s.sourceOutputs = {stream(false, 3, 20, 1, c.stream)};
        PulseObjectModel model;
        model.setState(s);
        auto processes = ids(model, kAudioObjectSystemObject, at(kAudioHardwarePropertyProcessObjectList));
        // This holds for the malformed case too: a client without a usable pid still gets a
        // process object, it just has no pid to report.
        ASSERT_EQ(processes.size(), 1u);
        // Turns any error status into an empty optional, so the table can say that a property is
        // absent without fixing which error is returned.
        auto answer = [&](AudioObjectPropertySelector selector) {
            PropertyValue value;
            return model.lookup(processes[0], at(selector), std::nullopt, value) == 0 ? std::optional(value) : std::nullopt;
        };
        // An absent pid returns early and stays distinct from a pid of 0, which the default value
        // of n would otherwise suggest.
        auto number = [&](AudioObjectPropertySelector selector) -> std::optional<std::int32_t> {
            auto value = answer(selector);
            if (!value) return std::nullopt;
            std::int32_t n = 0;
            std::uint32_t size = sizeof n;
            EXPECT_EQ(value->copyTo(size, &n), 0);
            return n;
        };
        EXPECT_EQ(number(kAudioProcessPropertyPID), c.pid);
        EXPECT_EQ(number(kAudioProcessPropertyPeerPID), c.peerPid);
        auto binary = answer(kAudioProcessPropertyExecutableName);
        // A refused lookup and a value without text both become nullopt here, so either one
        // satisfies a case that expects no binary.
        EXPECT_EQ(binary ? binary->text : std::nullopt, c.binary);
    }
}

TEST(PulseServerState, ApplicationsBehindPipeWiresPulseAudioServerAreEachTheirOwnProcess) {
    // As PipeWire 0.3.65 lists them: the pid it verified is its PulseAudio server's on
    // every client that server made, and each application's own pid is only declared.
    PulseServerState s = desktop();
    s.serverName = "PulseAudio (on PipeWire 0.3.65)";
    // Shared by both applications: grouping by the verified pid would merge them into one process
    // under pid:40.
    const PulseProperties viaPulse{{"pipewire.sec.pid", "40"}, {"client.api", "pipewire-pulse"}};
    PulseProperties player = viaPulse, recorder = viaPulse;
    player.insert({{"application.process.id", "301"}, {"application.process.binary", "paplay"}});
    recorder.insert({{"application.process.id", "302"}, {"application.process.binary", "pacat"}});
    // The third client connects to PipeWire directly: it has no client.api and declares no pid, so
    // its verified 303 becomes the key.
    s.clients = {{20, player}, {21, recorder}, {22, {{"pipewire.sec.pid", "303"}, {"application.process.binary", "pw-cat"}}}};
    s.sinkInputs = {stream(true, 5, 20, 0), stream(true, 6, 21, 0), stream(true, 7, 22, 0)};
    s.sourceOutputs = {};
    std::vector<PulseProcess> processes = processesOf(s);
    ASSERT_EQ(processes.size(), 3u);
    const std::pair<std::string, std::string> expected[] = {{"pid:301", "paplay"}, {"pid:302", "pacat"}, {"pid:303", "pw-cat"}};
    for (std::size_t i = 0; i < processes.size(); ++i) {
        EXPECT_EQ(processes[i].key, expected[i].first);
        EXPECT_EQ(processes[i].binary, expected[i].second);
        // The streams were numbered 5, 6 and 7 in client order, so process i must own exactly
        // stream 5 + i, for example 6 for pid:302. This catches a stream filed under the wrong
        // application.
        EXPECT_EQ(processes[i].sinkInputs, std::vector<std::uint32_t>{static_cast<std::uint32_t>(5 + i)});
    }
}

TEST(PulseServerState, RecordingAMonitorOrTheServersOwnStreamsIsNoMicrophoneUse) {
    PulseServerState s = desktop();
    // Stream 3 has a client but records source 0, the monitor; stream 4 records the microphone but
    // has no client. Each lacks one of the two things that make microphone use. The two processes
    // still come from playback streams 5 and 6.
    s.sourceOutputs = {stream(false, 3, 10, 0), stream(false, 4, kPulseNoIndex, 1)};
    std::vector<PulseProcess> processes = processesOf(s);
    ASSERT_EQ(processes.size(), 2u); // the module's stream makes no process
    EXPECT_FALSE(processes[0].runningInput);
    EXPECT_TRUE(processes[0].sources.empty());
}

TEST(PulseObjectModel, DevicesAreSinksAndNonMonitorSourcesWithTheirProperties) {
    PulseObjectModel model;
    model.setState(desktop());
    auto devices = ids(model, kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices));
    // The server lists three devices: one sink, one monitor and one microphone.
    ASSERT_EQ(devices.size(), 2u) << "the monitor is no device";
    AudioObjectID speakers = byUID(model, "alsa_output.pci");
    AudioObjectID mic = byUID(model, "alsa_input.usb");
    // The snapshot gives its defaults as names; the model has to answer with the ids of the
    // matching device objects.
    EXPECT_EQ(read<AudioObjectID>(model, kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultOutputDevice)), speakers);
    EXPECT_EQ(read<AudioObjectID>(model, kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultInputDevice)), mic);
    EXPECT_EQ(text(model, speakers, at(kAudioObjectPropertyName)), "Description of alsa_output.pci");
    EXPECT_EQ(read<std::uint32_t>(model, speakers, at(kAudioDevicePropertyTransportType)), kAudioDeviceTransportTypeBuiltIn);
    EXPECT_EQ(read<double>(model, mic, at(kAudioDevicePropertyNominalSampleRate)), 48000.0);

    // Expected buffer and channel counts for one direction of a device. The direction a device
    // lacks must answer with an empty list, not with an error.
    struct Layout {
        AudioObjectID device;
        AudioObjectPropertyScope scope;
        std::uint32_t buffers;
        std::uint32_t channels;
    };
    for (const Layout& l :
         {Layout{speakers, kOut, 1, 2}, Layout{speakers, kIn, 0, 0}, Layout{mic, kIn, 1, 1}, Layout{mic, kOut, 0, 0}}) {
        PropertyValue value;
        ASSERT_EQ(model.lookup(l.device, at(kAudioDevicePropertyStreamConfiguration, l.scope), std::nullopt, value), 0);
        // AudioBufferList is a variable-length structure that starts with its buffer count. That
        // is why the count is checked first and mBuffers[0] is read only when a buffer is
        // expected.
        const auto* list = reinterpret_cast<const AudioBufferList*>(value.bytes.data());
        EXPECT_EQ(list->mNumberBuffers, l.buffers);
        if (l.buffers) {
            EXPECT_EQ(list->mBuffers[0].mNumberChannels, l.channels);
        }
    }
    // The format is asked of the stream object, not of the device, so the stream id has to be
    // fetched first.
    auto streams = ids(model, mic, at(kAudioDevicePropertyStreams, kIn));
    ASSERT_EQ(streams.size(), 1u);
    auto format = read<AudioStreamBasicDescription>(model, streams[0], at(kAudioStreamPropertyVirtualFormat));
    EXPECT_EQ(format, floatStreamDescription(48000, 1));
    // Samples of different channels share one buffer, which agrees with the single buffer per
    // device in the layouts above.
    EXPECT_EQ(format.mFormatFlags & kAudioFormatFlagIsNonInterleaved, 0u);

    // The active port is the data source; its name comes by id.
    auto source = read<std::uint32_t>(model, speakers, at(kAudioDevicePropertyDataSource, kOut));
    // The data source is a number derived from the port's name. The same number is then passed
    // back as the qualifier to get the readable name.
    EXPECT_EQ(source, portID("analog-output-headphones"));
    EXPECT_EQ(text(model, speakers, at(kAudioDevicePropertyDataSourceNameForIDCFString, kOut), source), "Headphones");
    PropertyValue value;
    // The microphone has no ports and is also asked in the output scope, so the lookup must fail
    // instead of inventing a source id.
    EXPECT_NE(model.lookup(mic, at(kAudioDevicePropertyDataSource, kOut), std::nullopt, value), 0);
    // Mute belongs to inputs, and only it can be set.
    EXPECT_EQ(read<std::uint32_t>(model, mic, at(kAudioDevicePropertyMute, kIn)), 0u);
    EXPECT_TRUE(model.isPropertySettable(mic, at(kAudioDevicePropertyMute, kIn)));
    // The same selector and scope on a device without input: whether mute can be set depends on
    // the device, not on the address alone.
    EXPECT_FALSE(model.isPropertySettable(speakers, at(kAudioDevicePropertyMute, kIn)));
}

TEST(PulseObjectModel, AGoneDeviceAnswersOnlyNotAliveAndKeepsItsIdWhenItReturns) {
    PulseObjectModel model;
    model.setState(desktop());
    AudioObjectID mic = byUID(model, "alsa_input.usb");
    PulseServerState without = desktop();
    // Removes the microphone, the last source, and leaves the speakers' monitor as the one
    // remaining source.
    without.sources.pop_back();
    without.defaultSource = "alsa_output.pci.monitor"; // a monitor as default input is none
    model.setState(without);
    // read also expects the lookup to succeed, so a gone device must answer this question with 0,
    // while its name below fails with a bad object error.
    EXPECT_EQ(read<std::uint32_t>(model, mic, at(kAudioDevicePropertyDeviceIsAlive)), 0u);
    PropertyValue value;
    EXPECT_EQ(model.lookup(mic, at(kAudioObjectPropertyName), std::nullopt, value), kAudioHardwareBadObjectError);
    EXPECT_EQ(read<AudioObjectID>(model, kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultInputDevice)), kAudioObjectUnknown);
    model.setState(desktop());
    // A device is recognised by its UID across snapshots, so ids that a caller kept from before
    // the gap stay usable.
    EXPECT_EQ(byUID(model, "alsa_input.usb"), mic);
    EXPECT_EQ(read<std::uint32_t>(model, mic, at(kAudioDevicePropertyDeviceIsAlive)), 1u);
    // Losing the server is not the same as having no devices: even the system object's list must
    // fail, rather than come back empty.
    model.setDisconnected();
    EXPECT_EQ(model.lookup(kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices), std::nullopt, value),
              kAudioHardwareNotRunningError);
}

// Unloaded and loaded again between two readings: every answer is as before, the server
// index is not, and it is what says that the streams on the old device ended.
TEST(PulseObjectModel, ADeviceThatCameBackShowsItsNewServerIndex) {
    PulseObjectModel model;
    model.setState(desktop());
    const AudioObjectID mic = byUID(model, "alsa_input.usb");
    const AudioObjectID speakers = byUID(model, "alsa_output.pci");
    const auto alive = at(kAudioDevicePropertyDeviceIsAlive);
    const auto devices = at(kAudioHardwarePropertyDevices);
    const auto micBefore = model.serverIndices(mic, alive);
    // Kept for the comparison further down, because the list of object ids itself will look
    // unchanged after the reload.
    const auto listBefore = model.serverIndices(kAudioObjectSystemObject, devices);
    EXPECT_EQ(micBefore, std::vector<std::uint32_t>{1});
    // A different property of the device still yields the index of the sink behind it.
    EXPECT_EQ(model.serverIndices(speakers, at(kAudioDevicePropertyStreamFormat, kOut)), std::vector<std::uint32_t>{0});

    PulseServerState back = desktop();
    // Changes only the microphone's index, from 1 to 7; its name and so its UID stay the same, as
    // after a module reload.
    back.sources.back().index = 7;
    model.setState(back);
    EXPECT_EQ(byUID(model, "alsa_input.usb"), mic);
    EXPECT_EQ(read<std::uint32_t>(model, mic, alive), 1u);
    EXPECT_EQ(model.serverIndices(mic, alive), std::vector<std::uint32_t>{7});
    // The device list depends on each device in it, so one new index is enough to change this
    // answer although no object id changed.
    EXPECT_NE(model.serverIndices(kAudioObjectSystemObject, devices), listBefore);
    EXPECT_EQ(model.serverIndices(speakers, alive), std::vector<std::uint32_t>{0}) << "the device that stayed";
    // The default input property has no indices of its own, so a caller that compares indices will
    // not notice a reload through it.
    EXPECT_TRUE(model.serverIndices(kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultInputDevice)).empty());

    back.sources.pop_back();
    model.setState(back);
    EXPECT_TRUE(model.serverIndices(mic, alive).empty()) << "gone";
}

TEST(PulseObjectModel, ProcessObjectsCarryPidIdentityActivityAndDevices) {
    PulseObjectModel model;
    model.setState(desktop());
    auto processes = ids(model, kAudioObjectSystemObject, at(kAudioHardwarePropertyProcessObjectList));
    // The order is that of clients 10 and 11: processes[0] is the player with pid 100,
    // processes[1] is mpv with pid 200.
    ASSERT_EQ(processes.size(), 2u);
    EXPECT_EQ(read<std::int32_t>(model, processes[0], at(kAudioProcessPropertyPID)), 100);
    EXPECT_EQ(text(model, processes[0], at(kAudioProcessPropertyBundleID)), "org.example.Player");
    EXPECT_EQ(read<std::uint32_t>(model, processes[0], at(kAudioProcessPropertyIsRunningOutput)), 1u);
    EXPECT_EQ(read<std::uint32_t>(model, processes[0], at(kAudioProcessPropertyIsRunningInput)), 0u);
    // The scope selects the direction, and the answer holds device object ids where PulseProcess
    // keeps server indices.
    EXPECT_EQ(ids(model, processes[0], at(kAudioProcessPropertyDevices, kOut)),
              std::vector<AudioObjectID>{byUID(model, "alsa_output.pci")});
    // mpv gave a binary name but no application id. The bundle id is then an empty text, not a
    // failed lookup and not the binary name.
    EXPECT_EQ(text(model, processes[1], at(kAudioProcessPropertyBundleID)), "");
    EXPECT_EQ(read<std::uint32_t>(model, processes[1], at(kAudioProcessPropertyIsRunningInput)), 1u);
    EXPECT_EQ(ids(model, processes[1], at(kAudioProcessPropertyDevices, kIn)),
              std::vector<AudioObjectID>{byUID(model, "alsa_input.usb")});
}

TEST(PulseObjectModel, TapsReadBackWhatTheBackendDoes) {
    PulseObjectModel model;
    model.setState(desktop());
    // This factory makes an exclusive tap, so the processes and bundle ids name what is left out
    // of the recording. The test asks for every setting below but expects three of them to read
    // back changed.
    TapDescription asked = TapDescription::stereoGlobalTapButExcludeProcesses({42});
    asked.name = "tap";
    asked.bundleIDs = {"org.example.Player"};
    asked.isPrivate = true;
    asked.isMixdown = false;
    asked.muteBehavior = TapMuteBehavior::mutedWhenTapped;
    asked.isProcessRestoreEnabled = true;
    AudioObjectID tap = model.addTap(asked);
    PropertyValue value;
    ASSERT_EQ(model.lookup(tap, at(kAudioTapPropertyDescription), std::nullopt, value), 0);
    const TapDescription& shown = value.tap;
    // The text form of a UUID has 32 hex digits and 4 hyphens. It must equal the UID property,
    // since that is how an aggregate refers to its tap.
    EXPECT_EQ(shown.uuid.size(), 36u);
    EXPECT_EQ(shown.uuid, text(model, tap, at(kAudioTapPropertyUID)));
    EXPECT_EQ(shown.processes, asked.processes);
    EXPECT_EQ(shown.bundleIDs, asked.bundleIDs);
    EXPECT_TRUE(shown.isExclusive && shown.isPrivate);
    // It cannot mute other applications, restore anything or hand out unmixed streams.
    EXPECT_TRUE(shown.isMixdown);
    EXPECT_FALSE(shown.isMuted());
    EXPECT_FALSE(shown.isProcessRestoreEnabled);
    // The tap has a format before any aggregate uses it: stereo float at 48000, the same rate and
    // channel count as the default sink.
    EXPECT_EQ(read<AudioStreamBasicDescription>(model, tap, at(kAudioTapPropertyFormat)), floatStreamDescription(48000, 2));
}

TEST(PulseObjectModel, AggregatesNeedAUniqueUidAnOutputDeviceAndAKnownTap) {
    PulseObjectModel model;
    model.setState(desktop());
    AudioObjectID tap = model.addTap(TapDescription::stereoGlobalTapButExcludeProcesses({}));
    std::string tapUID = text(model, tap, at(kAudioTapPropertyUID));
    // Builds a full description from the three parts under test, so each case below can spoil one
    // of them and keep the others valid.
    auto composition = [&](std::string uid, std::string main, std::string tapID) {
        return AudioDictionary{{"name", "Capture"},
                               {"uid", uid},
                               {"private", true},
                               {"subdevices", {{{"uid", main}, {"drift", 0}}}},
                               {"taps", {{{"uid", tapID}, {"drift", 1}}}}};
    };
    struct Case {
        AudioDictionary description;
        OSStatus status;
    };
    // The cases run in order on one model. Three refused attempts use the uid agg before the one
    // that succeeds, so a refusal must not reserve the uid; the repeat after the success must then
    // fail. The second case shows that the uid of a real device counts as taken as well.
    const Case cases[] = {
        {composition("", "alsa_output.pci", tapUID), kAudioHardwareIllegalOperationError},
        {composition("alsa_input.usb", "alsa_output.pci", tapUID), kAudioHardwareIllegalOperationError},
        {composition("agg", "missing", tapUID), kAudioHardwareBadDeviceError},
        {composition("agg", "alsa_input.usb", tapUID), kAudioHardwareUnsupportedOperationError},
        {composition("agg", "alsa_output.pci", "NOPE"), kAudioHardwareBadObjectError},
        {composition("agg", "alsa_output.pci", tapUID), kAudioHardwareNoError},
        {composition("agg", "alsa_output.pci", tapUID), kAudioHardwareIllegalOperationError}, // uid taken now
    };
    AudioObjectID made = kAudioObjectUnknown;
    for (const Case& c : cases) {
        // Reset for each case, so a non-zero id afterwards means that this call created a device.
        // The id is kept in made for the checks after the loop.
        AudioObjectID device = kAudioObjectUnknown;
        EXPECT_EQ(fourCCText(model.addAggregate(c.description, device)), fourCCText(c.status)) << c.description.dump();
        if (device) made = device;
    }
    ASSERT_NE(made, kAudioObjectUnknown);
    EXPECT_EQ(read<std::uint32_t>(model, made, at(kAudioObjectPropertyClass)), kAudioAggregateDeviceClassID);
    PropertyValue value;
    ASSERT_EQ(model.lookup(made, at(kAudioAggregateDevicePropertyComposition), std::nullopt, value), 0);
    EXPECT_EQ(value.dictionary["private"], true);
    // The plan says what to record for the aggregate. An output device cannot be recorded
    // directly, so the plan names the monitor source of the sink given as sub-device.
    PulseIOPlan plan;
    ASSERT_EQ(model.plan(made, plan), 0);
    EXPECT_EQ(plan.kind, PulseIOPlan::Kind::tap);
    EXPECT_EQ(plan.device, "alsa_output.pci.monitor");
    EXPECT_FALSE(plan.selective) << "a tap that leaves nothing out records the whole monitor";
}

TEST(PulseObjectModel, ASelectiveTapFollowsTheStreamsOfTheApplicationsItIncludes) {
    PulseObjectModel model;
    PulseServerState s = desktop();
    s.sinkInputs.push_back(stream(true, 9, kPulseNoIndex, 0)); // the server's own: nobody's
    model.setState(s);
    // Taken after setState; processes[0] is the player that owns stream 5. Stream 9 has no client
    // and so no process object.
    auto processes = ids(model, kAudioObjectSystemObject, at(kAudioHardwarePropertyProcessObjectList));
    struct Case {
        TapDescription tap;
        std::vector<std::uint32_t> followed;
    };
    // An exclusive tap leaves out what bundleIDs name. mpv has no application id, so its binary
    // name has to match instead.
    TapDescription byBinary = TapDescription::stereoGlobalTapButExcludeProcesses({});
    byBinary.bundleIDs = {"mpv"};
    TapDescription byID = TapDescription::stereoGlobalTapButExcludeProcesses({});
    byID.bundleIDs = {"org.example.Player"};
    // A default-constructed tap is not exclusive: its process list names what is recorded.
    TapDescription onlyPlayer;
    onlyPlayer.processes = {processes[0]};
    // Three streams play: 5 from the player, 6 from mpv and 9 from the server. Leaving out the
    // player keeps 6 and 9, so a corked stream is followed too. Naming the player keeps 5 alone,
    // because a stream without an owner matches no included application.
    const Case cases[] = {
        {TapDescription::stereoGlobalTapButExcludeProcesses({processes[0]}), {6, 9}},
        {byID, {6, 9}},
        {byBinary, {5, 9}},
        {onlyPlayer, {5}},
    };
    for (const Case& c : cases) {
        AudioObjectID tap = model.addTap(c.tap);
        std::string uid = text(model, tap, at(kAudioTapPropertyUID));
        AudioObjectID aggregate = kAudioObjectUnknown;
        // The main device is given here by the master key instead of a sub-device list. Aggregates
        // from earlier rounds stay in the model, so the tap's UID is built into each aggregate's
        // uid to keep it unique.
        ASSERT_EQ(model.addAggregate({{"uid", "agg-" + uid}, {"master", "alsa_output.pci"}, {"taps", {{{"uid", uid}}}}}, aggregate),
                  0);
        PulseIOPlan plan;
        ASSERT_EQ(model.plan(aggregate, plan), 0);
        EXPECT_TRUE(plan.selective);
        // The result holds sink input indices, not object ids, and the vector comparison also
        // fixes their order.
        EXPECT_EQ(model.followedStreams(aggregate), c.followed);
    }
}
