/*
 * Runs the AudioObjects readers against scripted audio systems and checks the values they return
 * or the AudioError they throw. Most tests describe devices and failures to a Sim in JSON, look up
 * object ids by uid and pass those ids to a reader. Where a test needs a reply with an odd size or
 * a missing value, it overrides a few calls of UnavailableAudioBackend and installs that backend
 * through a ScopedAudioBackend, which has to stay alive while the reader runs. Expected errors go
 * through audioErrorOf, so that their operation, status and text can be compared like ordinary
 * values.
 */
#include "engine/Capture/AudioObjects.h"

#include "platform/audio/AudioSystem.h"
#include "platform/audio/UnavailableAudioBackend.h"
#include "tests/platform/audio/SimTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tolvek::engine {
namespace {

using namespace tolvek::audio;

using Sim = tolvek::audio::testing::ScopedSim;

// Runs the call and hands back the AudioError it throws, as a copy that outlives the handler. An
// exception of another type is not caught here and ends the test.
template <class F>
AudioError audioErrorOf(F&& call) {
    try {
        call();
    } catch (const AudioError& e) {
        return e;
    }
    // ADD_FAILURE marks the test failed but does not leave the function, so a placeholder error is
    // returned and the caller's own comparisons still run.
    ADD_FAILURE() << "no AudioError";
    return AudioError("", 0);
}

// The device list property, whose selector is the code 'dev#' that the scripted failures below
// name.
const auto devicesAddress = AudioObjects::address(kAudioHardwarePropertyDevices);

} // namespace

// Codes are matched on all four characters: "usb " includes its trailing space, and "USB " in
// capitals falls to "other".
TEST(AudioObjects, TransportTypeNamesTheKnownCodesAndCallsEverythingElseOther) {
    struct Case {
        const char* transport;
        const char* name;
    };
    const Case cases[] = {
        {"bltn", "built-in"}, {"usb ", "usb"},         {"blue", "bluetooth"},   {"blea", "bluetooth-le"}, {"airp", "airplay"},
        {"hdmi", "hdmi"},     {"dprt", "displayport"}, {"thun", "thunderbolt"}, {"virt", "virtual"},      {"grup", "aggregate"},
        {"pci ", "other"},    {"1394", "other"},       {"unknown", "other"},    {"USB ", "other"},
    };
    // Each code serves as both uid and transport of its device, so sim.id(c.transport) finds the
    // device that has that transport.
    std::string devices;
    for (const Case& c : cases) {
        // JSON allows no trailing comma, so the separator goes in before every device but the
        // first. The "broken" device brings its own leading comma in the text below.
        if (!devices.empty()) devices += ",";
        devices += std::string(R"({"uid": ")") + c.transport + R"(", "transport": ")" + c.transport + R"("})";
    }
    Sim sim(R"({"devices": [)" + devices + R"(, {"uid": "broken"}],
                "failures": [{"op": "read", "device": "broken", "selector": "tran"}]})");
    for (const Case& c : cases) EXPECT_EQ(AudioObjects::transportType(sim.id(c.transport)), c.name) << c.transport;
    // A failed read of the transport, and an id that belongs to none of the devices above, give
    // "other" instead of an exception.
    EXPECT_EQ(AudioObjects::transportType(sim.id("broken")), "other");
    EXPECT_EQ(AudioObjects::transportType(9999), "other");
}

// The list is fetched in two calls, one for its size and one for its contents, and the devices may
// change in between. The last argument limits how often the pair is tried.
TEST(AudioObjects, ObjectIDsReadsAgainWhenTheListChangesBetweenSizeAndRead) {
    Sim sim(R"({"devices": [{"uid": "a"}, {"uid": "b"}, {"uid": "c"}]})");
    const std::vector<AudioObjectID> all{sim.id("a"), sim.id("b"), sim.id("c")};
    auto read = [&](int attempts) {
        return AudioObjects::objectIDs(kAudioObjectSystemObject, devicesAddress, "read device list", attempts);
    };
    // Takes one or more failure objects separated by commas. Each "count" says how many matching
    // calls are affected, after which the calls succeed again.
    auto script = [&](const std::string& failures) { sim.fail(failures); };

    EXPECT_EQ(read(4), all);

    // Grown between the size query and the read: the read fails and the next attempt
    // sees the whole list.
    script(R"({"op": "listChange", "selector": "dev#", "change": "grow", "count": 1})");
    EXPECT_EQ(read(4), all);

    // Shrunk: only what was returned counts.
    script(R"({"op": "listChange", "selector": "dev#", "change": "shrink", "count": 1})");
    // The size query promised three ids but two came back. The result is cut to the returned size,
    // so no stale or zero third id appears.
    EXPECT_EQ(read(4), (std::vector<AudioObjectID>{all[0], all[1]}));

    // Every attempt failing: the error carries the last failed call's status.
    script(R"({"op": "size", "selector": "dev#", "status": "!obj", "count": 3},
              {"op": "value", "selector": "dev#", "status": -50, "count": 1})");
    // Four attempts meet four failures: the first three stop at the size query with '!obj', the
    // fourth gets its size and then fails the read with -50. That last status is the one reported.
    AudioError error = audioErrorOf([&] { read(4); });
    EXPECT_EQ(error.description(), "read device list failed with OSStatus -50 (no fourcc)");

    // Zero attempts still make one.
    script(R"({"op": "size", "selector": "dev#", "status": "!dev", "count": 1})");
    // The single scripted failure is used up by the one attempt made. A second attempt would have
    // succeeded and thrown nothing.
    EXPECT_EQ(audioErrorOf([&] { read(0); }).status, kAudioHardwareBadDeviceError);
    EXPECT_EQ(read(0), all);
}

// An id takes four bytes, so a property of three bytes holds 3 / 4 = 0 whole ids.
TEST(AudioObjects, ObjectIDsOfAPropertyShorterThanOneIdIsEmpty) {
    struct Short : UnavailableAudioBackend {
        int reads = 0;
        OSStatus getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t& size) override {
            size = 3;
            return 0;
        }
        OSStatus getPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t&, void*) override {
            // Counts the calls so that the test can prove the contents are not requested when no
            // whole id fits.
            ++reads;
            return 0;
        }
    };
    auto fake = std::make_shared<Short>();
    ScopedAudioBackend scope(fake);
    EXPECT_TRUE(AudioObjects::objectIDs(kAudioObjectSystemObject, devicesAddress, "read device list", 4).empty());
    EXPECT_EQ(fake->reads, 0);
}

// A success status without a string cannot give a value to return, so it must throw too. The error
// then carries the status the call gave, which is 0.
TEST(AudioObjects, StringFailsWithStatusZeroWhenSuccessCarriesNoString) {
    struct NoString : UnavailableAudioBackend {
        OSStatus getPropertyString(AudioObjectID, const AudioObjectPropertyAddress&, std::optional<std::uint32_t>,
                                   std::optional<std::string>& value) override {
            value.reset();
            return 0;
        }
    };
    ScopedAudioBackend scope(std::make_shared<NoString>());
    AudioError error =
        audioErrorOf([] { AudioObjects::string(7, AudioObjects::address(kAudioDevicePropertyDeviceUID), "read device UID"); });
    EXPECT_EQ(error.description(), "read device UID failed with OSStatus 0 (no fourcc)");
}

// A StreamLayout is written as buffers, then total channels: "array" has three buffers with 2 + 4
// + 1 = 7 channels, hence {3, 7}. "none" has only an output, so its input side is {0, 0} and has
// no formats.
TEST(AudioObjects, StreamLayoutAndFormatsCountBuffersChannelsAndStreams) {
    Sim sim(R"({"devices": [
      {"uid": "none", "output": {"channels": 2}},
      {"uid": "mono", "input": {"rate": 48000}},
      {"uid": "split", "input": {"rate": 44100, "channels": 2, "interleaved": false}},
      {"uid": "stereo", "input": {"rate": 48000, "channels": 2}},
      {"uid": "array", "input": [{"channels": 2}, {"channels": 4}, {"channels": 1, "sample": "int16"}]}
    ]})");
    struct Case {
        const char* uid;
        AudioObjects::StreamLayout layout;
        std::vector<std::uint32_t> streamChannels;
    };
    // For "split", which is not interleaved, each channel has its own buffer, giving {2, 2}. Both
    // of its formats still report 2 channels, so adding up the formats would give 4; the layout
    // holds the real total.
    const Case cases[] = {
        {"none", {0, 0}, {}}, {"mono", {1, 1}, {1}}, {"split", {2, 2}, {2, 2}}, {"stereo", {1, 2}, {2}}, {"array", {3, 7}, {2, 4, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AudioObjects::streamLayout(sim.id(c.uid), kAudioObjectPropertyScopeInput), c.layout) << c.uid;
        std::vector<std::uint32_t> channels;
        for (const auto& f : AudioObjects::streamFormats(sim.id(c.uid), kAudioObjectPropertyScopeInput)) {
            channels.push_back(f.mChannelsPerFrame);
        }
        EXPECT_EQ(channels, c.streamChannels) << c.uid;
    }
    // The same device that has no input streams shows one stereo buffer here, so the scope
    // argument decides which side is counted.
    EXPECT_EQ(AudioObjects::streamLayout(sim.id("none"), kAudioObjectPropertyScopeOutput), (AudioObjects::StreamLayout{1, 2}));
    EXPECT_EQ(AudioObjects::streamFormats(sim.id("split"), kAudioObjectPropertyScopeInput)[1].mSampleRate, 44100.0);
}

// Each reader makes several calls, and the operation in the error tells which one failed. Here a
// single failure is enough to throw, with no second try hiding it.
TEST(AudioObjects, StreamReadsNameTheStepThatFailed) {
    Sim sim(R"({"devices": [{"uid": "d", "input": {"channels": 2}}]})");
    const AudioObjectID d = sim.id("d");
    struct Case {
        const char* failure;
        bool layout;
        const char* operation;
    };
    const Case cases[] = {
        {R"({"op": "size", "selector": "slay", "status": -10, "count": 1})", true, "size stream configuration"},
        {R"({"op": "value", "selector": "slay", "status": -10, "count": 1})", true, "read stream configuration"},
        {R"({"op": "size", "selector": "stm#", "status": -10, "count": 1})", false, "size stream list"},
        {R"({"op": "value", "selector": "stm#", "status": -10, "count": 1})", false, "read stream list"},
        {R"({"op": "value", "selector": "sfmt", "status": -10, "count": 1})", false, "read stream virtual format"},
    };
    // Each failure has a count of 1 and is consumed by its own case, so it cannot leak into the
    // next one.
    for (const Case& c : cases) {
        sim.fail(c.failure);
        AudioError error = audioErrorOf([&] {
            if (c.layout) {
                AudioObjects::streamLayout(d, kAudioObjectPropertyScopeInput);
            } else {
                AudioObjects::streamFormats(d, kAudioObjectPropertyScopeInput);
            }
        });
        EXPECT_EQ(error.operation, c.operation);
        EXPECT_EQ(error.status, -10);
    }
}

TEST(AudioObjects, StreamLayoutCountsOnlyTheBuffersActuallyReturned) {
    // A layout that claims three buffers but hands over one must not be read past its end.
    struct Truncated : UnavailableAudioBackend {
        OSStatus getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t& size) override {
            size = static_cast<std::uint32_t>(audioBufferListByteSize(3));
            return 0;
        }
        // The contents are built for three buffers, but only the bytes of the first are copied and
        // ioSize is lowered to match. The reader must go by that returned size, not by the earlier
        // size query or the count inside the list.
        OSStatus getPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t& ioSize, void* data) override {
            AudioBufferListStorage list(3);
            for (int i = 0; i < 3; ++i) list.get()->mBuffers[i].mNumberChannels = 2;
            ioSize = static_cast<std::uint32_t>(audioBufferListByteSize(1));
            std::memcpy(data, list.get(), ioSize);
            return 0;
        }
    };
    ScopedAudioBackend scope(std::make_shared<Truncated>());
    // One buffer of 2 channels was delivered. Trusting the claimed count would give {3, 6}, with
    // two buffers read from memory that was not filled.
    EXPECT_EQ(AudioObjects::streamLayout(5, kAudioObjectPropertyScopeInput), (AudioObjects::StreamLayout{1, 2}));
}

// The third argument is a starting value of the type being read. It is 0 in each call, different
// from the expected 44100 and 321, so a match shows that the value came from the backend.
TEST(AudioObjects, ReadTakesTheValueOrFailsWithTheCallersOperation) {
    Sim sim(R"({"devices": [{"uid": "d", "input": {"rate": 44100}}],
                "processes": [{"pid": 321}],
                "failures": [{"op": "read", "selector": "dIn ", "status": "!obj"}]})");
    EXPECT_EQ(AudioObjects::read<double>(sim.id("d"), AudioObjects::address(kAudioDevicePropertyNominalSampleRate), 0.0,
                                         "read nominal sample rate"),
              44100.0);
    EXPECT_EQ(AudioObjects::read<std::int32_t>(sim.backend->processObjectID(321), AudioObjects::address(kAudioProcessPropertyPID), 0,
                                               "read pid"),
              321);
    // The failing read throws instead of quietly returning the 0 it was given.
    AudioError error = audioErrorOf([] {
        AudioObjects::read<std::uint32_t>(kAudioObjectSystemObject, AudioObjects::address(kAudioHardwarePropertyDefaultInputDevice), 0,
                                          "read default input device");
    });
    EXPECT_EQ(error.description(), "read default input device failed with OSStatus 560947818 ('!obj')");
}

// The data source is optional, while uid and name are required. "lost" selects source 2 but lists
// only source 1, so the id is kept without a name; "flaky" fails the source read itself, so both
// fields stay empty.
TEST(AudioObjects, OutputDeviceInfoCarriesTheDataSourceOnlyWhenOneIsRead) {
    Sim sim(R"({"devices": [
      {"uid": "spk", "name": "Built-in Speakers", "output": {"channels": 2},
       "dataSources": [{"id": 1769173099, "name": "Internal Speakers"}], "dataSource": 1769173099},
      {"uid": "hdmi", "name": "Monitor", "transport": "hdmi", "output": {"channels": 2}},
      {"uid": "lost", "name": "Lost Source", "output": {"channels": 2}, "transport": "usb",
       "dataSources": [{"id": 1, "name": "One"}], "dataSource": 2},
      {"uid": "flaky", "name": "Flaky", "output": {"channels": 2}, "dataSources": [{"id": 1, "name": "One"}]},
      {"uid": "noname", "output": {"channels": 2}}
    ],
    "failures": [{"op": "read", "device": "flaky", "selector": "ssrc"},
                 {"op": "read", "device": "noname", "selector": "lnam", "status": "!obj"}]})");
    using tolvek::protocol::OutputDeviceInfo;
    EXPECT_EQ(AudioObjects::outputDeviceInfo(sim.id("spk")),
              (OutputDeviceInfo{"spk", "Built-in Speakers", "built-in", 1769173099u, "Internal Speakers"}));
    EXPECT_EQ(AudioObjects::outputDeviceInfo(sim.id("hdmi")),
              (OutputDeviceInfo{"hdmi", "Monitor", "hdmi", std::nullopt, std::nullopt}));
    EXPECT_EQ(AudioObjects::outputDeviceInfo(sim.id("lost")), (OutputDeviceInfo{"lost", "Lost Source", "usb", 2u, std::nullopt}));
    EXPECT_EQ(AudioObjects::outputDeviceInfo(sim.id("flaky")),
              (OutputDeviceInfo{"flaky", "Flaky", "built-in", std::nullopt, std::nullopt}));
    // A name that cannot be read fails the whole call, unlike a data source that cannot be read.
    EXPECT_EQ(audioErrorOf([&] { AudioObjects::outputDeviceInfo(sim.id("noname")); }).description(),
              "read object name failed with OSStatus 560947818 ('!obj')");
    // With an id that matches no device, the uid is the first read to fail, so that operation is
    // the one named.
    EXPECT_EQ(audioErrorOf([&] { AudioObjects::outputDeviceInfo(4242); }).operation, "read device UID");
}

TEST(AudioObjects, OnlyAnAggregateWhoseCompositionSaysPrivateIsPrivate) {
    Sim sim(R"({"devices": [{"uid": "spk", "output": {"channels": 2}}]})");
    // Creates an aggregate in the simulated system and returns its id. The expectation does not
    // stop the test, so a failed creation would carry on with whatever id holds, 0 at the start.
    auto aggregate = [&](AudioDictionary composition) {
        AudioObjectID id = 0;
        EXPECT_EQ(sim.backend->createAggregateDevice(composition, id), 0);
        return id;
    };
    struct Case {
        const char* what;
        AudioObjectID device;
        bool isPrivate;
    };
    // Only a boolean true counts: the integer 1 under "private" is refused, as is a missing key. A
    // normal device and an unknown id give false rather than an error.
    const Case cases[] = {
        {"a normal device", sim.id("spk"), false},
        {"private true", aggregate({{"uid", "a1"}, {"master", "spk"}, {"private", true}}), true},
        {"private false", aggregate({{"uid", "a2"}, {"master", "spk"}, {"private", false}}), false},
        {"no private key", aggregate({{"uid", "a3"}, {"master", "spk"}}), false},
        {"private not a boolean", aggregate({{"uid", "a4"}, {"master", "spk"}, {"private", 1}}), false},
        {"no such object", 999, false},
    };
    for (const Case& c : cases) EXPECT_EQ(AudioObjects::isPrivateAggregate(c.device), c.isPrivate) << c.what;
}

} // namespace tolvek::engine
