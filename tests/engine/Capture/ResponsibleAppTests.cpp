/*
 * Covers how a process is credited to the application it works for, and how the facts for that
 * decision are read from a process folder and desktop entries. `resolve` climbs from a pid through
 * its parents using a set of lookup functions, and `adopts` decides whether a parent may take over
 * a child. The first tests feed it made-up process tables; the later ones build a small folder
 * tree on disk, read it through `SystemProcessTable` and pass those lookups to the same `resolve`.
 * The last test reads the running test process itself.
 */
#include "engine/Capture/DesktopEntries.h"
#include "engine/Capture/ResponsibleApp.h"
#include "engine/Capture/SystemProcessTable.h"
#include "tests/engine/support/FakeProcessTable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace tolvek::engine {
namespace {

namespace fs = std::filesystem;

} // namespace

// Kept outside the unnamed namespace because GoogleTest finds it by argument-dependent lookup in
// the type's own namespace. An absent value prints as "-", which tells it apart from an empty
// string in a failure message.
void PrintTo(const ResponsibleApp::Resolution& r, std::ostream* out) {
    *out << "{" << r.bundleId << ", " << r.processBundleId.value_or("-") << ", " << r.appName.value_or("-") << "}";
}

namespace {

using testing::FakeProcess;

ResponsibleApp::Lookups lookupsOf(std::map<std::int32_t, FakeProcess> table) { return testing::fakeProcessLookups(std::move(table)); }

TEST(ResponsibleApp, ResolveCreditsHelpersAndVendorSiblingsToTheirApplication) {
    struct Case {
        const char* what;
        std::map<std::int32_t, FakeProcess> table;
        std::int32_t pid;
        std::optional<std::string> processBundleId;
        ResponsibleApp::Resolution expected;
    };
    // A table row reads pid, then parent pid, identifier, executable name and application name.
    // The expected `processBundleId` repeats only the argument given: the first case leaves it
    // empty although the table names the helper. In the cycle case the climb ends at 60 because
    // its parent 50 was already visited; going back and forth for eight steps would end on 50 and
    // give "a.b.one".
    const Case cases[] = {
        {"helper with an upper-case Helper suffix goes to its parent",
         {{50, {10, "com.vendor.App.GPUHelper", "gpu", "App Helper"}}, {10, {1, "com.vendor.App", "app", "App"}}},
         50,
         std::nullopt,
         {"com.vendor.App", std::nullopt, "App"}},
        {"same vendor prefix is adopted",
         {{50, {10, "x.y.app", "", ""}}, {10, {1, "x.y.suite", "", "Suite"}}},
         50,
         std::nullopt,
         {"x.y.suite", std::nullopt, "Suite"}},
        {"another vendor stops the climb",
         {{50, {10, "x.y.app", "", "App"}}, {10, {1, "p.q.launcher", "", "Launcher"}}},
         50,
         std::nullopt,
         {"x.y.app", std::nullopt, "App"}},
        {"a .helper parent never adopts, even its own vendor",
         {{50, {10, "x.y.app", "", "App"}}, {10, {1, "x.y.helper.host", "", ""}}},
         50,
         std::nullopt,
         {"x.y.app", std::nullopt, "App"}},
        {"a process without identifier takes its parent's",
         {{50, {10, "", "ffmpeg", ""}}, {10, {1, "com.vendor.App", "", "App"}}},
         50,
         std::nullopt,
         {"com.vendor.App", std::nullopt, "App"}},
        {"a parent without identifier ends the climb",
         {{50, {20, "", "ffmpeg", ""}}, {20, {10, "", "sh", ""}}, {10, {1, "com.vendor.App", "", "App"}}},
         50,
         std::nullopt,
         {"ffmpeg", std::nullopt, std::nullopt}},
        {"nothing identified: the executable name",
         {{50, {20, "", "recorder", ""}}, {20, {1, "", "sh", ""}}},
         50,
         std::nullopt,
         {"recorder", std::nullopt, std::nullopt}},
        {"nothing at all: the pid", {}, 42, std::nullopt, {"pid 42", std::nullopt, std::nullopt}},
        {"the given identifier starts the climb when the table has none",
         {{50, {10, "", "", ""}}, {10, {1, "com.vendor.App", "", "App"}}},
         50,
         std::string("com.vendor.App.helper"),
         {"com.vendor.App", "com.vendor.App.helper", "App"}},
        {"an empty given identifier counts as absent",
         {{50, {1, "", "tool", ""}}},
         50,
         std::string(""),
         {"tool", std::nullopt, std::nullopt}},
        {"a cycle in the parent relation ends the climb",
         {{50, {60, "a.b.one", "", ""}}, {60, {50, "a.b.two", "", "Two"}}},
         50,
         std::nullopt,
         {"a.b.two", std::nullopt, "Two"}},
        {"pid 1 is never reached",
         {{50, {1, "a.b.c", "", ""}}, {1, {0, "a.b.init", "", ""}}},
         50,
         std::nullopt,
         {"a.b.c", std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ResponsibleApp::resolve(c.pid, c.processBundleId, lookupsOf(c.table)), c.expected);
    }
}

TEST(ResponsibleApp, ResolveStopsAfterEightAncestors) {
    std::map<std::int32_t, FakeProcess> chain;
    // All twelve levels share the prefix "v.w", so adoption never ends the climb and only the
    // limit can: eight steps up from 100 reach 108.
    for (std::int32_t pid = 100; pid < 112; ++pid) chain[pid] = {pid + 1, "v.w.level" + std::to_string(pid), "", ""};
    EXPECT_EQ(ResponsibleApp::resolve(100, std::nullopt, lookupsOf(chain)).bundleId, "v.w.level108");
}

TEST(ResponsibleApp, AdoptionComparesVendorPrefixesOfNonEmptyPieces) {
    struct Case {
        const char* parent;
        const char* child;
        bool adopts;
    };
    // The prefix is the first two non-empty pieces between dots, so "..a..b.c" counts as "a.b". A
    // single piece matches only the same single piece, case matters, and two identifiers without
    // any piece do not match although their prefixes are equally empty. A child ending in "helper"
    // is adopted across vendors, while an equal last piece such as "Chrome" counts for nothing.
    const Case cases[] = {
        {"a.b", "a.b.c.d", true},
        {"..a..b.c", "a.b", true},
        {"a", "a", true},
        {"a", "a.b", false},
        {"A.b", "a.b", false},
        {"", "", false},
        {"...", "..", false},
        {"a.b", "x.helper", true},
        {"a.bhelper", "a.b", false},
        {"com.x.Chrome", "com.y.Chrome", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ResponsibleApp::adopts(c.parent, c.child), c.adopts) << c.parent << " / " << c.child;
}

// A process folder and desktop entries in a temporary tree.
class ProcessTree : public ::testing::Test {
protected:
    // The pid keeps test processes running side by side out of each other's trees. `proc` and
    // `apps` are built from `root`, so it has to stay declared first.
    fs::path root = fs::path(::testing::TempDir()) / ("capture-proc-" + std::to_string(::getpid()));
    fs::path proc = root / "proc";
    fs::path apps = root / "applications";

    void SetUp() override {
        // Leftovers from a run with the same pid would make `create_symlink` throw on an existing
        // link.
        fs::remove_all(root);
        fs::create_directories(apps / "kde");
    }
    void TearDown() override { fs::remove_all(root); }

    // Writes the two things the lookups read for a process. The link target need not exist, since
    // a symlink may dangle; without `exe` no link is made, which stands for one that cannot be
    // read.
    void process(std::int32_t pid, const std::string& stat, const std::optional<std::string>& exe) {
        fs::create_directories(proc / std::to_string(pid));
        std::ofstream(proc / std::to_string(pid) / "stat") << stat << "\n";
        if (exe) fs::create_symlink(*exe, proc / std::to_string(pid) / "exe");
    }
    // An `ofstream` creates no folders, so a relative path may only use "kde", which `SetUp` has
    // made. The temporary stream closes at the end of the statement, so the text is on disk when
    // the call returns.
    void entry(const std::string& relative, const std::string& text) { std::ofstream(apps / relative) << text; }
};

TEST_F(ProcessTree, LookupsReadParentsExecutablesAndDesktopIdentities) {
    // The name in stat may itself hold spaces and parentheses, so the fields count from the last
    // closing one: state S, then parent 7. The " (deleted)" suffix on the link must not become
    // part of the executable name.
    process(42, "42 (zoom (x) ) S 7 42 42 0 -1", "/opt/Some App/bin/zoom (deleted)");
    process(7, "7 (bash) S 1 7 7 0 -1", std::nullopt); // unreadable exe link: the name in stat
    process(8, "8 (flatpak) S 0 8 8", "/usr/bin/flatpak");
    process(9, "9 (konsole) S 1 9 9", "/usr/bin/konsole");
    // The command has to be found behind `env`, a variable assignment and quotes, and the name
    // must come from the main group, not from the action that follows it.
    entry("us.zoom.Zoom.desktop", "[Desktop Entry]\nType=Application\nName=Zoom\n"
                                  "Exec=env BAMF_DESKTOP=1 \"/opt/Some App/bin/zoom\" %U\n[Desktop Action new]\nName=Other\n");
    // A command without a path still matches /usr/bin/konsole, and the subfolder becomes part of
    // the identifier: "kde-konsole".
    entry("kde/konsole.desktop", "[Desktop Entry]\nType=Application\nName=Konsole\nExec=konsole\n");
    entry("a.desktop", "[Desktop Entry]\nType=Application\nName=A\nExec=/usr/bin/flatpak run org.a.A\n");
    entry("b.desktop", "[Desktop Entry]\nType=Application\nName=B\nExec=flatpak run org.b.B\n");
    entry("gone.desktop", "[Desktop Entry]\nType=Application\nHidden=true\nName=Gone\nExec=bash\n");

    // The tree is complete before the lookups are made, so the test holds whether they read the
    // entries at once or on demand.
    auto lookups = SystemProcessTable::lookups(proc.string(), {apps.string()});
    EXPECT_EQ(lookups.parentOf(42), 7);
    EXPECT_EQ(lookups.parentOf(8), std::nullopt) << "a parent of 0 is none";
    EXPECT_EQ(lookups.parentOf(99), std::nullopt);
    EXPECT_EQ(lookups.executableName(42), "zoom");
    EXPECT_EQ(lookups.executableName(7), "bash");
    EXPECT_EQ(lookups.executableName(99), std::nullopt);
    EXPECT_EQ(lookups.bundleId(42), "us.zoom.Zoom");
    EXPECT_EQ(lookups.appName(42), "Zoom");
    EXPECT_EQ(lookups.bundleId(9), "kde-konsole");
    EXPECT_EQ(lookups.bundleId(7), "bash") << "no entry (a hidden one does not count): the executable name";
    EXPECT_EQ(lookups.appName(7), std::nullopt);
    EXPECT_EQ(lookups.bundleId(8), "flatpak") << "an executable several applications start names none of them";

    // The climb stops at the start: parent 7 is identified only as "bash", which does not share
    // the prefix "us.zoom".
    EXPECT_EQ(ResponsibleApp::resolve(42, std::nullopt, lookups), (ResponsibleApp::Resolution{"us.zoom.Zoom", std::nullopt, "Zoom"}));
}

TEST(SystemProcessTable, ReadsThisProcess) {
    EXPECT_EQ(SystemProcessTable::parentOf(::getpid()), ::getppid());
    char path[4096] = {};
    // `readlink` adds no terminating zero. The zeroed array and the one byte held back supply it,
    // so `path` can be used as a string below.
    ASSERT_GT(::readlink("/proc/self/exe", path, sizeof path - 1), 0);
    EXPECT_EQ(SystemProcessTable::executableName(::getpid()), fs::path(path).filename().string());
    EXPECT_EQ(SystemProcessTable::parentOf(-5), std::nullopt);
}

} // namespace
} // namespace tolvek::engine
