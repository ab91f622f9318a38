#include "speech/Shared/AtomicFile.h"

#include "tests/support/SmallDisk.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// How many entries the folder holds, so that a temporary left behind shows.
std::size_t entriesIn(const fs::path& folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
    return count;
}

} // namespace

// Every name the folder can hold takes the file, the longest included (its temporary's name
// is cut to fit); an existing file, or a link, is replaced, the link's target untouched.
TEST(AtomicFile, WritesEveryNameTheFolderHolds) {
    tolvek::testing::TempDir dir;
    const fs::path folder = dir.path();
    std::ofstream(folder / "target.wav") << "target";
    fs::create_symlink("target.wav", folder / "link.wav");
    fs::create_symlink("nowhere", folder / "dangling.wav");
    std::ofstream(folder / "old.wav") << "an older and longer file";
    const std::string names[] = {"a.wav",    std::string(255, 'n'), std::string(250, 'm') + ".wav", "old.wav",
                                 "link.wav", "dangling.wav"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string bytes = "RIFF" + name;
        ASSERT_NO_THROW(kelvane::writeFileAtomically(bytes, folder / name, 0600));
        EXPECT_FALSE(fs::is_symlink(folder / name));
        EXPECT_EQ(contentOf(folder / name), bytes);
        EXPECT_EQ(fs::status(folder / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_EQ(contentOf(folder / "target.wav"), "target");
    EXPECT_EQ(entriesIn(folder), std::size(names) + 1);
}

// A write that fails, for want of room or because a folder stands at the path, throws, keeps
// what was there and leaves no temporary behind.
TEST(AtomicFile, AFailedWriteKeepsTheOldFileAndLeavesNothing) {
    using tolvek::testing::SmallDisk;
    for (auto kind : SmallDisk::everyKind()) {
        SmallDisk disk(kind);
        SCOPED_TRACE(disk.kindName());
        const fs::path path = disk.file("out.wav");
        kelvane::writeFileAtomically("the earlier file", path, 0600);
        disk.fill({path.string()});
        const std::size_t before = entriesIn(disk.path());
        EXPECT_THROW(kelvane::writeFileAtomically(std::string(1 << 20, 'x'), path, 0600), fs::filesystem_error);
        EXPECT_EQ(entriesIn(disk.path()), before);
        disk.free();
        EXPECT_EQ(contentOf(path), "the earlier file");
        fs::remove(path);
    }
    tolvek::testing::TempDir dir;
    fs::create_directory(fs::path(dir.path()) / "folder.wav");
    EXPECT_THROW(kelvane::writeFileAtomically("bytes", fs::path(dir.path()) / "folder.wav", 0600), fs::filesystem_error);
    EXPECT_EQ(entriesIn(dir.path()), 1u);
}
