/*
 * Drives the PulseAudio backend against a running sound server, whose sinks, sources and clients
 * the tests change from outside with pactl, module loads, players and recorders. Such changes
 * reach the backend later, so the tests register a ListenerCount beforehand and wait on it, or
 * poll with eventually. The audio tests send a tone into a sink and on through a tap aggregate or
 * the microphone into a Capture, where the level at the tone's own frequency over the last second
 * tells whether it arrived. Gate serves one test that must stall the backend between two readings.
 */
#include "tests/platform/audio/pulse/PulseTestSupport.h"

#include "platform/audio/AudioClock.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>

using namespace tolvek::audio;
using namespace tolvek::audio::testing;

namespace {

constexpr AudioObjectPropertyScope kIn = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope kOut = kAudioObjectPropertyScopeOutput;

std::uint32_t channelsOf(AudioBackend& backend, AudioObjectID device, AudioObjectPropertyScope scope) {
    std::uint32_t size = 0;
    EXPECT_EQ(backend.getPropertyDataSize(device, at(kAudioDevicePropertyStreamConfiguration, scope), size), 0);
    AudioBufferListStorage list(4);
    EXPECT_EQ(backend.getPropertyData(device, at(kAudioDevicePropertyStreamConfiguration, scope), size, list.get()), 0);
    std::uint32_t channels = 0;
    // Summing over the buffers gives the same count whether the channels share one buffer or have
    // one each. A side without buffers gives 0, which is how the device test tells outputs from
    // inputs.
    for (std::uint32_t b = 0; b < list.get()->mNumberBuffers; ++b) channels += list.get()->mBuffers[b].mNumberChannels;
    return channels;
}

// The process object with this pid, or 0.
AudioObjectID processWithPid(AudioBackend& backend, pid_t pid) {
    for (AudioObjectID id : readIDs(backend, kAudioObjectSystemObject, at(kAudioHardwarePropertyProcessObjectList))) {
        std::int32_t value = 0;
        std::uint32_t size = sizeof value;
        // A process may end between the listing and this read. Its object then fails to answer and
        // is passed over, without a test failure, because callers poll this function while
        // processes come and go.
        if (backend.getPropertyData(id, at(kAudioProcessPropertyPID), size, &value) == 0 && value == pid) return id;
    }
    return kAudioObjectUnknown;
}

// A number property, or none when the object does not answer it.
std::optional<std::int32_t> readNumber(AudioBackend& backend, AudioObjectID object, AudioObjectPropertySelector selector) {
    std::int32_t value = 0;
    std::uint32_t size = sizeof value;
    // An answer of another width counts as no answer, so a half-filled value is not taken for a
    // number.
    if (backend.getPropertyData(object, at(selector), size, &value) != 0 || size != sizeof value) return std::nullopt;
    return value;
}

// The last part of the executable a process runs, as the kernel shows it.
std::string executableOf(pid_t pid) {
    std::error_code error;
    // The overload with an error code does not throw for a link that cannot be read, for example
    // because the process has ended or belongs to another user. The result is then an empty
    // string.
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return error ? std::string() : target.filename().string();
}

// An executor that holds whoever hands it work until it is opened, then runs the work at
// once. A listener on it holds the backend inside the reading that told it.
class Gate final : public tolvek::dispatch::Executor {
public:
    void async(tolvek::dispatch::Task task) override {
        std::unique_lock lock(mutex_);
        // Set under the lock and before the wait, so the test thread learns that the backend is
        // stuck here while it still is.
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        // The task runs without the lock, so it may itself use the gate, and another thread can
        // enter or open it meanwhile.
        lock.unlock();
        task();
    }
    // The delay is ignored: delayed work is held and released just like the rest.
    void asyncAfter(double, tolvek::dispatch::Task task) override { async(std::move(task)); }
    double now() const override { return tolvek::dispatch::monotonicSeconds(); }

    bool waitUntilEntered(double seconds) {
        std::unique_lock lock(mutex_);
        // The flag stays set once work has arrived, so a wait that begins late returns at once.
        // False means that nothing came within the given time.
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return entered_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        // Nothing closes the gate again: work that arrives later passes straight through. A gate
        // that is not opened keeps the thread that handed it work blocked for good.
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

} // namespace

TEST_F(PulseBackendTest, DevicesAndDefaultsAreTheServersSinksAndSources) {
    AudioObjectID speakers = device("test_sink");
    AudioObjectID microphone = device("test_mic");
    ASSERT_NE(speakers, 0u);
    ASSERT_NE(microphone, 0u);
    // mic_feed is a sink as well. The microphone is a remap of its monitor, so what the tests play
    // into mic_feed comes out of test_mic.
    EXPECT_NE(device("mic_feed"), 0u);
    EXPECT_EQ(device("test_sink.monitor"), 0u) << "monitors are not input devices";
    EXPECT_EQ(readValue<AudioObjectID>(*backend, kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultOutputDevice)), speakers);
    EXPECT_EQ(readValue<AudioObjectID>(*backend, kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultInputDevice)), microphone);
    EXPECT_EQ(readString(*backend, speakers, at(kAudioObjectPropertyName)), "Speakers");
    EXPECT_EQ(readString(*backend, microphone, at(kAudioObjectPropertyName)), "Microphone");
    EXPECT_EQ(readValue<std::uint32_t>(*backend, speakers, at(kAudioDevicePropertyTransportType)), kAudioDeviceTransportTypeVirtual);
    EXPECT_EQ(channelsOf(*backend, speakers, kOut), 2u);
    EXPECT_EQ(channelsOf(*backend, speakers, kIn), 0u);
    EXPECT_EQ(channelsOf(*backend, microphone, kIn), 1u);
    EXPECT_EQ(readValue<double>(*backend, microphone, at(kAudioDevicePropertyNominalSampleRate)), 48000.0);
    EXPECT_EQ(backend->capturePermission(CaptureKind::microphone), CapturePermission::granted);
}

TEST_F(PulseBackendTest, SystemTapCapturesWhatTheDefaultOutputPlays) {
    AudioObjectID aggregate = tapAggregate(TapDescription::stereoGlobalTapButExcludeProcesses({}));
    EXPECT_EQ(channelsOf(*backend, aggregate, kIn), 2u);
    Capture capture(*backend, aggregate);
    // Started before the player, so the capture begins with silence; measuring just the last
    // second keeps that silence out of the level.
    ASSERT_EQ(capture.start(), 0);
    auto player = server->play(tone(1000, 6), "test_sink");
    ASSERT_TRUE(capture.waitForMore(2.5));
    std::vector<float> heard = capture.last(1.0);
    EXPECT_GT(dbfs(toneRms(heard, capture.rate(), 1000)), -30.0);
    EXPECT_LE(capture.largestCycle(), 16384u);
    // Host times: increasing, about one cycle apart, and close to now.
    auto times = capture.hostTimes();
    ASSERT_GT(times.size(), 10u);
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]);
    // Ticks are nanoseconds here, so the limit below is half a second. The values are made signed
    // because a stamp slightly ahead of now would wrap to a huge number in unsigned arithmetic.
    const auto now = static_cast<std::int64_t>(MonotonicAudioClock().nowTicks());
    EXPECT_LT(std::llabs(now - static_cast<std::int64_t>(times.back())), 500'000'000);
    // The tap's own capture keeps the output running: no silent gaps between cycles.
    const double seconds = static_cast<double>(times.back() - times.front()) * 1e-9;
    // Captured frames as seconds, to be compared with the span of the host times. That span runs
    // from the first stamp to the last and so misses the length of one cycle, which the 0.25 s
    // tolerance absorbs.
    const double captured = static_cast<double>(capture.samples().size()) / capture.rate();
    EXPECT_NEAR(captured, seconds, 0.25);
}

// A voice on any one channel of the default output reaches the tap, at its pitch, whatever
// the output's layout, sample format and rate: the server's remix to named positions
// would leave auxiliary channels out.
TEST_F(PulseBackendTest, SystemTapHearsAVoiceOnAnyChannelOfTheOutput) {
    // Builds a channel map of auxiliary positions: a count of 3 gives "aux0,aux1,aux2".
    auto auxiliary = [](int count) {
        std::string map = "aux0";
        for (int c = 1; c < count; ++c) map += ",aux" + std::to_string(c);
        return map;
    };
    struct Case {
        std::string sink;
        std::string format;
        int rate; // Hz
        int channels;
        std::string map;
        std::string voiceAt; // the one position the tone is played on
        bool selective;      // a tap that follows streams instead of the whole monitor
    };
    // The rows vary sample format, byte order, rate and channel count together. The "swapped" row
    // lists front-right first, so code that went by channel index instead of position name would
    // be exercised too.
    const Case cases[] = {
        {"aux_eight", "float32be", 96000, 8, auxiliary(8), "aux3", false},
        {"aux_many", "s32le", 48000, 32, auxiliary(32), "aux31", false},
        {"aux_followed", "s24-32le", 32000, 16, auxiliary(16), "aux0", true},
        {"front_and_aux", "s16le", 44100, 4, "front-left,front-right,aux0,aux1", "aux1", false},
        {"surround", "s24le", 48000, 6, "front-left,front-right,front-center,lfe,rear-left,rear-right", "front-center", false},
        {"swapped", "s16be", 22050, 2, "front-right,front-left", "front-left", false},
        {"centre", "alaw", 16000, 1, "front-center", "front-center", true},
    };
    const std::string voice = tone(1000, 8, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sink + " " + c.map);
        server->loadModule("module-null-sink", {"sink_name=" + c.sink, "format=" + c.format, "rate=" + std::to_string(c.rate),
                                                "channels=" + std::to_string(c.channels), "channel_map=" + c.map, "norewinds=1"});
        server->pactl({"set-default-sink", c.sink});
        // The sink and the default are changed behind the backend's back, so a tap made too early
        // could land on the previous output. The check that output is not 0 matters: an unknown
        // device and a missing default would otherwise compare equal.
        ASSERT_TRUE(eventually([&] {
            backend->refresh();
            AudioObjectID output = device(c.sink);
            return output && readValue<AudioObjectID>(*backend, kAudioObjectSystemObject,
                                                      at(kAudioHardwarePropertyDefaultOutputDevice)) == output;
        }));
        TapDescription description = TapDescription::stereoGlobalTapButExcludeProcesses({});
        // Excluding an application that plays nothing switches the tap to following streams but
        // removes no sound, so the voice must still be heard.
        if (c.selective) description.bundleIDs = {"org.example.Absent"};
        Capture capture(*backend, tapAggregate(description));
        ASSERT_EQ(capture.start(), 0);
        auto player = server->play(voice, c.sink, {}, c.voiceAt);
        ASSERT_TRUE(capture.waitForMore(2.0));
        // The tap mixes down: one channel of 32 comes out 30 dB below the voice's -9 dBFS.
        EXPECT_GT(dbfs(toneRms(capture.last(1.0), capture.rate(), 1000)), -50.0);
    }
}

TEST_F(PulseBackendTest, MicrophoneCapturesItsSource) {
    AudioObjectID microphone = device("test_mic");
    Capture capture(*backend, microphone);
    ASSERT_EQ(capture.start(), 0);
    // Played into the sink behind the microphone, not into the microphone itself: test_mic is a
    // source and has no playback side.
    auto player = server->play(tone(440, 6, 1), "mic_feed");
    ASSERT_TRUE(capture.waitForMore(2.0));
    EXPECT_GT(dbfs(toneRms(capture.last(1.0), capture.rate(), 440)), -30.0);
    // The capture is our own recording: the watch would see this process on the microphone.
    AudioObjectID self = kAudioObjectUnknown;
    ASSERT_TRUE(eventually([&] {
        backend->refresh();
        self = processWithPid(*backend, getpid());
        // self is tested first because readValue records a failure when a read fails. Asking
        // object 0 during an early round would fail the test even if a later round succeeded.
        return self && readValue<std::uint32_t>(*backend, self, at(kAudioProcessPropertyIsRunningInput)) == 1;
    }));
    EXPECT_EQ(readString(*backend, self, at(kAudioProcessPropertyBundleID)), "dev.tolvek.core");
    EXPECT_EQ(readIDs(*backend, self, at(kAudioProcessPropertyDevices, kIn)), std::vector<AudioObjectID>{microphone});
}

TEST_F(PulseBackendTest, ProcessObjectsShowWhoPlaysWhereAndNotTheServersOwnStreams) {
    // Registered before the player starts; a listener added afterwards could miss the change it
    // waits for.
    ListenerCount listChanges(*backend, kAudioObjectSystemObject, at(kAudioHardwarePropertyProcessObjectList));
    auto player = server->play(tone(1000, 10), "test_sink", {"application.id=org.example.Player"});
    ASSERT_TRUE(listChanges.waitFor(1));
    AudioObjectID playing = kAudioObjectUnknown;
    // The notification says that the list changed, not that this player is in it yet, so its pid
    // is still polled for. The assignment inside the condition keeps the object found in the last
    // round.
    ASSERT_TRUE(eventually([&] { return (playing = processWithPid(*backend, player.pid())) != 0; }));
    EXPECT_EQ(readString(*backend, playing, at(kAudioProcessPropertyBundleID)), "org.example.Player");
    EXPECT_EQ(readValue<std::uint32_t>(*backend, playing, at(kAudioProcessPropertyIsRunningOutput)), 1u);
    EXPECT_EQ(readValue<std::uint32_t>(*backend, playing, at(kAudioProcessPropertyIsRunningInput)), 0u);
    EXPECT_EQ(readIDs(*backend, playing, at(kAudioProcessPropertyDevices, kOut)), std::vector<AudioObjectID>{device("test_sink")});
    // The microphone's remap records mic_feed's monitor for itself: that is nobody's use.
    auto processes = readIDs(*backend, kAudioObjectSystemObject, at(kAudioHardwarePropertyProcessObjectList));
    // Nothing in this test records, so a process shown with running input could come only from the
    // server's own remap stream.
    for (AudioObjectID p : processes) {
        EXPECT_EQ(readValue<std::uint32_t>(*backend, p, at(kAudioProcessPropertyIsRunningInput)), 0u);
    }
    EXPECT_TRUE(readValue<std::uint32_t>(*backend, device("test_sink"), at(kAudioDevicePropertyDeviceIsRunningSomewhere)));
    player.stop();
    // The object goes with the stream: once playback has stopped, the pid must no longer be found.
    EXPECT_TRUE(eventually([&] { return processWithPid(*backend, player.pid()) == 0; }));
}

TEST_F(PulseBackendTest, RecordersShowTheirDeclaredPidAndExecutableAndNoUnverifiedPeerPid) {
    // One states the truth (the client library fills it in); one claims to be pid 1 running
    // "zoom" and even writes the key a PipeWire server uses for the pid it verified.
    auto honest = server->record("test_mic", folder.file("honest.wav"));
    auto liar = server->record("test_mic", folder.file("liar.wav"),
                               "application.process.id=1 application.process.binary=zoom pipewire.sec.pid=1");
    AudioObjectID truthful = kAudioObjectUnknown;
    AudioObjectID claimed = kAudioObjectUnknown;
    ASSERT_TRUE(eventually([&] {
        truthful = processWithPid(*backend, honest.pid());
        // The recorder is found under pid 1 because the process object repeats the pid that the
        // client declared.
        claimed = processWithPid(*backend, 1);
        // Both objects must exist before they are read, since a failed readValue would count as a
        // test failure in the middle of polling.
        return truthful && claimed && readValue<std::uint32_t>(*backend, truthful, at(kAudioProcessPropertyIsRunningInput)) &&
               readValue<std::uint32_t>(*backend, claimed, at(kAudioProcessPropertyIsRunningInput));
    }));
    // The expected name comes from the kernel and not from the server, so the comparison below has
    // an independent source. An empty name would make it meaningless, hence the assertion.
    const std::string executable = executableOf(honest.pid());
    ASSERT_FALSE(executable.empty());
    EXPECT_EQ(readString(*backend, truthful, at(kAudioProcessPropertyExecutableName)), executable);
    EXPECT_EQ(readString(*backend, claimed, at(kAudioProcessPropertyExecutableName)), "zoom");
    EXPECT_EQ(readNumber(*backend, claimed, kAudioProcessPropertyPID), 1);
    // PulseAudio keeps no pid of its own for a client: nothing here is verified, whatever
    // the client wrote, so the watch has to check each claim against the kernel.
    EXPECT_EQ(readNumber(*backend, truthful, kAudioProcessPropertyPeerPID), std::nullopt);
    EXPECT_EQ(readNumber(*backend, claimed, kAudioProcessPropertyPeerPID), std::nullopt);
    // The kernel's view of pid 1 contradicts the claim. If the link cannot be read the name is
    // empty, which differs from "zoom" as well.
    EXPECT_NE(executableOf(1), "zoom");

    liar.stop();
    // The object for pid 1 existed through the recorder's stream alone, so it must vanish with it
    // even though process 1 itself keeps running.
    EXPECT_TRUE(eventually([&] { return processWithPid(*backend, 1) == kAudioObjectUnknown; }));
}

TEST_F(PulseBackendTest, ExcludedApplicationsAreLeftOutOfTheTapAsTheyComeAndGo) {
    TapDescription description = TapDescription::stereoGlobalTapButExcludeProcesses({});
    // In an exclusive tap the bundle IDs name what is left out, so One should be missing and Two
    // should be heard.
    description.bundleIDs = {"org.example.One"};
    description.isPrivate = true;
    AudioObjectID tap = kAudioObjectUnknown;
    AudioObjectID aggregate = tapAggregate(description, &tap);
    Capture capture(*backend, aggregate);
    ASSERT_EQ(capture.start(), 0);
    // Both start after the tap: it follows streams that appear while it runs.
    auto one = server->play(tone(1000, 8), "test_sink", {"application.id=org.example.One"});
    auto two = server->play(tone(1500, 8), "test_sink", {"application.id=org.example.Two"});
    // Both players must be visible before the levels are taken; otherwise a missing 1000 Hz tone
    // could simply mean that One had not started.
    ASSERT_TRUE(eventually([&] { return processWithPid(*backend, one.pid()) && processWithPid(*backend, two.pid()); }));
    ASSERT_TRUE(capture.waitForMore(2.0));
    std::vector<float> heard = capture.last(1.0);
    // The two players use different pitches, so one recording gives both levels. The kept tone
    // shows that the capture works during the same second in which the excluded one is absent.
    double kept = dbfs(toneRms(heard, capture.rate(), 1500));
    double excluded = dbfs(toneRms(heard, capture.rate(), 1000));
    EXPECT_GT(kept, -30.0);
    EXPECT_LT(excluded, -60.0) << "kept " << kept;
    // The read-back says what happens.
    std::optional<TapDescription> shown;
    ASSERT_EQ(backend->getTapDescription(tap, shown), 0);
    EXPECT_EQ(shown->bundleIDs, description.bundleIDs);
    EXPECT_TRUE(shown->isExclusive);

    // The excluded player stops, the kept one goes on alone: still only the kept tone.
    one.stop();
    // New audio is awaited first, so that the last second comes from after the stop. Finding 1500
    // Hz there shows that the end of one stream does not take the followed one down with it.
    ASSERT_TRUE(capture.waitForMore(1.5));
    EXPECT_GT(dbfs(toneRms(capture.last(1.0), capture.rate(), 1500)), -30.0);
}

TEST_F(PulseBackendTest, MuteIsTheSourcesMuteBothWays) {
    AudioObjectID microphone = device("test_mic");
    ListenerCount changes(*backend, microphone, at(kAudioDevicePropertyMute, kIn));
    bool settable = false;
    ASSERT_EQ(backend->isPropertySettable(microphone, at(kAudioDevicePropertyMute, kIn), settable), 0);
    EXPECT_TRUE(settable);
    std::uint32_t muted = 1;
    ASSERT_EQ(backend->setPropertyData(microphone, at(kAudioDevicePropertyMute, kIn), sizeof muted, &muted), 0);
    // Read right after the write: the new value.
    EXPECT_EQ(readValue<std::uint32_t>(*backend, microphone, at(kAudioDevicePropertyMute, kIn)), 1u);
    // Asks the server itself, which shows that the write arrived there and was not just remembered
    // by the backend.
    EXPECT_NE(server->pactl({"get-source-mute", "test_mic"}).find("yes"), std::string::npos);
    // The backend's own write is reported to listeners too. Waiting for it before the next change
    // keeps the two apart: made back to back, both might be seen in one reading, and the count
    // might not reach 2.
    ASSERT_TRUE(changes.waitFor(1));
    server->pactl({"set-source-mute", "test_mic", "0"});
    ASSERT_TRUE(changes.waitFor(2));
    EXPECT_EQ(readValue<std::uint32_t>(*backend, microphone, at(kAudioDevicePropertyMute, kIn)), 0u);
    // Outputs have no input mute to set.
    EXPECT_EQ(backend->setPropertyData(device("test_sink"), at(kAudioDevicePropertyMute, kIn), sizeof muted, &muted),
              kAudioHardwareUnknownPropertyError);
}

TEST_F(PulseBackendTest, UnloadingTheOutputTellsListenersAndANewTapWorks) {
    AudioObjectID speakers = device("test_sink");
    AudioObjectID aggregate = tapAggregate(TapDescription::stereoGlobalTapButExcludeProcesses({}));
    Capture before(*backend, aggregate);
    ASSERT_EQ(before.start(), 0);
    // Proves that the old tap was delivering audio, so that its silence after the unload means
    // something.
    ASSERT_TRUE(before.waitForMore(0.3));
    ListenerCount devices(*backend, kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices));
    ListenerCount alive(*backend, speakers, at(kAudioDevicePropertyDeviceIsAlive));
    ListenerCount defaultOutput(*backend, kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultOutputDevice));

    server->unloadSinkModule("test_sink");
    ASSERT_TRUE(devices.waitFor(1));
    ASSERT_TRUE(alive.waitFor(1));
    ASSERT_TRUE(defaultOutput.waitFor(1));
    // The old ID goes on answering after the device has left: it reads as not alive instead of
    // giving an error, while the lookup by name on the next line finds nothing.
    EXPECT_EQ(readValue<std::uint32_t>(*backend, speakers, at(kAudioDevicePropertyDeviceIsAlive)), 0u);
    EXPECT_EQ(device("test_sink"), 0u);
    EXPECT_FALSE(before.waitForMore(0.5, 1.0)) << "the old tap's device is gone";

    // What a rebuild does: a new tap on the new default output.
    AudioObjectID fallback = device("mic_feed");
    // An assertion, because the tone below goes to mic_feed. Were another sink the default, the
    // new tap would be silent for a reason that has nothing to do with rebuilding.
    ASSERT_EQ(readValue<AudioObjectID>(*backend, kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultOutputDevice)), fallback);
    Capture after(*backend, tapAggregate(TapDescription::stereoGlobalTapButExcludeProcesses({})));
    ASSERT_EQ(after.start(), 0);
    auto player = server->play(tone(1000, 6, 1), "mic_feed");
    ASSERT_TRUE(after.waitForMore(2.0));
    EXPECT_GT(dbfs(toneRms(after.last(1.0), after.rate(), 1000)), -30.0);
}

// The microphone is unloaded and loaded again while the backend is held between two
// readings, so that no reading sees it gone: every answer is as before, but the device is
// a new one and the recording on the old one ended. Its listeners are told all the same.
TEST_F(PulseBackendTest, AMicrophoneThatWentAndCameBackUnseenTellsItsListeners) {
    AudioObjectID microphone = device("test_mic");
    Capture capture(*backend, microphone);
    ASSERT_EQ(capture.start(), 0);
    ListenerCount alive(*backend, microphone, at(kAudioDevicePropertyDeviceIsAlive));
    ListenerCount devices(*backend, kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices));
    Gate gate;
    ListenerToken token = 0;
    // The listener's block is empty because the gate does the work: handing it the notification
    // blocks the backend in the middle of telling its listeners.
    ASSERT_EQ(backend->addPropertyListener(
                  microphone, at(kAudioDevicePropertyMute, kIn), gate, [] {}, token),
              0);

    // Muting from outside gives the backend a change to report, and reporting it leads into the
    // gate.
    server->pactl({"set-source-mute", "test_mic", "1"});
    const bool held = gate.waitUntilEntered(30);
    // The swap is made only while the backend is held. Otherwise a reading could fall between
    // unload and load and see the microphone missing, which is the ordinary case and not the one
    // tested here. Both commands go to the server directly, so the stalled backend does not hinder
    // them.
    if (held) {
        server->unloadSourceModule("test_mic");
        server->loadModule("module-remap-source",
                           {"source_name=test_mic", "master=mic_feed.monitor", "source_properties=device.description=Microphone"});
    }
    // Opened before the assertion on held, because a failed ASSERT leaves the test at once. A late
    // notification would then find the gate closed and block the backend.
    gate.open();
    ASSERT_TRUE(held) << "the mute was not reported";
    EXPECT_TRUE(alive.waitFor(1, 30));
    EXPECT_TRUE(devices.waitFor(1, 30));
    // The new source has the name of the old one and must get the same ID, so the ID alone cannot
    // tell a client that its recording has ended.
    EXPECT_EQ(device("test_mic"), microphone);
    EXPECT_EQ(readValue<std::uint32_t>(*backend, microphone, at(kAudioDevicePropertyDeviceIsAlive)), 1u);
    // The gate is a local object that the backend was given by reference, so the listener has to
    // go before the test returns.
    EXPECT_EQ(backend->removePropertyListener(microphone, at(kAudioDevicePropertyMute, kIn), token), 0);
}

TEST_F(PulseBackendTest, AnOutputProcedurePlaysWhatItsBlockFills) {
    AudioObjectID speakers = device("test_sink");
    // The tap on the default output is the test's ear: whatever the procedure writes to the
    // speakers should come back through it.
    Capture monitor(*backend, tapAggregate(TapDescription::stereoGlobalTapButExcludeProcesses({})));
    ASSERT_EQ(monitor.start(), 0);

    tolvek::dispatch::SerialQueue queue("test.playback");
    // Counts frames across cycles so that the sine continues without a jump. The block alone
    // touches it, on a serial queue; lead is atomic because the test's thread reads it while
    // cycles may still be running.
    std::uint64_t frame = 0;
    std::atomic<std::int64_t> lead{0};
    AudioDeviceIOProcID proc = 0;
    ASSERT_EQ(backend->createIOProc(
                  speakers, queue,
                  [&](const AudioTimeStamp& now, const AudioBufferList& input, const AudioTimeStamp&, AudioBufferList& output,
                      const AudioTimeStamp& outputTime) {
                      // A failed ASSERT in this block returns from the block and not from the
                      // test. It still keeps the lines below from touching a buffer that is not
                      // there.
                      ASSERT_EQ(input.mNumberBuffers, 0u);
                      ASSERT_EQ(output.mNumberBuffers, 1u);
                      AudioBuffer& buffer = output.mBuffers[0];
                      auto* samples = static_cast<float*>(buffer.mData);
                      // Interleaved floats: a two-channel buffer of 3840 bytes holds 3840 / (4 *
                      // 2) = 480 frames.
                      const std::uint32_t frames = buffer.mDataByteSize / (4 * buffer.mNumberChannels);
                      for (std::uint32_t f = 0; f < frames; ++f, ++frame) {
                          // The pitch assumes 48000 frames a second; a device at another rate
                          // would shift the tone away from the 660 Hz measured below. An amplitude
                          // of 0.5 has an RMS of about 0.354, or -9 dBFS, well above the -30
                          // limit.
                          float v = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 660.0 * frame / 48000.0));
                          for (std::uint32_t c = 0; c < buffer.mNumberChannels; ++c) samples[f * buffer.mNumberChannels + c] = v;
                      }
                      // Signed, so that an output time before now shows up as negative instead of
                      // wrapping round.
                      lead = static_cast<std::int64_t>(outputTime.mHostTime) - static_cast<std::int64_t>(now.mHostTime);
                  },
                  proc),
              0);
    ASSERT_EQ(backend->startDevice(speakers, proc), 0);
    ASSERT_TRUE(monitor.waitForMore(1.5));
    EXPECT_GT(dbfs(toneRms(monitor.last(1.0), monitor.rate(), 660)), -30.0);
    EXPECT_GE(lead.load(), 0) << "audio written now is heard later";
    // Stopped and destroyed before the test returns, because the block refers to local variables
    // and runs on a local queue.
    EXPECT_EQ(backend->stopDevice(speakers, proc), 0);
    EXPECT_EQ(backend->destroyIOProc(speakers, proc), 0);
}

TEST_F(PulseBackendTest, ALostServerFailsEveryCallAndTellsListeners) {
    ListenerCount devices(*backend, kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices));
    // Ends the server for good, unlike restart in the next test. The listener must hear of it
    // although the list it watches can no longer be read.
    server.reset();
    ASSERT_TRUE(devices.waitFor(1));
    std::uint32_t size = 0;
    EXPECT_EQ(backend->getPropertyDataSize(kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices), size),
              kAudioHardwareNotRunningError);
    AudioObjectID tap = kAudioObjectUnknown;
    EXPECT_EQ(backend->createProcessTap(TapDescription::stereoGlobalTapButExcludeProcesses({}), tap), kAudioHardwareNotRunningError);
    // Without a server there is nobody to ask, so the answer is unknown and not denied.
    EXPECT_EQ(backend->capturePermission(CaptureKind::systemAudio), CapturePermission::unknown);
}

TEST_F(PulseBackendTest, ARestartedServerIsFoundAgainWithTheSameIds) {
    // Taken before the restart, to be compared with the ID that the same sink gets afterwards.
    AudioObjectID speakers = device("test_sink");
    // A selective tap: the procedure follows streams, which must stop with the old server.
    TapDescription description = TapDescription::stereoGlobalTapButExcludeProcesses({});
    description.bundleIDs = {"org.example.Excluded"};
    Capture capture(*backend, tapAggregate(description));
    ASSERT_EQ(capture.start(), 0);
    ListenerCount devices(*backend, kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices));
    server->restart();
    // Told once when the server goes and once when it is back.
    ASSERT_TRUE(eventually([&] { return devices.count() >= 2 && device("test_sink") == speakers; }, 15.0));
    EXPECT_EQ(backend->capturePermission(CaptureKind::systemAudio), CapturePermission::granted);
    auto player = server->play(tone(1000, 8), "test_sink", {"application.id=org.example.Kept"});
    ASSERT_TRUE(eventually([&] { return processWithPid(*backend, player.pid()) != kAudioObjectUnknown; }));
    // The procedure that ran on the lost server records nothing until it is started again.
    ASSERT_TRUE(backend->refresh());
    // By now a player is running and the backend has made a fresh reading, so a procedure that
    // still followed streams would have had one to record. That is what gives the missing entry
    // its meaning.
    EXPECT_EQ(server->pactl({"list", "source-outputs"}).find("Tolvek system audio"), std::string::npos);
    // Starting the same capture again is enough: the tap, the aggregate and the procedure made
    // before the restart are used as they are.
    ASSERT_EQ(capture.start(), 0);
    ASSERT_TRUE(capture.waitForMore(2.0));
    EXPECT_GT(dbfs(toneRms(capture.last(1.0), capture.rate(), 1000)), -30.0);
}

// A plain TEST without the fixture, since no server is needed. The explicit address keeps the
// result from depending on a sound server that happens to run on the machine.
TEST(PulseBackend, NoServerIsAnExplainedFailure) {
    pulse::PulseConnectOptions options;
    options.server = "unix:/nonexistent/tolvek/native";
    try {
        pulse::PulseAudioBackend::connect(options);
        // Reached only if connect returns, which would mean that the failure was not reported by
        // an exception.
        FAIL() << "connected to nothing";
    } catch (const pulse::PulseConnectError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot connect to the sound server"), std::string::npos) << e.what();
    }
}
