/*
 * Drives the system audio tap against a simulated machine described in JSON, from start through
 * rebuilds to teardown. `TapRig` connects the tap's callbacks to three records: delivered buffers,
 * diagnostic lines and timed events. A test starts the tap, lets time pass with `run`, changes the
 * machine or injects failures through `sim`, and compares the records with exact texts and times.
 * Because changes act on the live tap, the order of `start`, `run` and change decides the expected
 * timestamps. Many tests end by checking that no tap, aggregate device, listener or callback
 * remains.
 */
#include "CaptureTestSupport.h"

#include "engine/Capture/AudioError.h"
#include "engine/Capture/SystemTap.h"
#include "platform/text/FloatText.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvek::engine {
namespace {

using testing::CaptureRig;
using testing::Delivery;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ticksOf;

// Speakers (with two data sources) as the default output, USB headphones, and a player
// that plays to the speakers when `playing`.
std::string machine(bool playing = true, const std::string& extra = "") {
    // `extra` lands inside the top-level object right after the process list, so it must begin
    // with a comma when it is not empty.
    return R"({"devices": [
        {"uid": "speakers", "name": "Speakers", "output": {"rate": 48000, "channels": 2}, "ioFrames": 480,
         "dataSources": [{"id": 1, "name": "Internal Speakers"}, {"id": 2, "name": "Line Out"}], "dataSource": 1},
        {"uid": "headphones", "name": "Headphones", "transport": "usb", "output": {"rate": 44100, "channels": 2},
         "ioFrames": 441},
        {"uid": "mic", "name": "Mic", "input": {"rate": 48000, "channels": 1}}],
      "defaultOutput": "speakers",
      "processes": [{"pid": 500, "bundleId": "com.example.Player", "outputDevices": ["speakers"],
                     "runningOutput": )" +
           std::string(playing ? "true" : "false") + R"(, "signal": {"type": "sine", "frequency": 440, "amplitude": 0.5}}])" + extra +
           "}";
}

struct TapRig : CaptureRig {
    // These records are declared before `tap`, so the tap is destroyed first and its callbacks
    // cannot reach a record that is already gone.
    std::vector<Delivery> delivered;
    std::vector<std::string> lines;
    std::vector<std::string> events; // callbacks in order, "<kind> <details> @<seconds since start>"
    std::unique_ptr<SystemTap> tap;
    std::function<void()> onTapFormat; // runs inside the tap's onTapFormat
    // The base class is constructed first, so `control` exists here. Event times count from this
    // moment rather than from the clock's own zero.
    double startedAt = control->now();

    explicit TapRig(const std::string& scenario, std::vector<std::string> excluded = {}) : CaptureRig(scenario) {
        SystemTap::Options options;
        options.diagnostics = true;
        options.excludedBundleIDs = std::move(excluded);
        options.onRebuild = [this](const std::string& reason) { note("rebuilt " + reason); };
        options.onTapFormat = [this](const std::string& reason, const std::string& device, const protocol::TapDiagnostics&) {
            // The event is noted before the hook runs, so a hook that stops the tap still leaves
            // its "tap_format" entry behind.
            note("tap_format " + reason + " " + device);
            if (onTapFormat) onTapFormat();
        };
        options.onError = [this](const std::string& message, bool fatal) { note(std::string(fatal ? "fatal " : "error ") + message); };
        options.onOutputRoute = [this](const protocol::OutputDeviceInfo& route) {
            // The data source is added only when the device has one, which gives "route speakers
            // 2" but just "route headphones".
            note("route " + route.uid + (route.dataSourceID ? " " + std::to_string(*route.dataSourceID) : ""));
        };
        SystemTap::Runtime runtime;
        runtime.queue = io;
        runtime.rebuildQueue = control;
        runtime.lookups = lookups();
        runtime.writeLine = [this](const std::string& line) { lines.push_back(line); };
        tap =
            std::make_unique<SystemTap>([this](const media::PcmBuffer& buffer,
                                               std::uint64_t hostTime) { delivered.push_back(testing::summarise(buffer, hostTime)); },
                                        std::move(options), std::move(runtime));
    }

    void note(const std::string& event) { events.push_back(event + " @" + text::swiftText(control->now() - startedAt)); }
    std::size_t linesWith(const std::string& text) const {
        // Counts lines that contain the text, not occurrences, so a line that repeats it counts
        // once.
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
    void expectNothingLeft() const {
        EXPECT_EQ(sim.backend->tapCount(), 0u);
        EXPECT_EQ(sim.backend->aggregateCount(), 0u);
        EXPECT_EQ(sim.backend->listenerCount(), 0u);
        EXPECT_EQ(sim.backend->runningIOProcCount(), 0u);
    }
};

TEST(SystemTap, StartBuildsTheTapAndDeliversWhatThePlayerPlays) {
    TapRig rig(machine());
    const SystemTap::Attachment attachment = rig.tap->start();
    EXPECT_EQ(attachment.mainDeviceUID, "speakers");
    EXPECT_EQ(attachment.mainDeviceName, "Speakers");
    EXPECT_EQ(attachment.outputDevice, (protocol::OutputDeviceInfo{"speakers", "Speakers", "built-in", 1, "Internal Speakers"}));
    const protocol::TapDiagnostics& d = attachment.tap;
    EXPECT_EQ(d.tapReportedRate, 48000);
    EXPECT_EQ(d.tapReportedChannels, 2);
    EXPECT_EQ(d.aggregateRate, 48000);
    EXPECT_EQ(d.sourceRate, 48000);
    EXPECT_EQ(d.sourceChannels, 2);
    EXPECT_TRUE(d.sourceInterleaved);
    EXPECT_EQ(d.aggregateInputBuffers, 1);
    EXPECT_EQ(d.mainDeviceInputBuffers, 0);
    EXPECT_EQ(d.firstTapBuffer, 0);
    EXPECT_EQ(d.tapBuffers, 1);
    // The match is exact in number, order and text, so a new or reworded diagnostic line makes
    // this fail. The main device adds no input buffers, which is why the tap's audio is expected
    // at buffer 0.
    EXPECT_THAT(
        rig.lines,
        ElementsAre("[systemtap] default output device: Speakers uid=speakers id=" + std::to_string(rig.sim.id("speakers")) + "\n",
                    "[systemtap] exclusions: bundles=[] objects=[]\n", "[systemtap] tap format: 2ch 48000.0Hz flags 0x9\n",
                    "[systemtap] aggregate: 48000.0Hz, 1 input buffers (2 channels), main sub-device "
                    "contributes 0\n",
                    "[systemtap] source: 2ch 48000.0Hz from buffer 0 across 1\n"));
    EXPECT_EQ(rig.sim.backend->tapCount(), 1u);
    EXPECT_EQ(rig.sim.backend->aggregateCount(), 1u);

    rig.run(1.0);
    // Cycles of 480 frames at 48 kHz come to about 100 a second; asking for more than 50 leaves
    // room for a slow beginning.
    ASSERT_GT(rig.delivered.size(), 50u);
    EXPECT_FALSE(rig.delivered.back().silent);
    for (std::size_t i = 1; i < rig.delivered.size(); ++i) {
        EXPECT_GT(rig.delivered[i].hostTime, rig.delivered[i - 1].hostTime);
    }
    EXPECT_EQ(rig.linesWith("first_buffer_ms="), 1u);
    // An explicit start reports through its returned attachment; the event callbacks stay quiet
    // until something changes.
    EXPECT_TRUE(rig.events.empty());

    rig.tap->stop();
    rig.expectNothingLeft();
    rig.tap->start(); // stopped is final for rebuilds, not for an explicit start
    // Destroying a running tap without `stop` has to release as much as `stop` does.
    rig.tap.reset();
    rig.expectNothingLeft();
}

TEST(SystemTap, ExcludedApplicationsAreLeftOutOfTheTap) {
    TapRig rig(machine(), {"com.example.Player"});
    rig.tap->start();
    EXPECT_EQ(rig.lines[1], "[systemtap] exclusions: bundles=[\"com.example.Player\"] objects=[" +
                                std::to_string(rig.sim.backend->processObjectID(500)) + "]\n");
    rig.run(0.5);
    // Stops the loop below from passing on an empty list. Buffers still arrive when the only
    // player is excluded; they just carry silence.
    ASSERT_FALSE(rig.delivered.empty());
    for (const Delivery& d : rig.delivered) EXPECT_TRUE(d.silent);
}

TEST(SystemTap, AFailedStartLeavesNothingBehind) {
    struct Case {
        std::string scenario;
        const char* message;
    };
    // The failures hit later and later stages, so each leaves more behind to undo: no output
    // device, then the aggregate, then its start. The last is a sample format the converter
    // refuses. A status number is its four characters read as bytes, for example 'nope' =
    // 0x6E6F7065 = 1852797029.
    const Case cases[] = {
        {R"({"devices": [{"uid": "speakers", "output": {"channels": 2}}]})",
         "resolve default output device failed with OSStatus 560227702 ('!dev')"},
        {machine(true, R"(, "failures": [{"op": "aggregateCreate", "status": "nope"}])"),
         "create private aggregate device failed with OSStatus 1852797029 ('nope')"},
        {machine(true, R"(, "failures": [{"op": "deviceStart", "object": "aggregate"}])"),
         "start aggregate device failed with OSStatus 2003329396 ('what')"},
        {machine(true, R"(, "tapFormat": {"channels": 2, "sample": "int16"})"), "unsupported source format: 2ch 48000.0Hz flags 12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TapRig rig(c.scenario);
        try {
            rig.tap->start();
            ADD_FAILURE() << "started";
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        // Checked while the tap object still exists and without calling `stop`, so the failed
        // start itself must have cleaned up.
        rig.expectNothingLeft();
    }
}

TEST(SystemTap, WatchdogRebuildsASilentTapEvery3s3s10sWhileOutputPlays) {
    TapRig rig(machine(true, R"(, "failures": [{"op": "tapSilent"}])"));
    rig.tap->start();
    rig.run(34);
    std::vector<std::string> rebuilt;
    for (const std::string& e : rig.events) {
        if (e.rfind("rebuilt ", 0) == 0) rebuilt.push_back(e);
    }
    // The waits repeat as 3, 3 and 10 s. The first counts from the tick at 1 s that sees output
    // playing, so 1 + 3 = 4, then 7, 17, 20, 23 and 33. Running for 34 s ends before the next one
    // would be due.
    EXPECT_THAT(rebuilt,
                ElementsAre("rebuilt no_first_buffer_3s @4.0", "rebuilt no_first_buffer_3s @7.0", "rebuilt no_buffers_10s @17.0",
                            "rebuilt no_first_buffer_3s @20.0", "rebuilt no_first_buffer_3s @23.0", "rebuilt no_buffers_10s @33.0"));
    EXPECT_EQ(rig.linesWith("rebuild start reason=no_first_buffer_3s"), 4u);
    EXPECT_EQ(rig.linesWith("first_buffer_ms="), 0u);
    EXPECT_EQ(rig.sim.backend->tapCount(), 1u) << "each rebuild replaces the tap";
    EXPECT_EQ(rig.sim.backend->aggregateCount(), 1u);
}

TEST(SystemTap, ASilentMachineNeverRebuildsAndNotesEachIdleStretchOnce) {
    TapRig rig(machine(false, R"(, "failures": [{"op": "tapSilent"}])"));
    rig.tap->start();
    rig.run(30);
    // The tap is just as silent as in the test above, but nothing is playing, so missing buffers
    // are no sign of a fault.
    EXPECT_TRUE(rig.events.empty());
    const std::string idle = "no output device running; suppressing no-buffer watchdog for this silent stretch";
    EXPECT_EQ(rig.linesWith(idle), 1u);

    rig.sim.backend->setRunningOutput(500, true); // seen by the tick at 31 s
    rig.run(5);
    // The wait begins when output is first seen at 31 s, not at the start of the tap, so the
    // rebuild comes at 34 s even though 30 s had already passed without a buffer.
    EXPECT_THAT(rig.events, ElementsAre("tap_format rebuild_no_first_buffer_3s Speakers @34.0", "rebuilt no_first_buffer_3s @34.0"));
    rig.sim.backend->setRunningOutput(500, false);
    rig.run(3);
    // Playback in between ended the first idle stretch, so the second gets a line of its own.
    EXPECT_EQ(rig.linesWith(idle), 2u);
}

TEST(SystemTap, OutputRouteChangesAreReportedAndANewDefaultOutputRebuildsTheTap) {
    TapRig rig(machine());
    rig.tap->start();
    rig.run(1);
    rig.sim.backend->setDataSource("speakers", 2);
    rig.run(1);
    EXPECT_THAT(rig.events, ElementsAre("route speakers 2 @1.0")) << "a data source change alone rebuilds nothing";

    rig.events.clear();
    rig.sim.backend->setDefaultOutput("headphones");
    rig.run(1);
    // All three happen at the same moment, so the order is what is tested: the new route first,
    // then the new tap's format, and "rebuilt" last.
    EXPECT_THAT(rig.events, ElementsAre("route headphones @2.0", "tap_format rebuild_device_change Headphones @2.0",
                                        "rebuilt device_change @2.0"));
    EXPECT_EQ(rig.linesWith("rebuild start reason=device_change"), 1u);
    const std::size_t before = rig.delivered.size();
    rig.run(1);
    // Cycles of 441 frames at 44.1 kHz also come about 100 times a second, so 50 more buffers mean
    // a steady flow.
    EXPECT_GT(rig.delivered.size(), before + 50) << "audio flows from the new tap";
    EXPECT_EQ(rig.sim.backend->aggregateCount(), 1u);
}

TEST(SystemTap, ThreeFailedRebuildsEndInAFatalErrorAfterTwoOneSecondWaits) {
    TapRig rig(machine());
    rig.tap->start();
    rig.run(1);
    // The failure is injected after the first tap is up, so it hits only the rebuild, and its
    // count of 3 uses up every attempt.
    rig.sim.fail(R"({"op": "tapCreate", "count": 3})");
    rig.sim.backend->setSampleRate("speakers", 44100); // rate and format listeners both fire: one rebuild
    rig.run(10);
    // Attempts at 1, 2 and 3 s, with a one-second wait between them, put the error at 3.0. It is
    // the only event in ten seconds: no success is reported, and the watchdog does not try again
    // after the tap has given up.
    EXPECT_THAT(rig.events, ElementsAre("fatal tap rebuild failed after 3 attempts: create process tap with exclusions "
                                        "failed with OSStatus 2003329396 ('what') @3.0"));
    EXPECT_EQ(rig.linesWith("rebuild start reason=device_change"), 1u);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_EQ(rig.linesWith("rebuild attempt " + std::to_string(attempt) + " failed: create process tap"), 1u);
    }
    rig.expectNothingLeft();
}

TEST(SystemTap, StoppingDuringARebuildTearsDownWhatItBuilt) {
    TapRig rig(machine());
    rig.tap->start();
    rig.run(1);
    rig.onTapFormat = [&] { rig.tap->stop(); }; // the owner stops while the rebuild reports
    rig.sim.backend->setDefaultOutput("headphones");
    // Longer than the watchdog's 10 s wait, so a watchdog left running after the stop would show
    // up as a further event.
    rig.run(15);
    EXPECT_THAT(rig.events, ElementsAre("route headphones @1.0", "tap_format rebuild_device_change Headphones @1.0"))
        << "no rebuilt report, no watchdog rebuilds after the stop";
    rig.expectNothingLeft();
}

TEST(SystemTap, TheGapOfARebuildIsPaddedWithAtMost30sOfSilence) {
    TapRig rig(machine());
    rig.tap->start();
    rig.run(1);
    // The next four taps stay silent, so audio returns only with the fifth, about 40 s on.
    rig.sim.fail(R"({"op": "tapSilent", "count": 4})");
    // The rate stays what it was, yet setting it still brings about a rebuild. The format is
    // therefore the same before and after, and the frames can be counted at 48 kHz throughout.
    rig.sim.backend->setSampleRate("speakers", 48000);
    rig.run(45);
    // Four rebuilds onto silent taps and the fifth onto the one that plays.
    EXPECT_EQ(std::count_if(rig.events.begin(), rig.events.end(), [](const std::string& e) { return e.rfind("rebuilt ", 0) == 0; }),
              5);

    const auto& all = rig.delivered;
    const auto firstPad = std::find_if(all.begin(), all.end(), [](const Delivery& d) { return d.silent; });
    ASSERT_NE(firstPad, all.end());
    // There must be audio before the pad, because the next line steps back one element from it.
    ASSERT_NE(firstPad, all.begin());
    // The last real buffer's time plus its length, which is where the first padded frame has to
    // begin.
    const std::uint64_t end = (firstPad - 1)->hostTime + ticksOf((firstPad - 1)->frames);
    std::size_t padded = 0;
    std::uint64_t at = end;
    auto it = firstPad;
    for (; it != all.end() && it->silent; ++it) {
        // Each piece starts exactly where the one before ended, and none is longer than 48000
        // frames, or one second.
        EXPECT_EQ(it->hostTime, at);
        EXPECT_LE(it->frames, 48000u);
        padded += it->frames;
        at += ticksOf(it->frames);
    }
    // 30 s * 48000 = 1440000 frames. The real gap is longer, so the pad stops at its limit and
    // some of the gap stays unfilled before the audio returns.
    EXPECT_EQ(padded, 1'440'000u);
    ASSERT_NE(it, all.end());
    // Host times are in nanoseconds here, so this asks for more than 39 s between the last old
    // audio and the first new audio.
    EXPECT_GT(it->hostTime, end + 39'000'000'000ull) << "the audio after the pad comes from the fifth tap";
    EXPECT_TRUE(std::none_of(it, all.end(), [](const Delivery& d) { return d.silent; })) << "one pad only";
    EXPECT_EQ(rig.linesWith("padding rebuild gap with 1440000 frames of silence"), 1u);
}

} // namespace
} // namespace tolvek::engine
