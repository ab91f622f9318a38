/*
 * Lists the default output and the devices each process plays to, read from a simulated audio
 * system, and checks what the listing holds when parts of it cannot be read. The simulation must
 * exist before Outputs::list() is called, since the call takes no argument and reads whatever
 * system is in place. A property that cannot be read costs just its own field, while an unreadable
 * process list leaves the default output intact and is reported beside it.
 */
#include "engine/OutputsCommand.h"

#include "tests/engine/support/SimFailures.h"

#include <gtest/gtest.h>

using namespace tolvek::engine;
using tolvek::audio::testing::ScopedSim;

namespace {

// The three processes differ in their routes: 30 plays to both devices, 20 is routed to the one
// that is not the default, and 10 has no device.
const char* kRoutes = R"({
  "devices": [
    {"uid": "speakers", "name": "Speakers", "transport": "usb", "output": {"channels": 2, "rate": 44100}},
    {"uid": "hdmi", "name": "Monitor", "transport": "hdmi", "output": {"channels": 2}}
  ],
  "defaultOutput": "speakers",
  "processes": [
    {"pid": 30, "bundleId": "org.mozilla.firefox", "runningOutput": true, "outputDevices": ["hdmi", "speakers"]},
    {"pid": 20, "bundleId": "com.slack.Slack", "outputDevices": ["hdmi"]},
    {"pid": 10, "bundleId": "quiet"}
  ]
})";

// Looks a route up by pid, so tests do not depend on the order of the listing. The reference
// points into the listing, which must outlive it; a missing pid throws and fails the test.
const tolvek::protocol::OutputRoutingEvent& route(const Outputs::Listing& listing, std::int32_t pid) {
    for (const auto& r : listing.routes) {
        if (r.pid == pid) return r;
    }
    throw std::runtime_error("no route for pid " + std::to_string(pid));
}

} // namespace

TEST(Outputs, ListsTheDefaultOutputAndEachProcessRoute) {
    ScopedSim sim(kRoutes);
    Outputs::Listing listing = Outputs::list();
    EXPECT_EQ(listing.defaultOutput.name, "Speakers");
    EXPECT_EQ(listing.defaultOutput.uid, "speakers");
    EXPECT_EQ(listing.defaultOutput.transport, "usb");
    EXPECT_EQ(listing.defaultOutput.sampleRate, 44100);
    EXPECT_FALSE(listing.error);
    ASSERT_EQ(listing.routes.size(), 3u);

    const auto& firefox = route(listing, 30);
    EXPECT_EQ(firefox.bundleId, "org.mozilla.firefox");
    EXPECT_TRUE(firefox.runningOutput);
    ASSERT_EQ(firefox.devices.size(), 2u);
    EXPECT_EQ(firefox.devices[0].uid, "hdmi"); // the process's own order
    EXPECT_EQ(firefox.devices[0].transport, "hdmi");
    // One match is enough: speakers is the default and comes second in this process's list.
    EXPECT_TRUE(firefox.onDefaultOutput);
    EXPECT_FALSE(route(listing, 20).onDefaultOutput);
    EXPECT_FALSE(route(listing, 20).runningOutput);
    EXPECT_TRUE(route(listing, 10).devices.empty());
    EXPECT_FALSE(route(listing, 10).onDefaultOutput);
}

TEST(Outputs, UnreadablePropertiesFallBack) {
    ScopedSim sim(kRoutes);
    tolvek::testing::addFailures(sim, kRoutes, R"({"op": "read", "process": 20, "selector": "pbid"},
                {"op": "read", "process": 30, "selector": "piro"},
                {"op": "read", "device": "hdmi", "selector": "lnam"})");
    Outputs::Listing listing = Outputs::list();
    EXPECT_FALSE(route(listing, 20).bundleId) << "an unreadable bundle id is left out";
    EXPECT_FALSE(route(listing, 30).runningOutput);
    EXPECT_EQ(route(listing, 30).devices[0].name, "");
    // The uid of the same device is still there, so the failed name read did not cost the whole
    // entry.
    EXPECT_EQ(route(listing, 30).devices[0].uid, "hdmi");
}

// Unreadable UIDs on both sides used to compare equal ("" == "") and put every process on
// the default output, including when there was no default output at all.
TEST(Outputs, OnDefaultOutputNeedsAReadableDefaultUID) {
    struct Case {
        const char* name;
        // Null when the case needs no failing read.
        const char* failures;
        bool noDefault;
    };
    const Case cases[] = {
        {"both UIDs unreadable", R"({"op": "read", "selector": "uid "})", false},
        {"no default output, device UID unreadable", R"({"op": "read", "device": "hdmi", "selector": "uid "})", true},
        {"no default output at all", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedSim sim(kRoutes);
        if (c.failures) tolvek::testing::addFailures(sim, kRoutes, c.failures);
        // An empty uid leaves the system without a default output.
        if (c.noDefault) sim.backend->setDefaultOutput("");
        Outputs::Listing listing = Outputs::list();
        for (const auto& r : listing.routes) EXPECT_FALSE(r.onDefaultOutput) << r.pid;
        if (c.noDefault) {
            EXPECT_EQ(listing.defaultOutput.name, "");
            EXPECT_EQ(listing.defaultOutput.uid, "");
            // Without a default device the transport still has a value, "other", and the rate is
            // 0.
            EXPECT_EQ(listing.defaultOutput.transport, "other");
            EXPECT_EQ(listing.defaultOutput.sampleRate, 0);
        }
    }
}

TEST(Outputs, AnUnreadableProcessListIsANonFatalError) {
    ScopedSim sim(kRoutes);
    tolvek::testing::addFailures(sim, kRoutes, R"({"op": "read", "object": "system", "selector": "prs#", "status": "!obj"})");
    Outputs::Listing listing = Outputs::list();
    EXPECT_EQ(listing.defaultOutput.uid, "speakers");
    ASSERT_TRUE(listing.error);
    EXPECT_FALSE(listing.error->fatal);
    // The number is '!obj' as four bytes, 0x216F626A.
    EXPECT_EQ(listing.error->message,
              "process object list unavailable: read process object list failed with OSStatus 560947818 ('!obj')");
    EXPECT_TRUE(listing.routes.empty());
}
