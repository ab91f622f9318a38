/*
 * Tests how a process gets its application id from facts of the kernel rather than its own claims.
 * The first two tests feed text to the parsers for cgroup files and for a sandbox's info file. The
 * last builds a folder laid out like /proc in a temporary directory, puts ProcessIdentity's
 * lookups over those of SystemProcessTable, and checks which source of identity wins for each pid.
 */
#include "engine/Watch/ProcessIdentity.h"

#include "engine/Capture/SystemProcessTable.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace tolvek::engine;
using tolvek::testing::TempDir;

namespace fs = std::filesystem;

TEST(ProcessIdentity, ScopeApplicationIds) {
    struct Case {
        const char* cgroup;
        std::optional<std::string> id;
    };
    // The id stands between "app-", an optional launcher such as "gnome-", and the trailing number
    // or "@" instance; "\x2d" is an escaped dash, so "firefox\x2desr" becomes "firefox-esr". Only
    // the "0::" line counts: the fifth row has a fitting name on a numbered line and still gives
    // none. An id of ".." is refused.
    const Case cases[] = {
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.gnome.Terminal-4172.scope\n", "org.gnome.Terminal"},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-flatpak-us.zoom.Zoom-88.scope\n", "us.zoom.Zoom"},
        {"0::/user.slice/user@1000.service/app.slice/app-firefox\\x2desr@a1b2.service\n", "firefox-esr"},
        {"0::/user.slice/user@1000.service/app.slice/app-org.kde.konsole-77.scope\n", "org.kde.konsole"},
        {"12:cpu:/app-gnome-us.zoom.Zoom-1.scope\n0::/user.slice/session-2.scope\n", std::nullopt},
        {"0::/system.slice/pulseaudio.service\n", std::nullopt},
        {"0::/app.slice/app-gnome-..-1.scope\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProcessIdentity::scopeApplicationId(c.cgroup), c.id) << c.cgroup;
    }
}

TEST(ProcessIdentity, FlatpakApplicationIds) {
    // The name must come from the [Application] group: "name=x" under [Instance] is passed over. A
    // value that looks like a path is refused, as the third check shows.
    EXPECT_EQ(ProcessIdentity::flatpakApplicationId("[Instance]\nname=x\n[Application]\nname=com.slack.Slack\nruntime=r\n"),
              "com.slack.Slack");
    EXPECT_EQ(ProcessIdentity::flatpakApplicationId("[Runtime]\nname=org.freedesktop.Platform\n"), std::nullopt);
    EXPECT_EQ(ProcessIdentity::flatpakApplicationId("[Application]\nname=../../etc\n"), std::nullopt);
}

namespace {

// A process folder laid out like /proc: per pid a stat line, an exe link, a cgroup file
// and a root link; "self" is the reader's own.
struct ProcTree {
    // Declared first, because the initializers of the paths below call it.
    TempDir dir;
    std::string root = dir.file("proc");
    std::string ourRoot = dir.file("rootfs");
    std::string applications = dir.file("applications");

    ProcTree() {
        fs::create_directories(ourRoot);
        fs::create_directories(applications);
        fs::create_directories(root + "/self");
        // Unsandboxed processes link to this same root, which is what lets a reader tell its own
        // root from a sandbox's.
        fs::create_directory_symlink(ourRoot, root + "/self/root");
        std::ofstream(applications + "/us.zoom.Zoom.desktop") << "[Desktop Entry]\nType=Application\nName=Zoom\nExec=zoom %U\n";
    }
    // `exe` need not exist: the link may dangle, as its text is what matters, which also allows a
    // path ending in " (deleted)". A non-empty `sandbox` gives the process a root of its own with
    // that text as its info file.
    void process(std::int32_t pid, std::int32_t parent, const std::string& exe, const std::string& cgroup = "",
                 const std::string& sandbox = "") {
        std::string folder = root + "/" + std::to_string(pid);
        fs::create_directories(folder);
        std::ofstream(folder + "/stat") << pid << " (" << fs::path(exe).filename().string() << ") S " << parent << " 1 1\n";
        fs::create_symlink(exe, folder + "/exe");
        std::ofstream(folder + "/cgroup") << cgroup;
        if (sandbox.empty()) {
            fs::create_directory_symlink(ourRoot, folder + "/root");
        } else {
            std::string sandboxRoot = dir.file("sandbox" + std::to_string(pid));
            fs::create_directories(sandboxRoot);
            std::ofstream(sandboxRoot + "/.flatpak-info") << sandbox;
            fs::create_directory_symlink(sandboxRoot, folder + "/root");
        }
    }
    ResponsibleApp::Lookups lookups() const {
        // The engine's path comes first, then the list of shell paths; identity rests on the full
        // path, not the file name.
        ProcessIdentity::OwnPrograms own{"/opt/tolvek/binaries/tolvek-core", {"/opt/tolvek/tolvek"}};
        return ProcessIdentity::lookups(SystemProcessTable::lookups(root, {applications}), root, own);
    }
};

} // namespace

TEST(ProcessIdentity, NamesProcessesByKernelFactsInOrder) {
    ProcTree tree;
    // Given to several processes on purpose: where 10 and 20 are not named org.gnome.Terminal, a
    // stronger fact has overridden the scope.
    const std::string scope = "0::/user.slice/app.slice/app-gnome-org.gnome.Terminal-9.scope\n";
    tree.process(10, 1, "/opt/tolvek/tolvek", scope);
    tree.process(11, 10, "/opt/tolvek/binaries/tolvek-core (deleted)");
    tree.process(12, 1, "/home/u/bin/tolvek-core", scope);
    tree.process(20, 1, "/usr/bin/zoom", scope);
    tree.process(21, 1, "/app/bin/chat", "", "[Application]\nname=com.slack.Slack\n");
    tree.process(22, 1, "/usr/bin/parecord", scope);
    tree.process(23, 1, "/usr/bin/parecord");
    // A stray info file in our own root does not make everyone a sandboxed application.
    std::ofstream(tree.ourRoot + "/.flatpak-info") << "[Application]\nname=com.slack.Slack\n";

    auto lookups = tree.lookups();
    const std::pair<std::int32_t, std::optional<std::string>> expected[] = {
        {10, "dev.tolvek.app"},     // our shell, by its full path
        {11, "dev.tolvek.core"},    // our engine, also after an update replaced the file
        {12, "org.gnome.Terminal"}, // the same name elsewhere is not ours
        {20, "us.zoom.Zoom"},       // the desktop entry that starts it
        {21, "com.slack.Slack"},    // the sandbox's application
        {22, "org.gnome.Terminal"}, // started from a terminal: its scope
        {23, "parecord"},           // nothing else known: the executable
        {99, std::nullopt},
    };
    // Pid 99 has no folder at all, so it must give no id rather than an error.
    for (const auto& [pid, id] : expected) EXPECT_EQ(lookups.bundleId(pid), id) << pid;
    EXPECT_EQ(lookups.parentOf(11), 10);
    // The engine alone is dev.tolvek.core; resolving goes up to its parent, pid 10, and credits
    // the shell.
    EXPECT_EQ(ResponsibleApp::resolve(11, std::nullopt, lookups).bundleId, "dev.tolvek.app");
}
