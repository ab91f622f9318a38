/*
 * Checks openRegularFile on real files, links, pipes, folders, devices and sockets. Each refusal
 * is checked three ways: the result is -1, errno holds the matching code, and the reason string
 * holds the words for it. The first test uses the default options, the second sets them against
 * stricter ones on the same files.
 */
#include "platform/io/RegularFile.h"

#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
    // Nothing ever opens this pipe for writing, so a blocking open for reading would hang the
    // test.
    ASSERT_EQ(::mkfifo(folder.file("pipe.flac").c_str(), 0600), 0);
    std::filesystem::create_directory(folder.file("folder.flac"));

    // With the default options a link is followed, so both names must yield the same four bytes.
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
        // Cleared so that a code left by an earlier call cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(openRegularFile(c.path, reason), -1) << c.path;
        EXPECT_EQ(errno, c.error) << c.path;
        EXPECT_EQ(reason, c.reason) << c.path;
    }
}

// Where a folder is our own, a link or another user's file in it is refused by name, and a
// socket is called a socket rather than "No such device or address".
TEST(RegularFile, RefusesLinksAndOtherUsersFilesWhenAskedAndNamesSockets) {
    const tolvek::testing::TempDir folder;
    std::ofstream(folder.file("weights.bin")) << "data";
    std::filesystem::create_symlink(folder.file("weights.bin"), folder.file("link.bin"));
    const std::string socketPath = folder.file("socket");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // strcpy checks no bounds and sun_path is a fixed array. The strict comparison leaves room for
    // the terminating zero, and a failed ASSERT leaves the test before the copy.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    // Binding is what creates the socket's file; the test needs only that name on disk, so it
    // never listens.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    const tolvek::io::RegularFileOptions own{.followLinks = false, .ownedByUser = true};
    std::string reason;
    struct stat info {};
    // The call also fills `info` for the opened file: the 4 bytes checked below are the length of
    // "data".
    tolvek::io::FileDescriptor opened(openRegularFile(folder.file("weights.bin"), reason, own, &info));
    ASSERT_TRUE(opened) << reason;
    EXPECT_EQ(info.st_size, 4);

    errno = 0;
    EXPECT_EQ(openRegularFile(folder.file("link.bin"), reason, own), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(reason, "a symbolic link, not a file");
    // The same link opens under the default options, so the refusal above comes from followLinks
    // being false.
    tolvek::io::FileDescriptor followed(openRegularFile(folder.file("link.bin"), reason));
    EXPECT_TRUE(followed) << reason;

    errno = 0;
    EXPECT_EQ(openRegularFile(socketPath, reason), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(reason, "a socket, not a file");
    ::close(listener);

    // For any other user this part is skipped and the test still passes, so the ownership rule is
    // exercised only when run as root.
    if (::geteuid() == 0) { // only the superuser can give a file away
        ASSERT_EQ(::chown(folder.file("weights.bin").c_str(), 65534, 65534), 0);
        errno = 0;
        EXPECT_EQ(openRegularFile(folder.file("weights.bin"), reason, own), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_EQ(reason, "a file of another user");
        // Without ownedByUser the same file opens, which ties the refusal to that option and not
        // to the file's permissions.
        tolvek::io::FileDescriptor anyOwner(openRegularFile(folder.file("weights.bin"), reason));
        EXPECT_TRUE(anyOwner) << reason;
    }
}
