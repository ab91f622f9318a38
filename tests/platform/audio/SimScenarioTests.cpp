/*
 * Checks how a scenario's JSON becomes typed values: malformed input must throw SimScenarioError
 * with a message that names the place, four-character codes may be written in several ways, and a
 * stream format must yield the matching Core Audio description. The tests work on the parsed data
 * alone; no backend or clock is created.
 */
#include "platform/audio/sim/SimScenario.h"

#include <gtest/gtest.h>

using namespace tolvek::audio;
using namespace tolvek::audio::sim;

TEST(SimScenario, RejectsMalformedScenariosNamingThePlace) {
    struct Case {
        const char* json;
        const char* message;
    };
    // Each message is a fragment searched for inside the full error text, so wording around it may
    // change freely. Where a fragment holds a path such as devices[0].input.rate, that path is
    // part of what is checked.
    const Case cases[] = {
        {R"({"devices": [)", "audio scenario: JSON"},
        {R"({"device": []})", "scenario: unknown key \"device\""},
        {R"({"devices": [{"uid": "a", "chanels": 2}]})", "devices[0]: unknown key \"chanels\""},
        {R"({"devices": [{"name": "no uid"}]})", "every device needs a non-empty uid"},
        {R"({"devices": [{"uid": "a"}, {"uid": "a"}]})", "uid \"a\" appears twice"},
        {R"({"devices": [{"uid": "a"}], "defaultInput": "b"})", "defaultInput: names no device \"b\""},
        {R"({"devices": [{"uid": "a", "input": {"rate": 0}}]})", "devices[0].input.rate: must be above 0"},
        {R"({"devices": [{"uid": "a", "input": {"sample": "int24"}}]})", "unknown sample format \"int24\""},
        {R"({"devices": [{"uid": "a", "signal": "noise"}]})", "unknown signal type \"noise\""},
        {R"({"devices": [{"uid": "a", "transport": "pci"}]})", "transport: must be four characters or a number"},
        {R"({"events": [{"at": 1, "type": "explode"}]})", "unknown event type \"explode\""},
        {R"({"events": [{"at": 1, "type": "unplug"}]})", "events[0]: needs a device"},
        {R"({"devices": [{"uid": "a"}], "events": [{"at": -1, "type": "unplug", "device": "a"}]})", "must not be negative"},
        {R"({"events": [{"at": 1, "type": "runningInput", "pid": 7, "value": true}]})", "names no process 7"},
        {R"({"failures": [{"op": "read", "object": "system", "device": "a"}]})", "names more than one"},
        {R"({"failures": [{"op": "read", "status": "toolong"}]})", "status: must be four characters or a number"},
        {R"({"processes": [{"pid": 5}, {"pid": 5}]})", "pid 5 appears twice"},
    };
    for (const Case& c : cases) {
        // A scenario that parses reaches ADD_FAILURE, which records the case and lets the loop go
        // on to the next one. An exception of another type is not caught here and ends the test as
        // failed.
        try {
            SimScenario::parse(c.json);
            ADD_FAILURE() << "accepted " << c.json;
        } catch (const SimScenarioError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.json << "\n -> " << e.what();
        }
    }
}

TEST(SimScenario, ReadsFourCharacterCodesAndTransportNames) {
    // The trailing space makes "pci " four characters long, which is why it is accepted here while
    // "pci" is refused in the table above. The number 1751412846 is 0x6864706E, the bytes of
    // "hdpn".
    SimScenario s = SimScenario::parse(R"({
      "devices": [{"uid": "a", "transport": "bluetooth-le"}, {"uid": "b", "transport": "pci "},
                  {"uid": "c", "transport": 1751412846}],
      "failures": [{"op": "value", "device": "a", "selector": "dev#", "scope": "outp", "status": -50, "count": 2},
                   {"op": "listChange", "change": "shrink"}]
    })");
    EXPECT_EQ(s.devices[0].transport, kAudioDeviceTransportTypeBluetoothLE);
    EXPECT_EQ(s.devices[1].transport, fourCC("pci "));
    EXPECT_EQ(s.devices[2].transport, fourCC("hdpn"));
    const SimFailure& f = s.failures[0];
    EXPECT_EQ(f.operation, SimFailure::Operation::value);
    EXPECT_EQ(f.target, SimFailure::Target::device);
    EXPECT_EQ(f.selector, kAudioHardwarePropertyDevices);
    EXPECT_EQ(f.scope, kAudioObjectPropertyScopeOutput);
    EXPECT_EQ(f.status, -50);
    EXPECT_EQ(f.count, 2);
    EXPECT_FALSE(s.failures[1].grow);
    // A failure without a "count" keeps the field empty, so a missing count can be told from a
    // given number.
    EXPECT_FALSE(s.failures[1].count.has_value());
}

TEST(SimScenario, StreamDescriptionsMatchTheirLayout) {
    struct Case {
        SimStreamFormat format;
        std::uint32_t flags;
        std::uint32_t bytesPerFrame;
        std::uint32_t bits;
    };
    using S = SimStreamFormat::Sample;
    // Bytes per frame depend on the layout: two interleaved float channels take 2 * 4 = 8 bytes,
    // but without interleaving a buffer holds one channel and the figure stays 4.
    const Case cases[] = {
        {{48000, 1, S::float32, true}, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 4, 32},
        {{44100, 2, S::float32, false}, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved, 4, 32},
        {{48000, 2, S::float32, true}, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 8, 32},
        {{16000, 1, S::int16, true}, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 2, 16},
    };
    for (const Case& c : cases) {
        AudioStreamBasicDescription d = c.format.description();
        EXPECT_EQ(d.mSampleRate, c.format.sampleRate);
        EXPECT_EQ(d.mFormatID, kAudioFormatLinearPCM);
        EXPECT_EQ(d.mFormatFlags, c.flags);
        EXPECT_EQ(d.mBytesPerFrame, c.bytesPerFrame);
        // Linear PCM has one frame in a packet, so both sizes must agree.
        EXPECT_EQ(d.mBytesPerPacket, c.bytesPerFrame);
        EXPECT_EQ(d.mFramesPerPacket, 1u);
        EXPECT_EQ(d.mChannelsPerFrame, c.format.channels);
        EXPECT_EQ(d.mBitsPerChannel, c.bits);
    }
}
