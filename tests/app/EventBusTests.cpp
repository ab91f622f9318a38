/*
 * Drives an event bus whose sink records deliveries in a vector instead of passing them to real
 * windows. Tests register listeners by window and event name, emit, and then read the record back,
 * either whole or as the payloads of one window. Emitting reaches the sink before the call
 * returns, so no test has to wait.
 */
#include "app/events/EventBus.h"

#include <gtest/gtest.h>

namespace tolvek::app {
namespace {

using nlohmann::json;

struct Delivered {
    std::string window;
    json delivery;
};

class EventBusTest : public ::testing::Test {
protected:
    std::vector<Delivered> delivered;
    // The sink appends to `delivered` through `this`, so the vector is declared first and outlives
    // the bus.
    EventBus bus{[this](const std::string& window, const json& delivery) { delivered.push_back({window, delivery}); }};

    std::vector<json> payloadsFor(const std::string& window) const {
        std::vector<json> out;
        for (const Delivered& d : delivered) {
            if (d.window == window) out.push_back(d.delivery["payload"]);
        }
        return out;
    }
};

TEST_F(EventBusTest, AnEventReachesEveryListeningWindowInTheOrderEmitted) {
    bus.listen("prompt", "tolvek:prompt-open");
    bus.listen("widget", "tolvek:prompt-open");
    bus.listen("widget", "tolvek:widget-state");
    for (int i = 1; i <= 3; ++i) bus.emit("tolvek:prompt-open", {{"n", i}});
    EXPECT_EQ(payloadsFor("prompt"), (std::vector<json>{{{"n", 1}}, {{"n", 2}}, {{"n", 3}}}));
    EXPECT_EQ(payloadsFor("widget"), (std::vector<json>{{{"n", 1}}, {{"n", 2}}, {{"n", 3}}}));
    // This window never listened, so an emit to all must pass it by.
    EXPECT_TRUE(payloadsFor("main").empty());
}

TEST_F(EventBusTest, OneDeliveryPerWindowCarriesAllItsListeners) {
    uint64_t first = bus.listen("main", "tolvek:navigate");
    uint64_t second = bus.listen("main", "tolvek:navigate");
    bus.emit("tolvek:navigate", "meetings");
    ASSERT_EQ(delivered.size(), 1u);
    // Two listeners in one window make one delivery with both ids, in the order they were
    // registered.
    EXPECT_EQ(delivered[0].delivery, (json{{"event", "tolvek:navigate"}, {"ids", {first, second}}, {"payload", "meetings"}}));
}

TEST_F(EventBusTest, EmitToReachesOneWindowOnly) {
    bus.listen("main", "tolvek:upgrade-state");
    bus.listen("upgrade", "tolvek:upgrade-state");
    bus.emitTo("upgrade", "tolvek:upgrade-state", {{"state", "working"}});
    // A window without listeners gets no delivery, so the count below stays at one.
    bus.emitTo("nobody", "tolvek:upgrade-state", nullptr);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].window, "upgrade");
}

TEST_F(EventBusTest, UnlistenAndReloadEndDelivery) {
    uint64_t id = bus.listen("popover", "tolvek:popover-state");
    bus.listen("widget", "tolvek:popover-state");
    bus.unlisten("popover", id);
    bus.unlisten("popover", id); // twice is harmless
    // Drops the widget's listener without its id, which the test never kept.
    bus.forgetWindow("widget");
    bus.emit("tolvek:popover-state", {});
    EXPECT_TRUE(delivered.empty());
}

TEST(EventBusNames, OnlyPlainNamesAreCarried) {
    for (const char* name : {"tolvek:prompt-ready", "tolvek:database-ready", "a/b_c-1"})
        EXPECT_FALSE(EventBus::checkName(name)) << name;
    // An empty name, a space, a quote, a letter outside ASCII and script punctuation are each
    // refused, and the error repeats the name unchanged.
    for (const char* name : {"", "tolvek:x y", "tolvek:\"x", "tolvek:é", "x;alert(1)"})
        EXPECT_EQ(EventBus::checkName(name).value_or(""), std::string("invalid event name: ") + name);
}

} // namespace
} // namespace tolvek::app
