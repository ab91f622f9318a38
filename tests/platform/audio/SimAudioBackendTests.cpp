/*
 * Drives the simulated audio backend through its property, I/O and tap calls and checks the
 * answers against scenarios written as JSON. All tests but the last run on a manual clock and a
 * manual queue: advance() moves simulated time and queues callbacks, and runUntilIdle() then runs
 * them. The order is therefore register, advance, run, check; a check made before the queue has
 * run sees no callback. The last test uses the monotonic clock and a serial queue, and so needs
 * locking and a real wait.
 */
#include "SimTestSupport.h"

#include "platform/audio/sim/SimAudioBackend.h"
#include "platform/dispatch/ManualQueue.h"
#include "platform/dispatch/SerialQueue.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>

using namespace tolvek::audio;
using namespace tolvek::audio::sim;
using namespace tolvek::audio::testing;
using tolvek::dispatch::ManualQueue;

namespace {

// One simulation with the clock and queue that drive it. `clock` must stay declared before `sim`:
// members are initialised in that order, and the constructor passes the clock on to create().
struct Rig {
    std::shared_ptr<ManualAudioClock> clock = std::make_shared<ManualAudioClock>();
    std::shared_ptr<SimAudioBackend> sim;
    ManualQueue queue;

    explicit Rig(const std::string& json) : sim(SimAudioBackend::create(SimScenario::parse(json), clock)) {}

    // Starts an I/O procedure on a device that copies every cycle's input.
    AudioDeviceIOProcID capture(AudioObjectID device, std::vector<Cycle>& cycles) {
        // The block keeps a reference to `cycles`, so the vector must live as long as callbacks
        // can run. A failed create or start is reported through EXPECT, because ASSERT cannot be
        // used in a function that returns a value; the id is returned either way.
        AudioDeviceIOProcID proc = 0;
        EXPECT_EQ(sim->createIOProc(
                      device, queue,
                      [&cycles](const AudioTimeStamp&, const AudioBufferList& input, const AudioTimeStamp& inputTime, AudioBufferList&,
                                const AudioTimeStamp&) { cycles.push_back(copyCycle(input, inputTime)); },
                      proc),
                  0);
        EXPECT_EQ(sim->startDevice(device, proc), 0);
        return proc;
    }

    // Records the label each time the property's listener runs.
    void listen(AudioObjectID object, AudioObjectPropertyAddress address, std::vector<std::string>& heard, std::string label) {
        // The token is not handed out, so a listener added here cannot be removed by the test; the
        // test of removal registers its own. `heard` is held by reference and has to outlive the
        // callbacks.
        ListenerToken token = 0;
        ASSERT_EQ(sim->addPropertyListener(
                      object, address, queue, [&heard, label] { heard.push_back(label); }, token),
                  0);
    }
};

// `frame` is an absolute sample time, not an index into a cycle: the phase counts from sample time
// 0, so callers add the cycle's inputSampleTime to their index. The sum is done in double and
// narrowed last, to keep late frames exact.
float sine(double amplitude, double frequency, double frame, double rate) {
    return static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * frame / rate));
}

} // namespace

TEST(SimAudioBackend, StreamLayoutsShapeTheBuffersOfEachCycle) {
    struct Case {
        const char* input;
        std::uint32_t buffers;
        std::uint32_t channelsPerBuffer;
        std::uint32_t bytesPerSample;
        double rate;
    };
    // Two channels come either as two buffers of one channel or as one buffer of two. With 100
    // frames that is 400 bytes in each of two buffers, or 800 bytes in one; the int16 row gives
    // 200.
    const Case cases[] = {
        {R"({"rate": 48000, "channels": 1})", 1, 1, 4, 48000},
        {R"({"rate": 44100, "channels": 2, "interleaved": false})", 2, 1, 4, 44100},
        {R"({"rate": 48000, "channels": 2})", 1, 2, 4, 48000},
        {R"({"rate": 16000, "channels": 1, "sample": "int16"})", 1, 1, 2, 16000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Rig rig(std::string(R"({"devices": [{"uid": "d", "ioFrames": 100, "signal": {"frequency": 250, "amplitude": 0.5},
                                              "input": )") +
                c.input + "}]}");
        AudioObjectID d = rig.sim->deviceID("d");

        std::uint32_t size = 0;
        ASSERT_EQ(rig.sim->getPropertyDataSize(d, at(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput), size),
                  0);
        // The configuration is a buffer list, so its size follows the number of buffers and not
        // the number of channels.
        EXPECT_EQ(size, audioBufferListByteSize(c.buffers));
        auto format =
            readValue<AudioStreamBasicDescription>(*rig.sim, d, at(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput));
        EXPECT_EQ(format.mSampleRate, c.rate);
        EXPECT_EQ(readValue<double>(*rig.sim, d, at(kAudioDevicePropertyNominalSampleRate)), c.rate);
        EXPECT_EQ(readIDs(*rig.sim, d, at(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput)).size(), c.buffers);

        std::vector<Cycle> cycles;
        rig.capture(d, cycles);
        // Exactly one cycle: 100 frames last about 2.08 ms at 48000 Hz and 6.25 ms at 16000 Hz. A
        // cycle is delivered when its time is over, so a shorter step would give none.
        rig.sim->advance(100.0 / c.rate);
        rig.queue.runUntilIdle();
        ASSERT_EQ(cycles.size(), 1u);
        const Cycle& cycle = cycles[0];
        ASSERT_EQ(cycle.channels.size(), c.buffers);
        for (std::uint32_t b = 0; b < c.buffers; ++b) {
            EXPECT_EQ(cycle.channels[b], c.channelsPerBuffer);
            EXPECT_EQ(cycle.byteSizes[b], 100 * c.channelsPerBuffer * c.bytesPerSample);
        }
        // Frame 7 of every channel carries the sine.
        const double frame = cycle.inputSampleTime + 7;
        float expected = sine(0.5, 250, frame, c.rate);
        if (c.bytesPerSample == 2) {
            std::int16_t value;
            // The copied bytes sit in float storage, so the int16 value is fetched by byte offset,
            // 14 for frame 7. memcpy avoids reading floats through a pointer of another type.
            std::memcpy(&value, reinterpret_cast<const char*>(cycle.samples[0].data()) + 7 * 2, 2);
            // Full scale is 32767, rounded to nearest: a sample of 0.5 is 16383.5 and becomes
            // 16384.
            EXPECT_EQ(value, static_cast<std::int16_t>(std::lround(expected * 32767.0f)));
        } else {
            for (std::uint32_t b = 0; b < c.buffers; ++b) {
                for (std::uint32_t ch = 0; ch < c.channelsPerBuffer; ++ch) {
                    // In the interleaved row frame 7 is at indexes 14 and 15 of the one buffer; in
                    // the others it is at index 7 of each buffer.
                    EXPECT_NEAR(cycle.samples[b][7 * c.channelsPerBuffer + ch], expected, 1e-6);
                }
            }
        }
    }
}

TEST(SimAudioBackend, CyclesLongerThanAResamplerCallArriveWholeAndBackToBack) {
    Rig rig(R"({"devices": [{"uid": "d", "ioFrames": 20000, "input": {"rate": 48000}, "hostTimeOffset": -0.001}]})");
    std::vector<Cycle> cycles;
    const std::uint64_t started = rig.clock->nowTicks();
    rig.capture(rig.sim->deviceID("d"), cycles);
    rig.sim->advance(1.0);
    rig.queue.runUntilIdle();
    // A third cycle would end at 1.25 s, beyond the second that was advanced.
    ASSERT_EQ(cycles.size(), 2u); // 0.417 s each
    EXPECT_EQ(cycles[0].samples[0].size(), 20000u);
    // Ticks are nanoseconds here, so the offset of -0.001 s puts the stamp 1,000,000 ticks before
    // the start.
    EXPECT_EQ(cycles[0].inputHostTime, started - 1'000'000);
    // 20000 / 48000 s is 416,666,666.67 ns, rounded up. Together with the sample times, which
    // differ by exactly 20000, this shows that no frame is lost or repeated between cycles.
    EXPECT_EQ(cycles[1].inputHostTime - cycles[0].inputHostTime, 416'666'667u);
    EXPECT_EQ(cycles[1].inputSampleTime - cycles[0].inputSampleTime, 20000.0);
}

TEST(SimAudioBackend, ScriptedChangesReachTheirListenersAndReadBack) {
    Rig rig(R"({
      "devices": [
        {"uid": "mic", "input": {"rate": 48000}, "mute": {"settable": true}},
        {"uid": "spk", "output": {"rate": 48000, "channels": 2},
         "dataSources": [{"id": 1, "name": "Speakers"}, {"id": 2, "name": "Headphones"}]},
        {"uid": "hdmi", "output": {"rate": 48000, "channels": 2}, "transport": "hdmi"}
      ],
      "defaultInput": "mic", "defaultOutput": "spk",
      "processes": [{"pid": 300, "bundleId": "com.example.call", "audioObject": false}],
      "events": [
        {"at": 1, "type": "dataSource", "device": "spk", "id": 2},
        {"at": 2, "type": "sampleRate", "device": "spk", "rate": 44100},
        {"at": 3, "type": "defaultOutput", "device": "hdmi"},
        {"at": 4, "type": "mute", "device": "mic", "value": true},
        {"at": 5, "type": "processStart", "pid": 300},
        {"at": 6, "type": "runningInput", "pid": 300, "value": true},
        {"at": 7, "type": "defaultInput", "device": null}
      ]
    })");
    const AudioObjectID mic = rig.sim->deviceID("mic");
    const AudioObjectID spk = rig.sim->deviceID("spk");
    // The id can be asked for before the process has an object in the list; the list is still
    // empty below and must hold this same id after the processStart event.
    const AudioObjectID process = rig.sim->processObjectID(300);
    const auto out = kAudioObjectPropertyScopeOutput;
    std::vector<std::string> heard;
    rig.listen(spk, at(kAudioDevicePropertyDataSource, out), heard, "ssrc");
    rig.listen(spk, at(kAudioDevicePropertyNominalSampleRate), heard, "nsrt");
    rig.listen(spk, at(kAudioDevicePropertyStreamFormat, out), heard, "sfmt");
    rig.listen(kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultOutputDevice), heard, "dOut");
    rig.listen(mic, at(kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput), heard, "mute");
    rig.listen(kAudioObjectSystemObject, at(kAudioHardwarePropertyProcessObjectList), heard, "prs#");
    rig.listen(kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultInputDevice), heard, "dIn");

    EXPECT_EQ(readValue<std::uint32_t>(*rig.sim, spk, at(kAudioDevicePropertyDataSource, out)), 1u);
    EXPECT_TRUE(readIDs(*rig.sim, kAudioObjectSystemObject, at(kAudioHardwarePropertyProcessObjectList)).empty());

    // One entry for each event, in script order; events are a second apart, so each advance fires
    // one. A new sample rate also notifies the stream format's listener, as the format contains
    // the rate. The sixth entry is empty because nothing here listens to the process's running
    // state.
    const std::vector<std::vector<std::string>> steps = {{"ssrc"}, {"nsrt", "sfmt"}, {"dOut"}, {"mute"}, {"prs#"}, {}, {"dIn"}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Cleared so that each step is compared with its own notices alone.
        heard.clear();
        rig.sim->advance(1.0);
        rig.queue.runUntilIdle();
        EXPECT_EQ(heard, steps[i]) << "event " << i;
    }
    // The running-input listener can only be added once the process object exists.
    std::optional<std::string> name;
    // The qualifier is the id of a data source: 2 has a name, while 9 is not among the device's
    // sources and has to fail.
    EXPECT_EQ(rig.sim->getPropertyString(spk, at(kAudioDevicePropertyDataSourceNameForIDCFString, out), 2u, name), 0);
    EXPECT_EQ(name, "Headphones");
    EXPECT_NE(rig.sim->getPropertyString(spk, at(kAudioDevicePropertyDataSourceNameForIDCFString, out), 9u, name), 0);
    EXPECT_EQ(readValue<std::uint32_t>(*rig.sim, spk, at(kAudioDevicePropertyDataSource, out)), 2u);
    EXPECT_EQ(readValue<double>(*rig.sim, spk, at(kAudioDevicePropertyNominalSampleRate)), 44100.0);
    EXPECT_EQ(readValue<std::uint32_t>(*rig.sim, kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultOutputDevice)),
              rig.sim->deviceID("hdmi"));
    EXPECT_EQ(readValue<std::uint32_t>(*rig.sim, mic, at(kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput)), 1u);
    EXPECT_EQ(readIDs(*rig.sim, kAudioObjectSystemObject, at(kAudioHardwarePropertyProcessObjectList)),
              std::vector<AudioObjectID>{process});
    EXPECT_EQ(readValue<std::uint32_t>(*rig.sim, process, at(kAudioProcessPropertyIsRunningInput)), 1u);
    EXPECT_EQ(readValue<std::int32_t>(*rig.sim, process, at(kAudioProcessPropertyPID)), 300);
    EXPECT_EQ(readString(*rig.sim, process, at(kAudioProcessPropertyBundleID)), "com.example.call");
    // The script's null device reads back as object id 0, meaning that there is no default input.
    EXPECT_EQ(readValue<std::uint32_t>(*rig.sim, kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultInputDevice)), 0u);
}

// Covers the three states a device can be in: a mute that can be written, one that can only be
// read, and none at all. So the property exists on a and b, but only a accepts a write.
TEST(SimAudioBackend, MuteIsWrittenOnlyWhereSettable) {
    Rig rig(R"({"devices": [{"uid": "a", "input": {}, "mute": {"settable": true}},
                            {"uid": "b", "input": {}, "mute": {"settable": false}},
                            {"uid": "c", "input": {}}]})");
    const auto mute = at(kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput);
    std::vector<std::string> heard;
    rig.listen(rig.sim->deviceID("a"), mute, heard, "a");
    std::uint32_t on = 1;
    bool settable = false;
    for (const char* uid : {"a", "b", "c"}) {
        AudioObjectID id = rig.sim->deviceID(uid);
        EXPECT_EQ(rig.sim->hasProperty(id, mute), std::string(uid) != "c") << uid;
        OSStatus status = rig.sim->isPropertySettable(id, mute, settable);
        // `settable` is shared by all rounds and may still hold the last device's answer when the
        // call fails, so it counts only together with a zero status.
        EXPECT_EQ(status == 0 && settable, std::string(uid) == "a") << uid;
        EXPECT_EQ(rig.sim->setPropertyData(id, mute, 4, &on) == 0, std::string(uid) == "a") << uid;
    }
    rig.sim->setPropertyData(rig.sim->deviceID("a"), mute, 4, &on); // unchanged: no second notice
    rig.queue.runUntilIdle();
    EXPECT_EQ(heard, std::vector<std::string>{"a"});
    EXPECT_EQ(readValue<std::uint32_t>(*rig.sim, rig.sim->deviceID("a"), mute), 1u);
}

TEST(SimAudioBackend, RemovedListenerStaysSilentEvenWithACallQueued) {
    Rig rig(R"({"devices": [{"uid": "a", "input": {}}]})");
    int calls = 0;
    ListenerToken token = 0;
    const auto devices = at(kAudioHardwarePropertyDevices);
    ASSERT_EQ(rig.sim->addPropertyListener(
                  kAudioObjectSystemObject, devices, rig.queue, [&] { ++calls; }, token),
              0);
    // The device list changes, which queues a call to the listener; the call does not run until
    // the queue does.
    rig.sim->unplug("a");
    // The right token with another property's address has to be refused and must leave the
    // registration in place, or the proper removal after it would fail.
    EXPECT_NE(rig.sim->removePropertyListener(kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultInputDevice), token), 0)
        << "removal names the registration exactly";
    EXPECT_EQ(rig.sim->removePropertyListener(kAudioObjectSystemObject, devices, token), 0);
    // The call queued by the unplug gets its turn here and has to find its registration gone.
    rig.queue.runUntilIdle();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(rig.sim->listenerCount(), 0u);
}

// A failure hits only calls that match its operation and the filters it gives. `count` limits how
// often it does so; the size failure has none and is asked three times to show that it goes on. A
// status may be written as a number or as four characters.
TEST(SimAudioBackend, InjectedFailuresAnswerWithTheirStatusForTheirCount) {
    Rig rig(R"({
      "devices": [{"uid": "a", "input": {}}, {"uid": "b", "input": {}}],
      "failures": [
        {"op": "value", "device": "a", "selector": "uid ", "status": "!dev", "count": 2},
        {"op": "size", "object": "system", "selector": "prs#", "status": -50},
        {"op": "deviceStart", "device": "b", "status": "nope", "count": 1},
        {"op": "listen", "selector": "livn", "status": 1852797029},
        {"op": "ioProcCreate", "device": "a", "status": "what", "count": 1},
        {"op": "tapCreate", "status": "!obj", "count": 1},
        {"op": "aggregateCreate", "status": "!dev", "count": 1}
      ]
    })");
    const AudioObjectID a = rig.sim->deviceID("a");
    const AudioObjectID b = rig.sim->deviceID("b");
    std::optional<std::string> uid;
    const auto uidAddress = at(kAudioDevicePropertyDeviceUID);
    EXPECT_EQ(rig.sim->getPropertyString(a, uidAddress, std::nullopt, uid), kAudioHardwareBadDeviceError);
    // A call for another device must not use up the count: a fails before and after it, twice in
    // all, and succeeds at its third call.
    EXPECT_EQ(rig.sim->getPropertyString(b, uidAddress, std::nullopt, uid), 0) << "only the named device fails";
    EXPECT_EQ(rig.sim->getPropertyString(a, uidAddress, std::nullopt, uid), kAudioHardwareBadDeviceError);
    EXPECT_EQ(rig.sim->getPropertyString(a, uidAddress, std::nullopt, uid), 0) << "the count is used up";
    EXPECT_EQ(uid, "a");

    std::uint32_t size = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rig.sim->getPropertyDataSize(kAudioObjectSystemObject, at(kAudioHardwarePropertyProcessObjectList), size), -50);
    }

    std::vector<Cycle> cycles;
    AudioDeviceIOProcID proc = 0;
    ASSERT_EQ(rig.sim->createIOProc(
                  b, rig.queue, [](auto&&...) {}, proc),
              0);
    // A failed start has to leave nothing running and the procedure intact, so that the same id
    // can be started once the single failure is spent.
    EXPECT_EQ(rig.sim->startDevice(b, proc), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(rig.sim->runningIOProcCount(), 0u);
    EXPECT_EQ(rig.sim->startDevice(b, proc), 0);
    EXPECT_EQ(rig.sim->createIOProc(
                  a, rig.queue, [](auto&&...) {}, proc),
              static_cast<OSStatus>(fourCC("what")));

    ListenerToken token = 0;
    // This failure names a selector but no device, so it would apply to either one. Its numeric
    // status has to equal the code that "nope" gave for the start.
    EXPECT_EQ(rig.sim->addPropertyListener(
                  a, at(kAudioDevicePropertyDeviceIsAlive), rig.queue, [] {}, token),
              kAudioHardwareIllegalOperationError);
    // Another property on the same device is not touched by that failure.
    EXPECT_EQ(rig.sim->addPropertyListener(
                  a, at(kAudioObjectPropertyName), rig.queue, [] {}, token),
              0);

    // Starts as 1 so that the check below shows the failed call setting it to 0; `aggregate` does
    // the same.
    AudioObjectID tap = 1;
    EXPECT_EQ(rig.sim->createProcessTap(TapDescription::stereoGlobalTapButExcludeProcesses({}), tap), kAudioHardwareBadObjectError);
    EXPECT_EQ(tap, 0u);
    AudioObjectID aggregate = 1;
    EXPECT_EQ(rig.sim->createAggregateDevice(AudioDictionary{{"uid", "agg"}, {"master", "a"}}, aggregate),
              kAudioHardwareBadDeviceError);
    EXPECT_EQ(aggregate, 0u);
    // The same description again: the failed attempt must not have left the uid "agg" taken.
    EXPECT_EQ(rig.sim->createAggregateDevice(AudioDictionary{{"uid", "agg"}, {"master", "a"}}, aggregate), 0);
}

// Callers ask for a list's size and then read it, and the list may change in between. The scripted
// failures act out that gap without a second thread, one for each read until both are spent.
TEST(SimAudioBackend, AListChangingBetweenSizeAndReadAnswersAsItWouldHaveChanged) {
    Rig rig(R"({"devices": [{"uid": "a", "input": {}}, {"uid": "b", "input": {}}, {"uid": "c", "input": {}}],
                "failures": [{"op": "listChange", "object": "system", "selector": "dev#", "change": "grow", "count": 1},
                             {"op": "listChange", "object": "system", "selector": "dev#", "change": "shrink", "count": 1}]})");
    const auto devices = at(kAudioHardwarePropertyDevices);
    struct Attempt {
        OSStatus status;
        std::uint32_t returned;
    };
    // Grown: the read no longer fits; shrunk: it returns fewer ids; then the list is steady.
    for (Attempt expected : {Attempt{kAudioHardwareBadPropertySizeError, 0}, Attempt{0, 8}, Attempt{0, 12}}) {
        std::uint32_t size = 0;
        ASSERT_EQ(rig.sim->getPropertyDataSize(kAudioObjectSystemObject, devices, size), 0);
        // Three ids of 4 bytes each. The size query gives 12 in each round, also when a change is
        // due, because the change shows only in the read.
        ASSERT_EQ(size, 12u);
        std::vector<AudioObjectID> ids(3);
        // Goes in as the room available and comes out as the bytes returned: 0 when the grown list
        // does not fit, 8 for two ids, 12 for all three.
        std::uint32_t returned = size;
        EXPECT_EQ(rig.sim->getPropertyData(kAudioObjectSystemObject, devices, returned, ids.data()), expected.status);
        EXPECT_EQ(returned, expected.returned);
    }
}

// Builds the whole chain for hearing other programs: a tap, an aggregate device that contains it,
// and an I/O procedure on the aggregate. Each source has its own frequency and amplitude, so a
// sample that matches one sine shows that no other source was mixed in.
TEST(SimAudioBackend, TapThroughAPrivateAggregateHearsPlayingProcessesExceptTheExcluded) {
    Rig rig(R"({
      "devices": [{"uid": "headset", "input": {"rate": 48000}, "output": {"rate": 48000, "channels": 2},
                   "signal": {"frequency": 1000, "amplitude": 0.1}, "ioFrames": 480}],
      "defaultOutput": "headset",
      "processes": [
        {"pid": 10, "bundleId": "com.example.a", "runningOutput": true, "signal": {"frequency": 300, "amplitude": 0.2}},
        {"pid": 11, "bundleId": "com.example.b", "runningOutput": true, "signal": {"frequency": 700, "amplitude": 0.3}},
        {"pid": 12, "bundleId": "com.example.c", "runningOutput": true, "signal": {"frequency": 900, "amplitude": 0.4}},
        {"pid": 13, "bundleId": "com.example.d", "runningOutput": false, "signal": {"frequency": 500, "amplitude": 0.4}}
      ],
      "failures": [{"op": "tapSilent", "count": 1}]
    })");
    TapDescription description = TapDescription::stereoGlobalTapButExcludeProcesses({rig.sim->processObjectID(10)});
    description.name = "Test Tap";
    description.isPrivate = true;
    description.bundleIDs = {"com.example.c"};
    AudioObjectID tap = 0;
    ASSERT_EQ(rig.sim->createProcessTap(description, tap), 0);
    std::optional<TapDescription> readBack;
    ASSERT_EQ(rig.sim->getTapDescription(tap, readBack), 0);
    ASSERT_TRUE(readBack);
    EXPECT_FALSE(readBack->uuid.empty());
    // The backend chose the uuid itself; taking it over lets all the other fields be compared in
    // one go.
    description.uuid = readBack->uuid;
    EXPECT_EQ(*readBack, description);
    EXPECT_EQ(readString(*rig.sim, tap, at(kAudioTapPropertyUID)), readBack->uuid);
    auto tapFormat = readValue<AudioStreamBasicDescription>(*rig.sim, tap, at(kAudioTapPropertyFormat));
    EXPECT_EQ(tapFormat.mChannelsPerFrame, 2u);
    EXPECT_EQ(tapFormat.mSampleRate, 48000.0);

    // The aggregate refers to the tap by the uuid that was read back, so the tap has to be made
    // first.
    const AudioDictionary composition = {{"name", "Test Capture"},
                                         {"uid", "test.aggregate.1"},
                                         {"master", "headset"},
                                         {"private", true},
                                         {"stacked", false},
                                         {"tapautostart", true},
                                         {"subdevices", {{{"uid", "headset"}, {"drift", 0}}}},
                                         {"taps", {{{"uid", readBack->uuid}, {"drift", 1}}}}};
    std::vector<std::string> heard;
    // Registered before the aggregate is made, so that both its arrival and its removal are heard;
    // the end of the test expects exactly those two notices.
    rig.listen(kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices), heard, "dev#");
    AudioObjectID aggregate = 0;
    ASSERT_EQ(rig.sim->createAggregateDevice(composition, aggregate), 0);
    EXPECT_EQ(readIDs(*rig.sim, kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices)).back(), aggregate);
    EXPECT_EQ(readValue<std::uint32_t>(*rig.sim, aggregate, at(kAudioObjectPropertyClass)), kAudioAggregateDeviceClassID);
    EXPECT_EQ(readValue<std::uint32_t>(*rig.sim, aggregate, at(kAudioDevicePropertyTransportType)),
              kAudioDeviceTransportTypeAggregate);
    std::optional<AudioDictionary> readComposition;
    ASSERT_EQ(rig.sim->getPropertyDictionary(aggregate, at(kAudioAggregateDevicePropertyComposition), readComposition), 0);
    EXPECT_EQ(readComposition, composition);
    // The main device's own input buffer comes first, the tap's after it.
    EXPECT_EQ(readIDs(*rig.sim, aggregate, at(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput)).size(), 2u);

    // The first started aggregate is scripted to stay silent; the next one hears the tap.
    std::vector<Cycle> silent;
    AudioDeviceIOProcID first = rig.capture(aggregate, silent);
    // Ten cycles' worth of time at 480 frames and 48000 Hz, so the silence cannot come from too
    // short a wait.
    rig.sim->advance(0.1);
    rig.queue.runUntilIdle();
    EXPECT_TRUE(silent.empty());
    EXPECT_EQ(rig.sim->destroyIOProc(aggregate, first), 0);

    std::vector<Cycle> cycles;
    rig.capture(aggregate, cycles);
    // 480 frames at 48000 Hz are 0.01 s, one whole cycle.
    rig.sim->advance(0.01);
    rig.queue.runUntilIdle();
    ASSERT_EQ(cycles.size(), 1u);
    // One channel for the headset's microphone, then two for the stereo tap.
    ASSERT_EQ(cycles[0].channels, (std::vector<std::uint32_t>{1, 2}));
    // The tap's buffer is interleaved, so frame 3 has its two samples at indexes 6 and 7, and
    // frame 250 at 500 and 501.
    for (std::size_t n : {3u, 250u}) {
        double frame = cycles[0].inputSampleTime + n;
        EXPECT_NEAR(cycles[0].samples[0][n], sine(0.1, 1000, frame, 48000), 1e-6) << "the headset's microphone";
        // Only b plays into the tap: a is excluded by object, c by bundle id, d is not playing.
        EXPECT_NEAR(cycles[0].samples[1][2 * n], sine(0.3, 700, frame, 48000), 1e-6);
        EXPECT_NEAR(cycles[0].samples[1][2 * n + 1], sine(0.3, 700, frame, 48000), 1e-6);
    }

    // Taken down in the reverse order of creation, with the procedure still started: the 0.1 s
    // advanced afterwards would bring ten more cycles if it were still served.
    EXPECT_EQ(rig.sim->destroyAggregateDevice(aggregate), 0);
    EXPECT_EQ(rig.sim->destroyProcessTap(tap), 0);
    rig.sim->advance(0.1);
    rig.queue.runUntilIdle();
    EXPECT_EQ(cycles.size(), 1u) << "no cycle outlives its aggregate";
    EXPECT_EQ(heard, (std::vector<std::string>{"dev#", "dev#"}));
    EXPECT_EQ(rig.sim->aggregateCount() + rig.sim->tapCount(), 0u);
}

// The procedure fills the output buffers, and the simulation joins both streams into one
// interleaved float recording, whatever their sample types.
TEST(SimAudioBackend, OutputDevicesKeepWhatIsPlayedToThem) {
    Rig rig(R"({"devices": [{"uid": "spk", "ioFrames": 4,
                             "output": [{"rate": 48000, "channels": 1}, {"rate": 48000, "channels": 1, "sample": "int16"}]}]})");
    const AudioObjectID spk = rig.sim->deviceID("spk");
    AudioDeviceIOProcID proc = 0;
    // Carries on from one cycle to the next, so the recording is a single ramp and a lost or
    // repeated cycle would show as a step.
    float next = 0.0f;
    ASSERT_EQ(rig.sim->createIOProc(
                  spk, rig.queue,
                  [&](const AudioTimeStamp&, const AudioBufferList& input, const AudioTimeStamp&, AudioBufferList& output,
                      const AudioTimeStamp&) {
                      EXPECT_EQ(input.mNumberBuffers, 0u);
                      // Inside the block an ASSERT leaves only the block, not the test; it still
                      // keeps the code below from touching a buffer that is not there.
                      ASSERT_EQ(output.mNumberBuffers, 2u);
                      auto* left = static_cast<float*>(output.mBuffers[0].mData);
                      auto* right = static_cast<std::int16_t*>(output.mBuffers[1].mData);
                      // Runs over the 4 frames of a cycle. Two cycles take the ramp from 0 to
                      // 0.875, which stays within full scale.
                      for (int i = 0; i < 4; ++i, next += 0.125f) {
                          left[i] = next;
                          right[i] = static_cast<std::int16_t>(-next * 32767);
                      }
                  },
                  proc),
              0);
    ASSERT_EQ(rig.sim->startDevice(spk, proc), 0);
    // Eight frames, two cycles of 4.
    rig.sim->advance(8.0 / 48000);
    rig.queue.runUntilIdle();
    SimPlayedAudio played = rig.sim->played("spk");
    EXPECT_EQ(played.sampleRate, 48000.0);
    ASSERT_EQ(played.channels, 2u);
    ASSERT_EQ(played.frames(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_FLOAT_EQ(played.samples[2 * i], 0.125f * i);
        // The second channel is the first negated, so swapped channels would show. It went through
        // int16 with a truncating cast that loses less than 1/32767, about 0.00003, hence a
        // tolerance where the float channel needs none.
        EXPECT_NEAR(played.samples[2 * i + 1], -0.125f * i, 1e-4);
    }
}

// Process 20 names usb as its output, so its playing has to show there and not on spk, the default
// output.
TEST(SimAudioBackend, RunningSomewhereFollowsOwnIOAndPlayingProcessesButNotAggregates) {
    Rig rig(R"({"devices": [{"uid": "spk", "output": {"channels": 2}}, {"uid": "usb", "output": {"channels": 2}}],
                "defaultOutput": "spk",
                "processes": [{"pid": 20, "runningOutput": false, "outputDevices": ["usb"]}]})");
    const AudioObjectID spk = rig.sim->deviceID("spk");
    const AudioObjectID usb = rig.sim->deviceID("usb");
    const auto running = at(kAudioDevicePropertyDeviceIsRunningSomewhere);
    std::vector<std::string> heard;
    rig.listen(usb, running, heard, "usb");
    rig.listen(spk, running, heard, "spk");
    auto isRunning = [&](AudioObjectID d) { return readValue<std::uint32_t>(*rig.sim, d, running) != 0; };

    AudioObjectID tap = 0;
    AudioObjectID aggregate = 0;
    ASSERT_EQ(rig.sim->createProcessTap(TapDescription::stereoGlobalTapButExcludeProcesses({}), tap), 0);
    // The aggregate is built around spk, so that starting it could make spk look busy if its I/O
    // were counted.
    ASSERT_EQ(rig.sim->createAggregateDevice(AudioDictionary{{"uid", "agg"}, {"master", "spk"}}, aggregate), 0);
    std::vector<Cycle> cycles;
    rig.capture(aggregate, cycles);
    EXPECT_FALSE(isRunning(spk)) << "the tap's own aggregate does not make its output busy";

    rig.sim->setRunningOutput(20, true);
    EXPECT_TRUE(isRunning(usb));
    AudioDeviceIOProcID proc = 0;
    ASSERT_EQ(rig.sim->createIOProc(
                  spk, rig.queue, [](auto&&...) {}, proc),
              0);
    ASSERT_EQ(rig.sim->startDevice(spk, proc), 0);
    EXPECT_TRUE(isRunning(spk));
    ASSERT_EQ(rig.sim->stopDevice(spk, proc), 0);
    rig.sim->setRunningOutput(20, false);
    rig.queue.runUntilIdle();
    // The notices keep the order of the changes: the process starts on usb, the procedure starts
    // and stops on spk, the process stops. The aggregate's start adds none.
    EXPECT_EQ(heard, (std::vector<std::string>{"usb", "spk", "spk", "usb"}));
}

TEST(SimAudioBackend, StoppedProcedureDropsCyclesAlreadyQueued) {
    Rig rig(R"({"devices": [{"uid": "a", "input": {}, "ioFrames": 48}]})");
    std::vector<Cycle> cycles;
    const AudioObjectID a = rig.sim->deviceID("a");
    AudioDeviceIOProcID proc = rig.capture(a, cycles);
    rig.sim->advance(0.01); // ten cycles queued
    // The cycles are already on the queue at this point, so the stop has to take effect when they
    // run and not only when new ones are made.
    ASSERT_EQ(rig.sim->stopDevice(a, proc), 0);
    rig.queue.runUntilIdle();
    EXPECT_TRUE(cycles.empty());
    ASSERT_EQ(rig.sim->startDevice(a, proc), 0);
    rig.sim->advance(0.002);
    rig.queue.runUntilIdle();
    // Cycles last 1 ms here, so only the two that follow the restart arrive; the ten dropped ones
    // must not come back with it.
    EXPECT_EQ(cycles.size(), 2u);
}

// Callbacks come from the serial queue while the test waits, so the vectors are shared under
// `mutex`. The checks allow for late delivery but not for early delivery or uneven stamps.
TEST(SimAudioBackend, RealTimeSimulationDeliversOnTheMonotonicClock) {
    tolvek::dispatch::SerialQueue queue("dev.tolvek.test.sim-io");
    auto sim = SimAudioBackend::startRealTime(
        SimScenario::parse(R"({"devices": [{"uid": "a", "input": {"rate": 48000}, "ioFrames": 240}]})"));
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::uint64_t> hostTimes;
    std::vector<std::uint64_t> deliveredAt;
    MonotonicAudioClock clock;
    AudioDeviceIOProcID proc = 0;
    const AudioObjectID a = sim->deviceID("a");
    ASSERT_EQ(sim->createIOProc(
                  a, queue,
                  [&](const AudioTimeStamp&, const AudioBufferList&, const AudioTimeStamp& inputTime, AudioBufferList&,
                      const AudioTimeStamp&) {
                      std::lock_guard lock(mutex);
                      hostTimes.push_back(inputTime.mHostTime);
                      deliveredAt.push_back(clock.nowTicks());
                      arrived.notify_all();
                  },
                  proc),
              0);
    // Read before the device starts, so that it is a lower bound for the stamp of each cycle.
    const std::uint64_t started = clock.nowTicks();
    ASSERT_EQ(sim->startDevice(a, proc), 0);
    bool enough = false;
    {
        std::unique_lock lock(mutex);
        // Four cycles are 20 ms of audio; the long limit is for a loaded machine. The predicate
        // also covers cycles that arrive before the wait begins and wake-ups without cause.
        enough = arrived.wait_for(lock, std::chrono::seconds(5), [&] { return hostTimes.size() >= 4; });
    }
    // The block refers to locals of this test, so the procedure is destroyed and the queue drained
    // before an ASSERT can return. After that the vectors can be read without the lock.
    EXPECT_EQ(sim->destroyIOProc(a, proc), 0);
    queue.sync([] {}); // nothing of the procedure runs after this
    ASSERT_TRUE(enough);
    for (std::size_t i = 0; i < 4; ++i) {
        // A cycle is stamped with its first frame and delivered once its 5 ms are over.
        EXPECT_GE(hostTimes[i], started);
        // 240 frames at 48000 Hz are 5 ms, or 5,000,000 ticks. Only a lower bound is checked, as
        // the queue may run the block later.
        EXPECT_GE(deliveredAt[i], hostTimes[i] + 5'000'000);
        if (i > 0) {
            // Stamps must be exactly one cycle apart, however late the blocks themselves ran.
            EXPECT_EQ(hostTimes[i] - hostTimes[i - 1], 5'000'000u);
        }
    }
}
