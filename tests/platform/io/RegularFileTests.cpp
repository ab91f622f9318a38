#include "platform/io/RegularFile.h"

#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

using tolvek::io::openRegularFile;

// Only a regular file is opened; what stands in its place is named, at once, without
// waiting for a writer on a pipe or for a device.
TEST(RegularFile, OpensOnlyRegularFilesAndNeverWaits) {
    const tolvek::testing::TempDir folder;
    std::ofstream(folder.file("audio.flac")) << "fLaC";
    std::filesystem::create_symlink(folder.file("audio.flac"), folder.file("link.flac"));
    ASSERT_EQ(::mkfifo(folder.file("pipe.flac").c_str(), 0600), 0);
    std::filesystem::create_directory(folder.file("folder.flac"));

    for (const char* name : {"audio.flac", "link.flac"}) {
        std::string reason;
        const int fd = openRegularFile(folder.file(name), reason);
        ASSERT_GE(fd, 0) << name << ": " << reason;
        char bytes[4];
        EXPECT_EQ(::read(fd, bytes, sizeof bytes), 4) << name;
        ::close(fd);
    }
    struct Case {
        std::string path;
        int error;
        std::string reason;
    };
    const Case cases[] = {
        {folder.file("pipe.flac"), EINVAL, "a named pipe, not a file"},
        {folder.file("folder.flac"), EISDIR, "a folder, not a file"},
        {"/dev/null", EINVAL, "a device, not a file"},
        {folder.file("missing.flac"), ENOENT, std::strerror(ENOENT)},
    };
    for (const Case& c : cases) {
        std::string reason;
        errno = 0;
        EXPECT_EQ(openRegularFile(c.path, reason), -1) << c.path;
        EXPECT_EQ(errno, c.error) << c.path;
        EXPECT_EQ(reason, c.reason) << c.path;
    }
}
