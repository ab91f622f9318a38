/*
 * Writes small desktop entry files into a temporary tree, scans them and checks which applications
 * are listed, under which name and for which executables. The menu view, applications(), depends
 * on the session's languages, desktops and program folders. The lookups forExecutable and
 * executablesOf also cover entries the menu leaves out. Tests write their entries first and scan
 * afterwards, since a scan sees only the files present at that moment.
 */
#include "engine/Capture/DesktopEntries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tolvek::engine {
namespace {

namespace fs = std::filesystem;

// Desktop entries as distributions ship them, in a temporary applications folder, with a
// folder of installed programs for TryExec.
class DesktopTree : public ::testing::Test {
protected:
    // The process id keeps test processes that run at the same time out of each other's folders.
    // The members are initialised in declaration order, so root must stay ahead of apps and bin.
    fs::path root = fs::path(::testing::TempDir()) / ("desktop-entries-" + std::to_string(::getpid()));
    fs::path apps = root / "applications";
    fs::path bin = root / "bin";

    // The tree is cleared first because an aborted run with the same process id may have left
    // files that a scan would pick up.
    void SetUp() override {
        fs::remove_all(root);
        fs::create_directories(apps);
        fs::create_directories(bin);
        // The stream is a temporary, so the file is written and closed before the next line
        // changes its mode. A newly created file has no execute permission, which an installed
        // program needs.
        std::ofstream(bin / "installed-tool") << "#!/bin/sh\n";
        ::chmod((bin / "installed-tool").c_str(), 0755);
    }
    void TearDown() override { fs::remove_all(root); }

    // The keys are written as given, so each must bring its own newline, and a backslash doubled
    // in the C++ literal is a single one in the file. Using an id again replaces the earlier
    // entry.
    void entry(const std::string& id, const std::string& keys) {
        std::ofstream(apps / (id + ".desktop")) << "[Desktop Entry]\nType=Application\n" << keys;
    }

    // Only the fixture's bin folder is passed for finding programs, so a bare TryExec name does
    // not depend on what the machine has installed.
    DesktopEntries::Session session(std::vector<std::string> languages, std::vector<std::string> desktops) const {
        return DesktopEntries::Session{std::move(languages), std::move(desktops), {bin.string()}};
    }

    // Scans anew on every call, so entries written since the last call count. An empty result
    // means the entry is not offered in the menus, which is how the tests below read it.
    std::optional<std::string> shownName(const std::string& id, const DesktopEntries::Session& session) const {
        const DesktopEntries entries = DesktopEntries::scan({apps.string()}, session);
        for (const DesktopEntries::Entry& app : entries.applications()) {
            if (app.id == id) return app.name;
        }
        return std::nullopt;
    }
};

TEST_F(DesktopTree, NamesAreUnescapedAndTakenInTheSessionsLanguage) {
    // The file holds Team\sChat\\Pro: \s becomes a space and the double backslash a single one,
    // giving "Team Chat\Pro".
    entry("esc", "Name=Team\\sChat\\\\Pro\nComment=x\n");
    entry("loc", "Name=Files\nName[de]=Dateien\nName[sr@latin]=Datoteke\nName[pt_BR]=Arquivos\nName[pt]=Ficheiros\n"
                 "Name[en_GB]=\nExec=nautilus\n");
    struct Case {
        std::string id;
        std::vector<std::string> languages;
        std::string name;
    };
    // Languages are listed from most to least specific and the first translation found wins. For
    // pt_PT, pt there is no Name[pt_PT], so Name[pt] gives Ficheiros, while pt_BR stops at
    // Arquivos. With no match the plain Name is used.
    const Case cases[] = {
        {"esc", {}, "Team Chat\\Pro"},        {"loc", {}, "Files"},
        {"loc", {"de_DE", "de"}, "Dateien"},  {"loc", {"sr_RS@latin", "sr_RS", "sr@latin", "sr"}, "Datoteke"},
        {"loc", {"pt_BR", "pt"}, "Arquivos"}, {"loc", {"pt_PT", "pt"}, "Ficheiros"},
        {"loc", {"en_GB", "en"}, "Files"}, // an empty translation is none
        {"loc", {"fr_FR", "fr"}, "Files"},
    };
    for (const Case& c : cases) EXPECT_EQ(shownName(c.id, session(c.languages, {})), c.name) << c.id << " " << c.name;
}

TEST_F(DesktopTree, TheSessionsLanguageComesFromTheLocaleVariables) {
    ::setenv("LC_ALL", "", 1);
    ::setenv("LC_MESSAGES", "sr_RS.UTF-8@latin", 1);
    ::setenv("LANG", "de_DE.UTF-8", 1);
    // An empty LC_ALL counts as not set, and LC_MESSAGES then wins over LANG. The .UTF-8 part is
    // dropped, and the rest is widened step by step: with country and modifier, country only,
    // modifier only, bare language.
    EXPECT_EQ(DesktopEntries::Session::current().languages, (std::vector<std::string>{"sr_RS@latin", "sr_RS", "sr@latin", "sr"}));
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", "C.UTF-8", 1);
    // With LC_MESSAGES gone LANG decides, and the C locale names no language, so entries keep
    // their untranslated names.
    EXPECT_TRUE(DesktopEntries::Session::current().languages.empty());
    ::unsetenv("LC_ALL");
    ::unsetenv("LANG");
}

TEST_F(DesktopTree, MenusLeaveOutEntriesThisSessionDoesNotShow) {
    entry("plain", "Name=Plain\nExec=plain %U\n");
    entry("kde-only", "Name=KDE only\nOnlyShowIn=KDE;LXQt;\nExec=kde-only\n");
    entry("not-gnome", "Name=Not GNOME\nNotShowIn=GNOME;\nExec=not-gnome\n");
    entry("tried", "Name=Tried\nTryExec=installed-tool\nExec=installed-tool --new-window\n");
    entry("tried-path", "Name=Tried path\nTryExec=" + (bin / "installed-tool").string() + "\nExec=installed-tool\n");
    entry("missing", "Name=Missing\nTryExec=missing-tool\nExec=missing-tool\n");
    entry("missing-path", "Name=Missing path\nTryExec=/nonexistent/missing-tool\nExec=/nonexistent/missing-tool\n");
    struct Case {
        std::string id;
        std::vector<std::string> desktops;
        bool shown;
    };
    // One matching desktop in the session's list is enough, as ubuntu, KDE shows. A session
    // without a desktop matches nothing, so OnlyShowIn hides the entry there while NotShowIn
    // leaves it visible. TryExec hides an entry whose program cannot be found, whether given as a
    // name or as a path.
    const Case cases[] = {
        {"plain", {"GNOME"}, true},
        {"plain", {}, true},
        {"kde-only", {"GNOME"}, false},
        {"kde-only", {"KDE"}, true},
        {"kde-only", {"ubuntu", "KDE"}, true},
        {"kde-only", {}, false},
        {"not-gnome", {"ubuntu", "GNOME"}, false},
        {"not-gnome", {"KDE"}, true},
        {"not-gnome", {}, true},
        {"tried", {}, true},
        {"tried-path", {}, true},
        {"missing", {}, false},
        {"missing-path", {}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shownName(c.id, session({}, c.desktops)).has_value(), c.shown)
            << c.id << " on " << (c.desktops.empty() ? "no desktop" : c.desktops.front());
    }
    // Hidden from the menus is not unknown: a running program is still named by its entry.
    const DesktopEntries entries = DesktopEntries::scan({apps.string()}, session({}, {"GNOME"}));
    ASSERT_TRUE(entries.forExecutable("kde-only"));
    EXPECT_EQ(entries.forExecutable("kde-only")->id, "kde-only");
}

TEST_F(DesktopTree, ExecIsUnescapedBeforeItsWordsAreRead) {
    // In the file the quoted path contains \s. Unescaping turns it into a space inside the quotes,
    // so the path stays one word and its last part is "Team Chat".
    entry("appimage", "Name=Spaced\nExec=\"/opt/apps/Team\\sChat\" %U\n");
    // The file holds \t as two characters. Once unescaped it is a tab that separates words,
    // leaving tabbed-tool as the program; splitting first would keep the flag attached to the
    // name.
    entry("tabbed", "Name=Tabbed\nExec=tabbed-tool\\t--flag\n");
    const DesktopEntries entries = DesktopEntries::scan({apps.string()}, session({}, {}));
    ASSERT_TRUE(entries.forExecutable("Team Chat"));
    EXPECT_EQ(entries.forExecutable("Team Chat")->id, "appimage");
    ASSERT_TRUE(entries.forExecutable("tabbed-tool"));
    EXPECT_EQ(entries.forExecutable("tabbed-tool")->id, "tabbed");
}

TEST_F(DesktopTree, AnApplicationIsKnownByTheExecutablesOnlyItsEntryStarts) {
    entry("org.mozilla.firefox", "Name=Firefox\nExec=firefox %u\n");
    entry("firefox-private", "Name=Private\nExec=firefox --private-window %u\n");
    entry("org.example.Meet", "Name=Meet\nTryExec=meet-launcher\nExec=env A=1 /opt/meet/meet %U\n");
    const DesktopEntries entries = DesktopEntries::scan({apps.string()}, session({}, {}));
    // The env command and its A=1 assignment are skipped, and /opt/meet/meet is reduced to its
    // file name. TryExec adds meet-launcher, even though that program is not in the bin folder.
    EXPECT_EQ(entries.executablesOf("org.example.Meet"), (std::vector<std::string>{"meet", "meet-launcher"}));
    EXPECT_TRUE(entries.executablesOf("org.mozilla.firefox").empty()) << "another entry starts firefox too";
    EXPECT_TRUE(entries.executablesOf("org.unknown.App").empty());
}

TEST_F(DesktopTree, AFlatpakEntryNamesTheProgramItRunsInTheSandbox) {
    // The program name comes from --command, not from flatpak, which is only the launcher. The @@u
    // and @@ words around %U are file forwarding marks, not programs.
    entry("us.zoom.Zoom", "Name=Zoom\nExec=/usr/bin/flatpak run --branch=stable --arch=x86_64 --command=zoom --file-forwarding "
                          "us.zoom.Zoom @@u %U @@\n");
    entry("org.example.Bare", "Name=Bare\nExec=flatpak run org.example.Bare\n");
    // Here --command stands after the application id, where flatpak no longer reads options, so it
    // must not produce an executable name.
    entry("org.example.Later", "Name=Later\nExec=flatpak run org.example.Later --command=not-an-option\n");
    const DesktopEntries entries = DesktopEntries::scan({apps.string()}, session({}, {}));
    ASSERT_TRUE(entries.forExecutable("zoom"));
    EXPECT_EQ(entries.forExecutable("zoom")->id, "us.zoom.Zoom");
    EXPECT_EQ(entries.executablesOf("us.zoom.Zoom"), (std::vector<std::string>{"zoom"})) << "flatpak itself starts all three";
    EXPECT_FALSE(entries.forExecutable("not-an-option")) << "words after the app id are the program's own arguments";
    EXPECT_FALSE(entries.forExecutable("flatpak"));
}

TEST_F(DesktopTree, AnEntryThatCannotBeReadHidesNoneFurtherDown) {
    // A second applications folder that is passed after the first in the scan below. For an id
    // found in both, the earlier folder takes precedence.
    const fs::path system = root / "system" / "applications";
    fs::create_directories(system);
    std::ofstream(system / "org.example.Meet.desktop") << "[Desktop Entry]\nType=Application\nName=Meet\nExec=meet\n";
    std::ofstream(system / "org.example.Gone.desktop") << "[Desktop Entry]\nType=Application\nName=Gone\nExec=gone\n";
    // A regular file whose first read fails, even for root (file modes do not stop root).
    fs::create_symlink("/proc/self/mem", apps / "org.example.Meet.desktop");
    entry("org.example.Gone", "Name=Gone\nHidden=true\n");
    const DesktopEntries entries = DesktopEntries::scan({apps.string(), system.string()}, session({}, {}));
    // Meet comes from the lower folder because the unreadable file above did not claim its id.
    // Gone is missing because its Hidden entry could be read and therefore did.
    ASSERT_EQ(entries.applications().size(), 1u);
    EXPECT_EQ(entries.applications()[0], (DesktopEntries::Entry{"org.example.Meet", "Meet"}));
    ASSERT_TRUE(entries.forExecutable("meet"));
    EXPECT_FALSE(entries.forExecutable("gone")) << "a readable Hidden entry still hides the one below";
}

} // namespace
} // namespace tolvek::engine
