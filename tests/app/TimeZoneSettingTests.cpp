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

TEST(TimeZoneSetting, AZoneFileOrAFixedRuleBecomesAZoneName) {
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
        {"EST5EDT", "EST5EDT"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "CET-1CEST,M3.5.0,M10.5.0/3"},
        {"<+0545>-5:45", "<+0545>-5:45"},
        {"UTC0", "UTC0"},
        {"EST5x", "EST5x"},
        {"EST13", "EST13"},
        // Rules of a fixed whole-hour offset, hours west of UTC as in the zone database's names.
        {"EST5", "Etc/GMT+5"},
        {"JST-9", "Etc/GMT-9"},
        {"GMT-3", "Etc/GMT-3"},
        {"<+03>-3", "Etc/GMT-3"},
        {"<-03>+03:00", "Etc/GMT+3"},
        {"LINT-14", "Etc/GMT-14"},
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

// The web engine of the pages, started after the shell set TZ, shows the hours the C library
// shows for the same TZ. Run in a process of its own: ICU reads the zone once per process.
TEST(TimeZoneSetting, PagesShowTheHoursTheCLibraryShows) {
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
    // Midnight UTC on 1 January 2026 as the C library shows it in each zone (date -d).
    const std::pair<std::string, std::string> cases[] = {
        {":" + tree.root + "/etc/localtime", "5 45 05:45"},
        {tree.root + "/etc/localtime", "5 45 05:45"},
        {"EST5", "19 0 19:00"},
        {"GMT-3", "3 0 03:00"},
        {"Asia/Kathmandu", "5 45 05:45"},
    };
    for (const auto& [tz, shown] : cases) {
        const auto result =
            tolvek::testing::runProcess("/proc/self/exe", {"--gtest_filter=TimeZoneSetting.PagesShowTheHoursTheCLibraryShows"},
                                        {.environment = {{"TZ", tz}, {"TOLVEK_TIME_ZONE_PROBE", script}}});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.out.find("\n" + shown + "\n"), std::string::npos) << tz << "\n" << result.out;
    }
}

} // namespace
} // namespace tolvek::app
