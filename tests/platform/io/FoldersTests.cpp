/*
 * Runs createFolders and removeEmptyFolders against a real temporary folder. The list the first
 * returns is handed to the second, and the disk is then checked for what went and what stayed. The
 * other test puts obstacles in the way and compares the exception's whole text.
 */
#include "platform/io/Folders.h"

#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using tolvek::io::createFolders;
using tolvek::io::removeEmptyFolders;

// The folders made on the way are returned so that exactly those can be taken back, and only
// while nothing else has been put into them.
TEST(Folders, MakesTheMissingFoldersAndTakesBackOnlyThoseThatStayedEmpty) {
    const tolvek::testing::TempDir dir;
    const fs::path root = dir.path();
    fs::create_directory(root / "kept");
    const auto made = createFolders(root / "kept/a/b/c");
    // The vectors compare in order, so the list must run from the outermost folder inwards. "kept"
    // is absent because it existed before the call.
    EXPECT_EQ(made, (std::vector<fs::path>{root / "kept/a", root / "kept/a/b", root / "kept/a/b/c"}));
    EXPECT_EQ(createFolders(root / "kept/a/b/c"), std::vector<fs::path>{}); // there already
    // The note lies in "a", so "b" and "c" can still go, but "b" is empty only once "c" has been
    // removed.
    std::ofstream(root / "kept/a/note") << "someone else's";
    removeEmptyFolders(made);
    EXPECT_FALSE(fs::exists(root / "kept/a/b"));
    EXPECT_TRUE(fs::exists(root / "kept/a/note"));

    // Under this mask a plain mkdir with 0755 would give 0700, so the check below holds only if
    // the requested mode wins over the mask. The mask belongs to the whole process and is put back
    // straight after the call.
    const mode_t mask = ::umask(0077);
    createFolders(root / "open", 0755);
    ::umask(mask);
    struct stat info {};
    ASSERT_EQ(::stat((root / "open").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
}

// What stands in the way, at the name or on the way to it, is named.
TEST(Folders, NamesWhatStandsInTheWay) {
    const tolvek::testing::TempDir dir;
    const fs::path root = dir.path();
    std::ofstream(root / "file") << "x";
    fs::create_directory(root / "new");
    ASSERT_EQ(::mkfifo((root / "new/pipe").c_str(), 0600), 0);
    // "gone" is never made: a symbolic link can be created without its target, which leaves this
    // one dangling.
    fs::create_symlink(root / "gone", root / "link");
    struct Case {
        fs::path folder;
        std::string message;
    };
    const Case cases[] = {
        {root / "file", "cannot create " + (root / "file").string() + ": a regular file, not a folder"},
        {root / "file/a",
         "cannot create " + (root / "file/a").string() + ": " + (root / "file").string() + " is a regular file, not a folder"},
        {root / "new/pipe/a",
         "cannot create " + (root / "new/pipe/a").string() + ": " + (root / "new/pipe").string() + " is a named pipe, not a folder"},
        {root / "link",
         "cannot create " + (root / "link").string() + ": a symbolic link to " + (root / "gone").string() + ", which does not exist"},
    };
    for (const Case& c : cases) {
        try {
            createFolders(c.folder);
            // Reached only when the call returns without throwing.
            ADD_FAILURE() << c.folder;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // Refusing the dangling link must not create its target either.
    EXPECT_FALSE(fs::exists(root / "gone"));
}
