// File and path operations as the pages call them: through the bridge, so the access
// rules decide first and the service acts on the checked path only.
#include "ServiceHarness.h"

#include "app/services/Services.h"
#include "app/services/paths/PosixPath.h"
#include "app/services/scopes/PersistedScopes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace tolvek::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class FileServiceTest : public ::testing::Test {
protected:
    testing::ServiceHarness harness;
    // Built from the harness's bases, so it must stay declared after the harness.
    std::string root = harness.bases().document + "/Tolvek";

    // Each harness has its own command set; one made inside a test needs this registration again.
    void SetUp() override { registerFileCommands(harness.commands); }

    // Calls a command that is expected to succeed. A refusal is recorded as a failure but does not
    // stop the test, and the answer's value is returned either way.
    json ok(const std::string& window, const std::string& command, const json& args) {
        testing::Answer answer = harness.call(window, command, args);
        EXPECT_TRUE(answer.ok) << command << " " << args << ": " << answer.text;
        return answer.value;
    }
};

TEST_F(FileServiceTest, InsideTheScopeFilesAreReadWrittenListedAndMoved) {
    std::string folder = root + "/2025/Standup";
    ok("main", "fs.mkdir", {{"path", folder}, {"recursive", true}});
    ok("main", "fs.writeTextFile", {{"path", folder + "/note.md"}, {"contents", "# Title\n"}});
    // Written from another window with `append`, so the text must land after the first write
    // instead of replacing it.
    ok("widget", "fs.writeTextFile", {{"path", folder + "/note.md"}, {"contents", "more\n"}, {"append", true}});
    EXPECT_EQ(ok("main", "fs.readTextFile", {{"path", folder + "/note.md"}}), "# Title\nmore\n");
    ok("main", "fs.writeTextFile", {{"path", folder + "/b.json"}, {"contents", "{}"}});
    ok("main", "fs.mkdir", {{"path", folder + "/a"}});
    // The listing comes back sorted by name: `a` was made last and `note.md` first.
    EXPECT_EQ(ok("main", "fs.readDir", {{"path", folder}}), json::parse(R"([
        {"name": "a", "isFile": false, "isDirectory": true, "isSymlink": false},
        {"name": "b.json", "isFile": true, "isDirectory": false, "isSymlink": false},
        {"name": "note.md", "isFile": true, "isDirectory": false, "isSymlink": false}])"));
    json info = ok("prompt", "fs.stat", {{"path", folder + "/note.md"}});
    // "# Title\n" is 8 bytes and the appended "more\n" is 5, which makes 13.
    EXPECT_EQ(info["size"], 13);
    EXPECT_EQ(info["isFile"], true);
    // The time is in milliseconds: 1.6e12 falls in 2020, while a present-day time in seconds,
    // about 1.7e9, would fail here.
    EXPECT_GT(info["mtime"].get<double>(), 1.6e12);
    // As an editor saves "Unicode" text: UTF-16 after its byte order mark.
    std::ofstream(folder + "/names.txt") << std::string("\xFF\xFEZ\0o\0\xEB\0\n\0", 10);
    // The ten bytes are the two-byte mark and four two-byte units. The explicit length is needed
    // because a plain C string would end at the first zero byte. The mark is dropped, and the unit
    // 0x00EB comes back as the two UTF-8 bytes C3 AB.
    EXPECT_EQ(ok("main", "fs.readTextFile", {{"path", folder + "/names.txt"}}), "Zo\xC3\xAB\n");
    ok("main", "fs.rename", {{"oldPath", folder}, {"newPath", root + "/2025/Standup 2"}});
    EXPECT_EQ(ok("main", "fs.exists", {{"path", root + "/2025/Standup 2/note.md"}}), true);
    EXPECT_EQ(ok("main", "fs.exists", {{"path", folder}}), false);

    testing::Answer missing = harness.call("main", "fs.readTextFile", {{"path", root + "/nothing.md"}});
    EXPECT_EQ(missing.text, "ENOENT: No such file or directory, open '" + root + "/nothing.md'");
    // Without `recursive`, making a folder that already exists is an error.
    EXPECT_EQ(harness.call("main", "fs.mkdir", {{"path", root + "/2025"}}).text, "EEXIST: File exists, mkdir '" + root + "/2025'");
    // The folder still holds "Standup 2", and without `recursive` a folder with contents is left
    // alone.
    EXPECT_EQ(harness.call("main", "fs.remove", {{"path", root + "/2025"}}).text,
              "ENOTEMPTY: Directory not empty, rm '" + root + "/2025'");
}

// A file copied from an older system, named in Latin-1, beside one whose name holds U+FFFD
// itself: the listing keeps them apart, and removing the one listed as U+FFFD leaves the other.
TEST_F(FileServiceTest, ANameNotInUtf8IsListedWithItsBytesAndNeverTakenForAnother) {
    const std::string folder = root + "/2025-03-04 - Standup";
    fs::create_directories(folder);
    // Three names: a lone Latin-1 byte, a valid U+FFFD, and two bytes that are never valid in
    // UTF-8.
    for (const char* name : {"caf\xE9.txt", "caf\xEF\xBF\xBD.txt", "\xFF\xFE"}) std::ofstream(folder + "/" + name) << name;
    json listed = ok("main", "fs.readDir", {{"path", folder}});
    std::vector<std::string> names;
    for (const json& entry : listed) names.push_back(entry["name"]);
    // Bytes that are not UTF-8 are listed as a backslash, `x` and two hex digits. The order
    // follows this listed text: the backslash (0x5C) sorts before `c`, so the name FF FE comes
    // first, though by its raw bytes it would come last.
    EXPECT_EQ(names, (std::vector<std::string>{"\\xFF\\xFE", "caf\\xE9.txt", "caf\xEF\xBF\xBD.txt"}));
    ok("main", "fs.remove", {{"path", folder + "/caf\xEF\xBF\xBD.txt"}});
    EXPECT_TRUE(fs::exists(folder + "/caf\xE9.txt"));
    // The escaped form is for display and is not turned back into the byte, so this asks for a
    // file with a real backslash in its name and finds none.
    EXPECT_EQ(harness.call("main", "fs.remove", {{"path", folder + "/caf\\xE9.txt"}}).text,
              "ENOENT: No such file or directory, rm '" + folder + "/caf\\xE9.txt'");
    EXPECT_TRUE(fs::exists(folder + "/caf\xE9.txt"));
}

// Notes, transcripts and meeting folders are as private as the audio beside them, whatever
// the session's umask lets through.
TEST_F(FileServiceTest, WhatThePagesWriteIsTheUsersAlone) {
    // With 022 a plain create would give folders 0755 and files 0644, so the modes below cannot
    // come from the umask. It belongs to the whole process and is therefore put back after the
    // writes.
    mode_t previous = ::umask(022);
    std::string folder = root + "/2025/2025-03-01 - Standup";
    ok("main", "fs.mkdir", {{"path", folder}, {"recursive", true}});
    ok("main", "fs.mkdir", {{"path", folder + "/sub"}});
    ok("main", "fs.writeTextFile", {{"path", folder + "/transcript.json"}, {"contents", "{}"}});
    // Appending to a file that does not exist yet creates it, and that file must be as private as
    // one written whole.
    ok("main", "fs.writeTextFile", {{"path", folder + "/debug.log"}, {"contents", "x\n"}, {"append", true}});
    ::umask(previous);
    // The mask keeps only the read, write and execute bits for owner, group and others.
    auto mode = [](const std::string& path) { return fs::status(path).permissions() & fs::perms::all; };
    const fs::perms folderMode = fs::perms::owner_all;
    const fs::perms fileMode = fs::perms::owner_read | fs::perms::owner_write;
    // The recursive call passes through this parent on its way down, so the parent is held to the
    // same mode as the last folder.
    EXPECT_EQ(mode(root + "/2025"), folderMode);
    EXPECT_EQ(mode(folder), folderMode);
    EXPECT_EQ(mode(folder + "/sub"), folderMode);
    EXPECT_EQ(mode(folder + "/transcript.json"), fileMode);
    EXPECT_EQ(mode(folder + "/debug.log"), fileMode);
}

TEST_F(FileServiceTest, OutsideTheScopeNothingIsTouched) {
    std::string secret = harness.bases().home + "/.ssh/id_ed25519";
    struct Case {
        const char* window;
        const char* command;
        json args;
    };
    // The cases reach outside by a direct path, by names inside the root, by `..` steps that climb
    // above the documents folder, by a rename whose source is outside, and from windows with
    // narrower access.
    const Case refused[] = {
        {"main", "fs.readTextFile", {{"path", secret}}},
        {"main", "fs.writeTextFile", {{"path", root + "/keyfile"}, {"contents", "gone"}}},
        {"main", "fs.writeTextFile", {{"path", root + "/escape/id_ed25519"}, {"contents", "gone"}}},
        {"main", "fs.remove", {{"path", root + "/../../.ssh"}, {"recursive", true}}},
        {"main", "fs.rename", {{"oldPath", secret}, {"newPath", root + "/stolen"}}},
        {"widget", "fs.writeTextFile", {{"path", harness.bases().home + "/Desktop/notes.txt"}, {"contents", "x"}}},
        {"popover", "fs.readTextFile", {{"path", root + "/Meeting A/note.md"}}},
    };
    for (const Case& item : refused) {
        testing::Answer answer = harness.call(item.window, item.command, item.args);
        EXPECT_FALSE(answer.ok) << item.command << " " << item.args;
        // There are two kinds of refusal: the path lies outside the window's scope, or the window
        // may not use the command at all. `rfind` with position 0 tests for a prefix.
        EXPECT_TRUE(answer.text.rfind("forbidden path: ", 0) == 0 || answer.text.rfind("command ", 0) == 0) << answer.text;
    }
    // Read straight from the disk, not through the bridge, so a refusal that still changed the
    // file would show up here.
    std::ifstream in(secret);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x\n");
    EXPECT_FALSE(fs::exists(harness.bases().home + "/Desktop/notes.txt"));
}

TEST_F(FileServiceTest, RemovingNeverFollowsALink) {
    // A folder inside the root that holds a link to a folder outside it.
    std::string outside = harness.bases().home + "/outside";
    // A stream creates no folders, so this relies on the harness having made `outside` already.
    std::ofstream(outside + "/keep.txt") << "keep";
    ok("main", "fs.mkdir", {{"path", root + "/Old/inner"}, {"recursive", true}});
    // One link to a folder sits a level down and one to a file at the top, so the recursive walk
    // meets both kinds.
    fs::create_directory_symlink(outside, root + "/Old/inner/link");
    fs::create_symlink(outside + "/keep.txt", root + "/Old/file-link");
    ok("main", "fs.remove", {{"path", root + "/Old"}, {"recursive", true}});
    // `symlink_status` looks at the entry itself. Plain `exists` follows links and would also
    // report a leftover link as gone if its target were missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/Old")));
    EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
    // The link itself, given directly, goes; its target stays.
    ok("main", "fs.remove", {{"path", root + "/escape"}});
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/escape")));
    EXPECT_TRUE(fs::exists(harness.bases().home + "/.ssh/id_ed25519"));
    // Without `recursive` an empty folder goes, a full one stays.
    ok("main", "fs.mkdir", {{"path", root + "/Empty"}});
    // Only the empty case is tried here; the ENOTEMPTY answer for a full folder is checked in the
    // first test.
    ok("main", "fs.remove", {{"path", root + "/Empty"}});
    EXPECT_FALSE(fs::exists(root + "/Empty"));
}

TEST_F(FileServiceTest, APickedFolderStaysGrantedAcrossLaunches) {
    std::string picked = harness.bases().home + "/Exports";
    fs::create_directories(picked);
    std::string file = harness.bases().appData + "/persisted-scope.json";
    EXPECT_EQ(harness.call("widget", "fs.writeTextFile", {{"path", picked + "/a.md"}, {"contents", "x"}}).text,
              "forbidden path: " + picked + "/a.md");
    // The grant takes effect in this checker at once and is also written to the file, which is
    // copied for the next launch further down.
    PersistedScopes(harness.checker(), file).grant(picked, true);
    // `deep` was never created, so opening the path as given would fail. The write works because
    // the service uses the checked path, with `deep/..` already taken out.
    EXPECT_TRUE(harness.call("main", "fs.writeTextFile", {{"path", picked + "/deep/../a.md"}, {"contents", "x"}}).ok);

    // The next launch: fresh access rules, the grant read back from the file.
    testing::ServiceHarness next;
    // `SetUp` registered the commands for the fixture's harness only.
    registerFileCommands(next.commands);
    std::string nextFile = next.bases().appData + "/persisted-scope.json";
    fs::create_directories(next.bases().appData);
    fs::copy_file(file, nextFile);
    EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    // Still refused before `load`, so the new harness shares no grants with the first and the
    // permission below must come from the file.
    EXPECT_FALSE(next.call("main", "fs.readTextFile", {{"path", picked + "/a.md"}}).ok);
    PersistedScopes(next.checker(), nextFile).load();
    // The picked folder lies under the first harness's home, so the next launch reads the very
    // file written above.
    EXPECT_EQ(next.call("main", "fs.readTextFile", {{"path", picked + "/a.md"}}).value, "x");
    // The open scope does not take dialog grants, and the upgrade window has no files.
    EXPECT_EQ(next.call("upgrade", "fs.writeTextFile", {{"path", picked + "/a.md"}, {"contents", "y"}}).text,
              "command fs.writeTextFile not allowed for window upgrade");
}

// A folder copied from an older system can carry a name in Latin-1, or be reached through a
// link that leads to one: the pages could not name it, so the pick is refused by its name,
// and the grants picked later are still remembered.
TEST_F(FileServiceTest, APickedPathNotInUtf8IsRefusedAndLaterGrantsStayRemembered) {
    const std::string home = harness.bases().home;
    fs::create_directories(home + "/caf\xE9");
    // The literal is split because a hex escape takes in every hex digit that follows, and the `e`
    // of "exports" would become part of it.
    fs::create_directories(home + "/Old/\xFF"
                                  "exports");
    fs::create_directory_symlink(home + "/Old/\xFF"
                                        "exports",
                                 home + "/Exports link");
    std::string file = harness.bases().appData + "/persisted-scope.json";
    // The same object takes the refused picks and the later good one, so a refusal must not spoil
    // what it saves afterwards.
    PersistedScopes scopes(harness.checker(), file);
    struct Case {
        std::string picked;
        std::string named;
    };
    // The link's own name is plain ASCII. The error names the folder it leads to, which shows that
    // the check runs on the resolved path.
    const Case refused[] = {{home + "/caf\xE9", home + "/caf\\xE9"}, {home + "/Exports link", home + "/Old/\\xFFexports"}};
    for (const Case& item : refused) {
        SCOPED_TRACE(item.named);
        try {
            scopes.grant(item.picked, true);
            // Reached only when `grant` did not throw; without it a pick that was wrongly accepted
            // would pass unnoticed.
            ADD_FAILURE() << "granted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()),
                      "\"" + item.named + "\" is not named in UTF-8, which Tolvek cannot keep; rename it or choose another");
        }
    }
    // The refused pick must leave no access behind in the running checker either.
    EXPECT_FALSE(harness.call("main", "fs.writeTextFile", {{"path", home + "/Exports link/a.md"}, {"contents", "x"}}).ok);

    std::string picked = home + "/Exports";
    fs::create_directories(picked);
    scopes.grant(picked, true);
    testing::ServiceHarness next;
    registerFileCommands(next.commands);
    std::string nextFile = next.bases().appData + "/persisted-scope.json";
    fs::create_directories(next.bases().appData);
    fs::copy_file(file, nextFile);
    PersistedScopes(next.checker(), nextFile).load();
    // Allowed only if the file saved after the two refusals still loads and holds the good grant.
    EXPECT_TRUE(next.call("main", "fs.writeTextFile", {{"path", picked + "/a.md"}, {"contents", "x"}}).ok);
}

TEST(PosixPath, BehavesAsThePagesExpect) {
    struct Case {
        const char* path;
        const char* normalized;
        const char* dirname;
        const char* basename;
        const char* extname;
    };
    const Case cases[] = {
        {"/a/b/../c/./d.md", "/a/c/d.md", "/a/b/../c/.", "d.md", "md"},
        {"", ".", ".", "", ""},
        {"/", "/", "/", "", ""},
        {"a/../..", "..", "a/..", "..", ""},
        {"/../x/", "/x/", "/..", "x", ""},
        {"notes/.hidden", "notes/.hidden", "notes", ".hidden", ""},
        {"a//b.tar.gz", "a/b.tar.gz", "a/", "b.tar.gz", "gz"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.path);
        // In "a/../.." the first `..` cancels `a` and the second has nothing left to cancel, so it
        // stays. In "/../x/" the root has no parent, so the `..` vanishes, and the trailing slash
        // is kept.
        EXPECT_EQ(PosixPath::normalize(item.path), item.normalized);
        // Cuts at the last slash without normalizing: "a//b.tar.gz" gives "a/", and the dots in
        // "/a/b/../c/." remain. A trailing slash is ignored first, so "/../x/" gives "/..".
        EXPECT_EQ(PosixPath::dirname(item.path), item.dirname);
        EXPECT_EQ(PosixPath::basename(item.path), item.basename);
        // The extension comes without its dot and starts after the last one: "b.tar.gz" gives
        // "gz". A leading dot marks a hidden name, not an extension, so ".hidden" gives nothing.
        EXPECT_EQ(PosixPath::extname(item.path), item.extname);
    }
    // The empty part is skipped and the result normalized, so `..` cancels "Documents". An
    // absolute first part keeps the result absolute.
    EXPECT_EQ(PosixPath::join({"/home/u", "", "Documents/", "../Tolvek"}), "/home/u/Tolvek");
    // With nothing but empty parts the result is the current folder, as when an empty path is
    // normalized.
    EXPECT_EQ(PosixPath::join({"", ""}), ".");
}

} // namespace
} // namespace tolvek::app
