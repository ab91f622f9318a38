// The update feed's manifest as JSON tools write it, and the versions release tools give.
#include "app/services/updater/UpdateManifest.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tolvek::app {
namespace {

// Checks the order compareVersions gives to version strings and the release newerRelease takes
// from a manifest. The first test compares every pair of a sorted list in both directions, then
// strings that count as equal and strings that are no version. The second feeds one release in
// several JSON spellings through newerRelease and expects the same fields from each.
TEST(UpdateManifest, VersionsCompareAsSemanticVersionsOrderThem) {
    // Each is older than the next: the order of semantic versioning's own example, and
    // numbers that differ in their count of digits.
    const char* ordered[] = {"0.5.5",        "1.0.0-1",       "1.0.0-2",          "1.0.0-10",
                             "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.10", "1.0.0-beta.11",    "1.0.0-rc.1",
                             "1.0.0",        "1.2.9",         "v1.2.10",          "1.10.0"};
    for (size_t i = 0; i < std::size(ordered); ++i) {
        for (size_t j = 0; j < std::size(ordered); ++j) {
            // The list position decides the result, which must be exactly -1, 0 or 1. "1.0.0-2"
            // stands before "1.0.0-10", so numeric parts compare as numbers, not as text.
            int expected = i < j ? -1 : i > j ? 1 : 0;
            EXPECT_EQ(compareVersions(ordered[i], ordered[j]), expected) << ordered[i] << " vs " << ordered[j];
        }
    }
    // Build metadata and a leading "v" do not count.
    const std::pair<const char*, const char*> same[] = {
        {"1.2.3", "v1.2.3"}, {"1.2.3+build.5", "1.2.3"}, {"1.2.3-rc.1+exp.sha.5114f85", "V1.2.3-rc.1"}, {"1.2", "1.2.0"}};
    for (const auto& [a, b] : same) EXPECT_EQ(compareVersions(a, b), 0) << a << " vs " << b;
    // A string that is no version throws instead of being given a place in the order.
    for (const char* bad : {"", "1..2", "1.2.x", "latest"}) EXPECT_THROW(compareVersions(bad, "1.0.0"), std::runtime_error) << bad;
}

TEST(UpdateManifest, ManifestsAsJsonToolsWriteThemAreRead) {
    struct Case {
        const char* name;
        std::string manifest;
    };
    // The size is written with a fraction, as some tools write whole numbers; an extra field in
    // that form must not stop the reading.
    const std::string platforms =
        R"("platforms": {"darwin-aarch64": {"url": "https://example.invalid/mac.tar.gz", "signature": "bWFj"},
        "linux-x86_64": {"signature": "c2ln", "url": "https://example.invalid/dl/tolvek-0.5.6.tar.gz", "size": 1048576.0}})";
    const Case cases[] = {
        {"json.dump",
         R"({"version": "0.5.6", "notes": "Fixes \u00fcber \ud83c\udf89 \"quotes\"\nand lines", "pub_date": "2026-01-01T00:00:00Z", )" +
             platforms + "}"},
        {"jq, keys sorted, with extra keys",
         "{\n  \"notes\": \"Fixes über 🎉 \\\"quotes\\\"\\nand lines\",\n  " + platforms +
             ",\n  \"pub_date\": \"2026-01-01T00:00:00Z\",\n  \"schema\": 2,\n  \"version\": \"0.5.6\"\n}\n"},
        {"a byte order mark", "\xEF\xBB\xBF{\"version\":\"v0.5.6\",\"notes\":\"Fixes über 🎉 \\\"quotes\\\"\\nand lines\","
                              "\"pub_date\":\"2026-01-01T00:00:00Z\"," +
                                  platforms + "}\r\n"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        std::optional<Release> release;
        try {
            release = newerRelease(item.manifest, "linux-x86_64", "0.5.5");
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
            continue;
        }
        ASSERT_TRUE(release.has_value());
        EXPECT_EQ(release->notes, "Fixes über 🎉 \"quotes\"\nand lines");
        EXPECT_EQ(release->url, "https://example.invalid/dl/tolvek-0.5.6.tar.gz");
        EXPECT_EQ(release->signature, "c2ln");
        EXPECT_EQ(release->date, "2026-01-01T00:00:00Z");
        // The release that is already installed is no update, also where the manifest writes it as
        // "v0.5.6".
        EXPECT_FALSE(newerRelease(item.manifest, "linux-x86_64", "0.5.6").has_value());
    }
}

} // namespace
} // namespace tolvek::app
