/*
 * Drives MicInput on virtual time against simulated microphones and records each delivered buffer
 * and each availability report. Tests start a device, run the rig so that audio and queues advance
 * together, then switch, unplug, stop or inject failures and compare the recordings. Many checks
 * concern host time: after a switch, silence has to cover the span between the old device's last
 * buffer and the new device's first. MicGapTracker, which works out that span, is also tested by
 * itself.
 */
#include "CaptureTestSupport.h"

#include "engine/Capture/AudioError.h"
#include "engine/Capture/MicGapTracker.h"
#include "engine/Capture/MicInput.h"
#include "engine/Capture/MonoResampler.h"
#include "tests/platform/audio/ForwardingAudioBackend.h"

#include <gtest/gtest.h>

namespace tolvek::engine {
namespace {

using testing::CaptureRig;
using testing::Delivery;
using testing::ticksOf;

// Host ticks are nanoseconds in the simulation, so this is one second of host time.
constexpr std::uint64_t second = 1'000'000'000ull;

// Two microphones; the second one's stamps can be moved by `offset` seconds.
std::string microphones(double offset = 0) {
    // mic-a delivers every 10 ms (480 frames at 48000) and mic-b every 100 ms (4410 at 44100), so
    // runs must be longer than 0.1 seconds to hear from mic-b. mic-16 has a sample format that the
    // input refuses.
    return R"({"devices": [
        {"uid": "mic-a", "name": "Mic A", "input": {"rate": 48000, "channels": 1}, "ioFrames": 480,
         "signal": {"type": "sine", "frequency": 440, "amplitude": 0.5}},
        {"uid": "mic-b", "name": "Mic B", "input": {"rate": 44100, "channels": 2, "interleaved": false},
         "ioFrames": 4410, "hostTimeOffset": )" +
           std::to_string(offset) + R"(, "signal": {"type": "sine", "frequency": 300, "amplitude": 0.5}},
        {"uid": "mic-16", "name": "Old Mic", "input": {"rate": 16000, "channels": 1, "sample": "int16"}}],
      "defaultInput": "mic-a"})";
}

// The order of members matters: the base class sets up the simulation and queues that mic is built
// on, and mic comes last so that it is destroyed before the vectors its callbacks append to.
struct MicRig : CaptureRig {
    std::vector<Delivery> delivered;
    std::vector<std::string> availability;
    MicInput mic;

    explicit MicRig(const std::string& scenario)
        : CaptureRig(scenario), mic([this](const std::string& reason) { availability.push_back(reason); },
                                    [this](const media::PcmBuffer& buffer, std::uint64_t hostTime) {
                                        delivered.push_back(testing::summarise(buffer, hostTime));
                                    },
                                    MicInput::Runtime{io, control, [this] { return sim.backend->nowTicks(); }}) {}

    // The UID doubles as the display name, which is why the expected attachment repeats it.
    InputDevice device(const std::string& uid) const { return InputDevice{sim.id(uid), uid, uid}; }
    // Host time just past the last delivered buffer.
    std::uint64_t end() const { return delivered.back().hostTime + ticksOf(delivered.back().frames); }
};

TEST(MicGapTracker, ReplacementGapCountsFromTheLastBufferOnlyOnceAfterASwitch) {
    const std::uint64_t e = 5'000 * second;
    MicGapTracker tracker{e, true};
    // A quarter second is 250,000,000 ticks; times 1e-9 seconds per tick and 48000 frames per
    // second that makes 12000 frames, starting at the old end.
    EXPECT_EQ(tracker.replacementGap(e + second / 4, 1e-9), (MicGapTracker::Gap{12000, e}));
    EXPECT_EQ(tracker.replacementGap(e + second, 1e-9), std::nullopt) << "only the first buffer after a switch";
    tracker.awaitingReplacement = true;
    // A buffer stamped one tick before the old end overlaps it, so the gap is clamped to zero
    // frames instead of going negative.
    EXPECT_EQ(tracker.replacementGap(e - 1, 1e-9), (MicGapTracker::Gap{0, e}));
    MicGapTracker fresh{std::nullopt, true};
    EXPECT_EQ(fresh.replacementGap(e, 1e-9), std::nullopt) << "nothing delivered yet: nothing to fill";
    // A 24 MHz host clock: a quarter second is 6,000,000 ticks.
    MicGapTracker slowClock{1000, true};
    EXPECT_EQ(slowClock.replacementGap(1000 + 6'000'000, 1.0 / 24'000'000), (MicGapTracker::Gap{12000, 1000}));
}

TEST(MicInput, SwitchFillsTheGapWithOneSecondPiecesOfSilenceFromTheOldEnd) {
    struct Case {
        double gap;                                                 // seconds from the old device's end to the switch
        double offset;                                              // of the new device's stamps
        std::vector<std::pair<std::size_t, std::uint64_t>> silence; // frames, host time after the old end
    };
    // 2.5 seconds are 120000 frames at 48000, cut into 48000, 48000 and 24000, each piece stamped
    // where the previous one ends. In the last row the switch comes 0.1 seconds after the old end
    // but the stamps run 0.2 seconds behind, so the first buffer lies 0.1 seconds before that end
    // and nothing is filled.
    const Case cases[] = {
        {0.25, 0, {{12000, 0}}},
        {2.5, 0, {{48000, 0}, {48000, second}, {24000, 2 * second}}},
        {0.1, -0.2, {}}, // the new device's first buffer is not after the old end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gap);
        MicRig rig(microphones(c.offset));
        const MicInput::Attachment first = rig.mic.start(rig.device("mic-a"));
        EXPECT_EQ(first, (MicInput::Attachment{rig.sim.id("mic-a"), "mic-a", "mic-a"}));
        rig.run(0.5);
        ASSERT_GT(rig.delivered.size(), 10u);
        for (const Delivery& d : rig.delivered) EXPECT_FALSE(d.silent) << "no silence before the first switch";
        const std::uint64_t end = rig.end();

        // Cycles captured meanwhile are never handled: the switch detaches their device.
        rig.sim.backend->runUntil(end + static_cast<std::uint64_t>(c.gap * 1e9));
        // Time stands still until the next run, so this is also the moment the new device starts,
        // and its first buffer is expected at this time plus the offset.
        const std::uint64_t switchedAt = rig.sim.backend->nowTicks();
        // Counted before the switch, so silence is included in the comparison whenever it gets
        // delivered.
        const std::size_t before = rig.delivered.size();
        rig.mic.switchDevice(rig.device("mic-b"));
        rig.run(0.25);

        std::vector<Delivery> after(rig.delivered.begin() + static_cast<std::ptrdiff_t>(before), rig.delivered.end());
        // Besides the silence there must be at least one real buffer, or the access to firstNew
        // below would run past the end.
        ASSERT_GT(after.size(), c.silence.size());
        for (std::size_t i = 0; i < c.silence.size(); ++i) {
            EXPECT_TRUE(after[i].silent);
            EXPECT_EQ(after[i].frames, c.silence[i].first);
            EXPECT_EQ(after[i].hostTime, end + c.silence[i].second);
        }
        const Delivery& firstNew = after[c.silence.size()];
        EXPECT_FALSE(firstNew.silent);
        EXPECT_EQ(firstNew.hostTime, switchedAt + static_cast<std::uint64_t>(std::llround(c.offset * 1e9)));
        for (std::size_t i = c.silence.size() + 1; i < after.size(); ++i) EXPECT_FALSE(after[i].silent);
    }
}

TEST(MicInput, ResumeMovesAPendingGapToTheResume) {
    MicRig rig(microphones(0.5));
    rig.mic.start(rig.device("mic-a"));
    rig.run(0.5);
    const std::uint64_t end = rig.end();
    rig.sim.backend->runUntil(end + 3 * second); // paused for a while
    const std::size_t before = rig.delivered.size();
    // Left alone, the gap would run from the old end to the first new buffer, 3 + 0.5 seconds.
    rig.mic.switchDevice(rig.device("mic-b")); // its first buffer will be stamped 0.5 s on
    const std::uint64_t resumedAt = rig.sim.backend->nowTicks();
    // Has to come after the switch and before the new device's first buffer, while the gap is
    // still pending. It moves the start of the gap to now, leaving 0.5 seconds, or 24000 frames,
    // of silence.
    rig.mic.rebaseGapAfterResume();
    rig.run(0.25);
    ASSERT_GT(rig.delivered.size(), before + 1);
    EXPECT_EQ(rig.delivered[before].hostTime, resumedAt);
    EXPECT_EQ(rig.delivered[before].frames, 24000u);
    EXPECT_TRUE(rig.delivered[before].silent);
    EXPECT_FALSE(rig.delivered[before + 1].silent);
}

// Keeps every I/O block so the test can replay a call made for a detached device.
struct KeepingBackend : audio::testing::ForwardingAudioBackend {
    using ForwardingAudioBackend::ForwardingAudioBackend;
    // In order of creation, so index 0 belongs to the first device attached and index 1 to the one
    // switched to.
    std::vector<audio::IOBlock> blocks;
    audio::OSStatus createIOProc(audio::AudioObjectID device, dispatch::Executor& queue, audio::IOBlock block,
                                 audio::AudioDeviceIOProcID& procID) override {
        // Copied before the original is moved on to the real backend; the copy stays callable
        // after the procedure has been removed.
        blocks.push_back(block);
        return ForwardingAudioBackend::createIOProc(device, queue, std::move(block), procID);
    }
};

TEST(MicInput, ACallMadeForADetachedDeviceIsDiscarded) {
    MicRig rig(microphones());
    auto keeper = std::make_shared<KeepingBackend>(rig.sim.backend);
    // Must be in place before start, so that the procedures are created through the keeper. The
    // simulation behind it still does the work.
    audio::ScopedAudioBackend forward(keeper);
    rig.mic.start(rig.device("mic-a"));
    rig.run(0.25);
    rig.mic.switchDevice(rig.device("mic-b"));
    rig.run(0.25);
    ASSERT_EQ(keeper->blocks.size(), 2u);
    const std::size_t before = rig.delivered.size();

    std::vector<float> samples(480, 0.25f);
    audio::AudioBufferListStorage list(1);
    // One channel, 480 floats of 4 bytes each, and a pointer into samples, which therefore has to
    // outlive the calls below. The samples are not zero, so a block that was still accepted would
    // have real audio to deliver.
    list.get()->mBuffers[0] = {1, static_cast<std::uint32_t>(samples.size() * 4), samples.data()};
    audio::AudioBufferListStorage none(0);
    audio::AudioTimeStamp stamp{0, rig.sim.backend->nowTicks(), audio::kAudioTimeStampHostTimeValid};
    // Stands for a call that was already under way when the device was detached. It runs directly
    // on this thread, so any delivery would show in the count.
    keeper->blocks[0](stamp, *list.get(), stamp, *none.get(), stamp);
    EXPECT_EQ(rig.delivered.size(), before) << "a call of the old device's procedure delivers nothing";
    rig.mic.stop();
    keeper->blocks[1](stamp, *list.get(), stamp, *none.get(), stamp);
    EXPECT_EQ(rig.delivered.size(), before) << "nor one made before a stop";
}

TEST(MicInput, UnplugAnyDeviceListChangeOrANewDefaultInputReportsDeviceLost) {
    MicRig rig(microphones());
    rig.mic.start(rig.device("mic-a"));
    // mic-b is not the device being captured; a change to the list is enough for a report.
    rig.sim.backend->unplug("mic-b");
    rig.settle();
    EXPECT_EQ(rig.availability, std::vector<std::string>{"device_lost"}) << "the device list changed";
    rig.availability.clear();
    rig.sim.backend->setDefaultInput("mic-16");
    rig.settle();
    EXPECT_EQ(rig.availability, std::vector<std::string>{"device_lost"}) << "the default input changed";
    rig.availability.clear();
    rig.sim.backend->unplug("mic-a");
    rig.settle();
    // Unplugging the captured device sets off two reports, one for the changed list and one for
    // the device itself no longer being alive.
    EXPECT_EQ(rig.availability, (std::vector<std::string>{"device_lost", "device_lost"})) << "list and liveness";

    rig.mic.stop();
    EXPECT_FALSE(rig.mic.isCaptureLive());
    EXPECT_EQ(rig.sim.backend->listenerCount(), 0u);
    rig.availability.clear();
    // With the listeners gone, neither the device coming back nor a new default may produce a
    // report.
    rig.sim.backend->replug("mic-a");
    rig.sim.backend->setDefaultInput("mic-a");
    rig.settle();
    EXPECT_TRUE(rig.availability.empty());
}

TEST(MicInput, AFailedAttachLeavesNoDevice) {
    using Operation = audio::sim::SimFailure::Operation;
    struct Case {
        const char* device;
        std::optional<Operation> failure; // of mic-b
        audio::OSStatus status;
        const char* message;
    };
    // A status whose four bytes are printable is also shown as text: 2003329396 is 0x77686174,
    // which spells 'what'. The bytes of -50 are not printable, hence "no fourcc". The first three
    // rows fail at different steps of attaching, so each leaves a different amount to undo.
    const Case cases[] = {
        {"mic-b", Operation::deviceStart, audio::kAudioHardwareUnspecifiedError,
         "start microphone device failed with OSStatus 2003329396 ('what')"},
        {"mic-b", Operation::ioProcCreate, audio::kAudioHardwareBadDeviceError,
         "create microphone IOProc failed with OSStatus 560227702 ('!dev')"},
        {"mic-b", Operation::read, -50, "read microphone input format failed with OSStatus -50 (no fourcc)"},
        {"mic-16", std::nullopt, 0, "unsupported source format: 1ch 16000.0Hz flags 12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        MicRig rig(microphones());
        // The mic-16 row injects nothing, since its own format makes it fail. Injected failures
        // are tied to mic-b, which is why mic-a can start in the same rig afterwards.
        if (c.failure) {
            audio::sim::SimFailure failure;
            failure.operation = *c.failure;
            failure.target = audio::sim::SimFailure::Target::device;
            failure.device = "mic-b";
            failure.status = c.status;
            rig.sim.backend->addFailure(failure);
        }
        try {
            rig.mic.start(rig.device(c.device));
            ADD_FAILURE() << "started";
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        // The exception alone is not enough: an IOProc created before the failing step must not be
        // left running either.
        EXPECT_FALSE(rig.mic.isCaptureLive());
        EXPECT_EQ(rig.sim.backend->runningIOProcCount(), 0u);
        // The input is still usable.
        rig.mic.start(rig.device("mic-a"));
        EXPECT_TRUE(rig.mic.isCaptureLive());
    }
}

} // namespace
} // namespace tolvek::engine
