/*
 * Checks how the device list is built, first on hand-made records passed to `visibleUnique` and
 * then on `Devices::list` reading a simulated machine. A scenario in JSON describes the machine
 * and the reads that fail. Its `ScopedSim` has to be set up before the list is read and stay alive
 * until the test ends. Results are looked up by UID, so most checks do not depend on the order of
 * the list. A failed read of one property costs only that property, while a failed read of the
 * list itself throws.
 */
#include "engine/DevicesCommand.h"

#include "engine/Capture/AudioError.h"
#include "tests/platform/audio/SimTestSupport.h"

#include <gtest/gtest.h>

using namespace tolvek::engine;
using tolvek::audio::testing::ScopedSim;
using tolvek::protocol::DeviceInfo;

namespace {

// Sets one transport for all and leaves the default flags and the data source untouched, so a test
// sets only the fields it is about.
DeviceInfo info(std::string uid, std::int64_t in, std::int64_t out, std::string name = "") {
    DeviceInfo d;
    d.uid = std::move(uid);
    d.name = std::move(name);
    d.inputChannels = in;
    d.outputChannels = out;
    d.transport = "usb";
    return d;
}

// The pointer leads into `devices`, so it is valid only while that vector lives unchanged. It is
// null when no entry has the UID, so assert it before use.
const DeviceInfo* find(const std::vector<DeviceInfo>& devices, const std::string& uid) {
    for (const auto& d : devices) {
        if (d.uid == uid) return &d;
    }
    return nullptr;
}

} // namespace

TEST(DevicesList, VisibleUniqueDropsInvisibleEntriesAndMergesSharedUIDs) {
    DeviceInfo outputSide = info("dock", 0, 2, "Dock Speakers");
    outputSide.isDefaultOutput = true;
    outputSide.dataSourceID = 7;
    outputSide.dataSourceName = "Line Out";
    outputSide.transport = "hdmi";
    DeviceInfo inputSide = info("dock", 1, 0, "Dock Microphone");
    inputSide.isDefaultInput = true;
    inputSide.transport = "usb";
    // Five records become two. The first has channels but an empty UID, and `silent` has a UID but
    // no channels, so both go. The two `dock` records, 0 in and 2 out plus 1 in and 0 out, become
    // one with 1 in and 2 out.
    auto kept = Devices::visibleUnique({info("", 1, 1), info("silent", 0, 0), outputSide, info("mic", 2, 0), inputSide});

    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].uid, "dock"); // the order of first appearance
    EXPECT_EQ(kept[1].uid, "mic");
    const DeviceInfo& dock = kept[0];
    EXPECT_EQ(dock.inputChannels, 1);
    EXPECT_EQ(dock.outputChannels, 2);
    EXPECT_TRUE(dock.isDefaultInput);
    EXPECT_TRUE(dock.isDefaultOutput);
    EXPECT_EQ(dock.name, "Dock Microphone"); // from the side with input channels
    // The input side wins here too, although the output side, with `hdmi`, came first.
    EXPECT_EQ(dock.transport, "usb");
    EXPECT_EQ(dock.dataSourceID, 7u); // from the side with output channels
    EXPECT_EQ(dock.dataSourceName, "Line Out");
}

TEST(DevicesList, ReadsEachDeviceAndFallsBackPerProperty) {
    // The first failure hits the read of the default output, the second the name of `nameless`.
    // The data source of `mic` is there to be ignored.
    ScopedSim sim(R"({
      "devices": [
        {"uid": "speakers", "name": "Speakers", "transport": "usb", "output": {"channels": 2},
         "dataSources": [{"id": 1, "name": "Headphones"}], "dataSource": 1},
        {"uid": "mic", "name": "Microphone", "input": {"channels": 2},
         "dataSources": [{"id": 5, "name": "Never Shown"}]},
        {"uid": "nameless", "name": "X", "output": {}, "dataSources": [{"id": 2, "name": "Y"}]}
      ],
      "defaultInput": "mic", "defaultOutput": "speakers",
      "failures": [{"op": "read", "object": "system", "selector": "dOut"},
                   {"op": "read", "device": "nameless", "selector": "lnam"}]
    })");
    auto devices = Devices::list();
    ASSERT_EQ(devices.size(), 3u);

    const DeviceInfo* speakers = find(devices, "speakers");
    ASSERT_TRUE(speakers);
    EXPECT_EQ(speakers->transport, "usb");
    EXPECT_EQ(speakers->outputChannels, 2);
    EXPECT_EQ(speakers->dataSourceID, 1u);
    EXPECT_EQ(speakers->dataSourceName, "Headphones");
    // The default output could not be read: no device claims it.
    for (const auto& d : devices) EXPECT_FALSE(d.isDefaultOutput) << d.uid;

    const DeviceInfo* mic = find(devices, "mic");
    ASSERT_TRUE(mic);
    // The two defaults are read separately: the failed output read does not disturb this one.
    EXPECT_TRUE(mic->isDefaultInput);
    EXPECT_EQ(mic->inputChannels, 2);
    EXPECT_FALSE(mic->dataSourceID) << "no output channels, no data source";
    EXPECT_FALSE(mic->dataSourceName);

    const DeviceInfo* nameless = find(devices, "nameless");
    ASSERT_TRUE(nameless);
    // The device stays in the list with an empty name, whereas `Devices::inputDevices` leaves out
    // a device whose name cannot be read.
    EXPECT_EQ(nameless->name, "");
    EXPECT_FALSE(nameless->dataSourceID) << "a data source is shown only with a readable UID and name";
}

TEST(DevicesList, MarksPrivateAggregates) {
    ScopedSim sim(R"({"devices": [{"uid": "mic", "name": "Microphone", "input": {}}]})");
    tolvek::audio::AudioObjectID aggregate = 0;
    // The aggregate is made while the simulation runs; the call returns 0 on success.
    ASSERT_EQ(sim.backend->createAggregateDevice({{"uid", "agg"}, {"name", "Tap"}, {"master", "mic"}, {"private", true}}, aggregate),
              0);
    auto devices = Devices::list();
    const DeviceInfo* agg = find(devices, "agg");
    ASSERT_TRUE(agg);
    EXPECT_TRUE(agg->isAggregate);
    EXPECT_TRUE(agg->isPrivate);
    EXPECT_EQ(agg->transport, "aggregate");
    EXPECT_FALSE(find(devices, "mic")->isAggregate);
}

TEST(DevicesList, FailsOnlyWhenTheDeviceListCannotBeRead) {
    ScopedSim sim(R"({"devices": [{"uid": "mic", "input": {}}],
                      "failures": [{"op": "size", "object": "system", "selector": "dev#", "status": "!obj"}]})");
    try {
        Devices::list();
        // Without this line the test would pass when nothing is thrown.
        FAIL() << "no error";
    } catch (const AudioError& e) {
        // The number is the four characters read as one big-endian integer: `!obj` is 0x216F626A,
        // or 560947818.
        EXPECT_STREQ(e.what(), "read device list failed with OSStatus 560947818 ('!obj')");
    }
}
