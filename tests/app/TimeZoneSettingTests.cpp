// The pages show local times in the zone TZ names, in whatever form the system or the user
// set it: a path to a zone file reaches them as the zone's name.
#include "app/startup/TimeZoneSetting.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tolvek::app {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "TZif";
}

void link(const fs::path& at, const fs::path& target) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
}

// A zone database and a system zone file laid out as distributions lay them out.
struct ZoneTree {
    tolvek::testing::TempDir dir;
    std::string root = dir.path();
    std::string zoneinfo = root + "/usr/share/zoneinfo";
    ZoneTree() {
        for (const char* zone : {"Europe/Berlin", "Asia/Kathmandu", "America/New_York", "posix/Australia/Lord_Howe"})
            touch(zoneinfo + "/" + zone);
        link(zoneinfo + "/US/Eastern", "../America/New_York");
        link(root + "/etc/localtime", "../usr/share/zoneinfo/Europe/Berlin");
        touch(root + "/etc/copied-localtime");
        touch(root + "/home/someone/zone");
    }
};

TEST(TimeZoneSetting, APathToAZoneFileBecomesTheZonesName) {
    ZoneTree tree;
    const std::string& root = tree.root;
    const std::string& zoneinfo = tree.zoneinfo;
    struct Case {
        std::optional<std::string> value;
        std::optional<std::string> forPages;
    };
    const Case cases[] = {
        // Names, and values that name no file, reach the pages as they are.
        {std::nullopt, std::nullopt},
        {"", ""},
        {"UTC", "UTC"},
        {"Europe/Berlin", "Europe/Berlin"},
        {":Europe/Berlin", ":Europe/Berlin"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "CET-1CEST,M3.5.0,M10.5.0/3"},
        {":" + root + "/etc/missing", ":" + root + "/etc/missing"},
        {":" + zoneinfo + "/Europe", ":" + zoneinfo + "/Europe"},
        // A file outside a zone database that is not the system's own: left to the C library.
        {":" + root + "/home/someone/zone", ":" + root + "/home/someone/zone"},
        // Paths to zone files, with and without the colon, through links or not.
        {":" + root + "/etc/localtime", "Europe/Berlin"},
        {root + "/etc/localtime", "Europe/Berlin"},
        {":" + zoneinfo + "/Asia/Kathmandu", "Asia/Kathmandu"},
        {zoneinfo + "/posix/Australia/Lord_Howe", "Australia/Lord_Howe"},
        {":" + zoneinfo + "/US/Eastern", "US/Eastern"},
        {":" + root + "/etc/../usr/share/zoneinfo/Asia/Kathmandu", "Asia/Kathmandu"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TimeZoneSetting::forPages(c.value, root + "/etc/localtime"), c.forPages) << c.value.value_or("(unset)");
    }
    // The system's zone file as a copy, no link: TZ goes, and both libraries read that file.
    const std::string copied = root + "/etc/copied-localtime";
    EXPECT_EQ(TimeZoneSetting::forPages(":" + copied, copied), std::nullopt);
    EXPECT_EQ(TimeZoneSetting::forPages(copied, copied), std::nullopt);
}

// The web engine of the pages, started after the shell set TZ, shows the hours of the zone
// the path leads to. Run in a process of its own: ICU reads the zone once per process.
TEST(TimeZoneSetting, PagesShowTheHoursOfTheZoneAPathLeadsTo) {
    if (const char* probe = std::getenv("TOLVEK_TIME_ZONE_PROBE")) {
        TimeZoneSetting::apply();
        JSCContext* context = jsc_context_new();
        JSCValue* value = jsc_context_evaluate(context, probe, -1);
        char* text = jsc_value_to_string(value);
        std::printf("%s\n", text);
        g_free(text);
        g_object_unref(value);
        g_object_unref(context);
        return;
    }
    ZoneTree tree;
    fs::remove(tree.root + "/etc/localtime");
    link(tree.root + "/etc/localtime", "../usr/share/zoneinfo/Asia/Kathmandu");
    const std::string script = "const at = new Date(Date.UTC(2026, 0, 1, 0, 0));"
                               "[at.getHours(), at.getMinutes(), new Intl.DateTimeFormat('en-US', {hour: '2-digit', minute: "
                               "'2-digit', hourCycle: 'h23'}).format(at)].join(' ')";
    for (const std::string& tz : {":" + tree.root + "/etc/localtime", tree.root + "/etc/localtime"}) {
        const auto result =
            tolvek::testing::runProcess("/proc/self/exe", {"--gtest_filter=TimeZoneSetting.PagesShowTheHoursOfTheZoneAPathLeadsTo"},
                                        {.environment = {{"TZ", tz}, {"TOLVEK_TIME_ZONE_PROBE", script}}});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.out.find("\n5 45 05:45\n"), std::string::npos) << tz << "\n" << result.out;
    }
}

} // namespace
} // namespace tolvek::app
