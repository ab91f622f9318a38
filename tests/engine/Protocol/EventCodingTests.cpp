/*
 * Pins how events look on the wire and how build metadata is chosen. A type describes itself by
 * passing its fields to an EventEncoder in encode, and EventCoding::line turns that into one line
 * of JSON with snake_case keys. The tests compare whole lines, so key order and spacing count too.
 */
#include "engine/Protocol/BuildMetadata.h"
#include "engine/Protocol/ErrorEvent.h"
#include "engine/Protocol/EventCoding.h"
#include "tests/support/UserLocale.h"

#include <gtest/gtest.h>

using namespace tolvek::protocol;

TEST(EventCoding, SnakeCaseRuleGivesTheWireKeys) {
    const std::pair<const char*, const char*> cases[] = {
        {"event", "event"},
        {"micDeviceUid", "mic_device_uid"},
        {"dataSourceID", "data_source_id"},
        {"durationS", "duration_s"},
        {"isDefaultInput", "is_default_input"},
        {"modelIdAsr", "model_id_asr"},
        {"bundle_id", "bundle_id"},  // declared in snake_case already
        {"pngBase64", "png_base64"}, // digits stay with the word before them
        {"noFirstBuffer3sReason", "no_first_buffer3s_reason"},
        {"URLSession", "url_session"}, // the run's last capital starts the next word
        {"parseHTTPStatus", "parse_http_status"},
        {"ID", "id"},
        {"w", "w"},
    };
    for (const auto& [key, expected] : cases) EXPECT_EQ(EventEncoder::snakeCase(key), expected) << key;
    // The wire keys are ASCII whatever locale the host process set: a Turkish one has no
    // lower case "i" for "I".
    const tolvek::testing::UserLocale turkish("tr_TR.UTF-8");
    // The same table runs again because the result must not change with the locale; the first pass
    // ran before the Turkish one was set.
    for (const auto& [key, expected] : cases) EXPECT_EQ(EventEncoder::snakeCase(key), expected) << key << " in tr_TR";
}

namespace {
struct Nested {
    std::string path;
    void encode(EventEncoder& e) const { e.field("zedPath", path); }
};
// Hands over its fields out of key order, so the sorted line cannot come from the order of the
// calls. The empty optional leaves no key at all, not a null.
struct Outer {
    std::optional<std::string> absent;
    std::vector<Nested> items;
    void encode(EventEncoder& e) const {
        e.field("event", "outer");
        e.field("absentField", absent);
        e.field("items", items);
        e.field("aFirst", 1);
    }
};
} // namespace

TEST(EventCoding, LineIsCompactSortedAndKeepsSlashes) {
    Outer outer{std::nullopt, {Nested{"/tmp/a b/c"}}};
    EXPECT_EQ(EventCoding::line(outer), R"({"a_first":1,"event":"outer","items":[{"zed_path":"/tmp/a b/c"}]})");
}

TEST(EventCoding, AnErrorNamesAFileWhoseNameIsNoUtf8ByItsBytes) {
    // A byte that is not part of valid UTF-8 becomes a backslash, an x and two hex digits, and
    // JSON then doubles the backslash. C3 before a blank is such a byte; C3 A9 is a whole
    // character and passes. The last case shows that text already spelled this way comes out the
    // same as an escaped byte.
    const std::pair<std::string, std::string> cases[] = {
        {"meeting folder is missing, audio kept in /s/caf\xE9", R"(meeting folder is missing, audio kept in /s/caf\\xE9)"},
        {"cannot open /m/\xFF\xFE\n.flac", R"(cannot open /m/\\xFF\\xFE\n.flac)"},
        {"cut \xC3 and whole \xC3\xA9", R"(cut \\xC3 and whole é)"},
        {"a literal \\xE9 stays", R"(a literal \\xE9 stays)"},
    };
    for (const auto& [message, written] : cases) {
        EXPECT_EQ(EventCoding::line(ErrorEvent(message, false)), R"({"event":"error","fatal":false,"message":")" + written + "\"}");
    }
}

TEST(BuildMetadata, CompiledValueWinsUnlessEmptyOrUnknown) {
    struct Case {
        std::string compiled;
        std::map<std::string, std::string> environment;
        std::string expected;
    };
    // The order is compiled value, then environment, then "unknown"; an empty environment value
    // counts as missing.
    const Case cases[] = {
        {"0.5.5", {{"TOLVEK_VERSION", "9.9.9"}}, "0.5.5"},
        {"0.5.5", {}, "0.5.5"},
        {"", {{"TOLVEK_VERSION", "1.2.3"}}, "1.2.3"},
        {"unknown", {{"TOLVEK_VERSION", "1.2.3"}}, "1.2.3"},
        {"unknown", {}, "unknown"},
        {"", {{"TOLVEK_VERSION", ""}}, "unknown"},
        {"unknown", {{"OTHER", "x"}}, "unknown"},
        {"Unknown", {{"TOLVEK_VERSION", "1.2.3"}}, "Unknown"}, // only the exact word defers
    };
    for (const auto& c : cases)
        EXPECT_EQ(BuildMetadata::value(c.compiled, c.environment, "TOLVEK_VERSION"), c.expected) << "'" << c.compiled << "'";
}
