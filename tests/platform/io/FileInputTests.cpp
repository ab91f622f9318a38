#include "platform/io/FileInput.h"

#include "tests/support/HostileFiles.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include <sys/stat.h>

using tolvek::io::FileReadFailure;
using tolvek::io::readFileOfCheckedSize;
using tolvek::io::readWholeFile;
using tolvek::io::readWholeFileOrThrow;

namespace {

void write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

} // namespace

TEST(FileInput, ReadsEveryByteOfTheFile) {
    const tolvek::testing::TempDir folder;
    // Larger than one read, with NUL and high bytes kept as they are.
    std::string large(200'000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 % 256);
    const std::pair<std::string, std::string> cases[] = {
        {"empty", ""},
        {"text", "one line\nsecond\r\n"},
        {"binary", std::string("\0\xFF\x01", 3)},
        {"large", large},
    };
    for (const auto& [name, bytes] : cases) {
        write(folder.file(name), bytes);
        for (const std::uint64_t limit : {std::uint64_t{bytes.size()}, std::uint64_t{1} << 30}) {
            const std::optional<std::string> read = readWholeFile(folder.file(name), limit);
            ASSERT_TRUE(read) << name;
            EXPECT_EQ(*read, bytes) << name;
            EXPECT_EQ(readWholeFileOrThrow(folder.file(name), limit), bytes) << name;
        }
        EXPECT_EQ(readWholeFile(folder.file(name)), bytes) << name << " without a limit";
        // A link is followed unless asked otherwise.
        std::filesystem::create_symlink(folder.file(name), folder.file(name + ".link"));
        EXPECT_EQ(readWholeFile(folder.file(name + ".link"), bytes.size()), bytes) << name;
        EXPECT_FALSE(readWholeFile(folder.file(name + ".link"), bytes.size(), nullptr, {.followLinks = false})) << name;
    }
}

// Only a regular file within its limit is read; anything else fails at once, naming what
// stands there or how large it is: never a wait for a writer, never a device read until
// memory runs out.
TEST(FileInput, SaysWhereAndWhyAReadFailed) {
    const tolvek::testing::TempDir folder;
    ASSERT_EQ(::mkfifo(folder.file("fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", folder.file("zeros"));
    write(folder.file("eleven"), "eleven byte");
    struct Case {
        std::string path;
        std::uint64_t limit;
        FileReadFailure::Stage stage;
        std::errc reason;
        std::string description;
        std::string thrown; // the message chosen for the stage
    };
    const Case cases[] = {
        {folder.file("missing"), 100, FileReadFailure::Stage::open, std::errc::no_such_file_or_directory, "No such file or directory",
         "opening"},
        {folder.path(), 100, FileReadFailure::Stage::open, std::errc::is_a_directory, "a folder, not a file",
         "opening: a folder, not a file"},
        {folder.file("fifo"), 100, FileReadFailure::Stage::open, std::errc::invalid_argument, "a named pipe, not a file",
         "opening: a named pipe, not a file"},
        {folder.file("zeros"), 100, FileReadFailure::Stage::open, std::errc::invalid_argument, "a device, not a file",
         "opening: a device, not a file"},
        {folder.file("eleven"), 10, FileReadFailure::Stage::size, std::errc::file_too_large, "11 bytes, more than the 10 it may hold",
         "reading: 11 bytes, more than the 10 it may hold"},
        // A file that reports no size is read until it passes the limit.
        {"/proc/self/status", 10, FileReadFailure::Stage::size, std::errc::file_too_large, "more than the 10 bytes it may hold",
         "reading: more than the 10 bytes it may hold"},
    };
    for (const Case& c : cases) {
        const auto call = [&] {
            FileReadFailure failure;
            EXPECT_FALSE(readWholeFile(c.path, c.limit, &failure)) << c.path;
            EXPECT_EQ(failure.stage, c.stage) << c.path;
            EXPECT_EQ(failure.reason, c.reason) << c.path;
            EXPECT_EQ(failure.description, c.description) << c.path;
            EXPECT_FALSE(readWholeFile(c.path, c.limit)) << c.path; // no failure record asked for
            try {
                readWholeFileOrThrow(c.path, c.limit, "opening", "reading");
                ADD_FAILURE() << c.path << " was read";
            } catch (const std::filesystem::filesystem_error& error) {
                EXPECT_NE(std::string(error.what()).find(c.thrown), std::string::npos) << error.what();
                EXPECT_EQ(error.path1(), c.path);
                EXPECT_EQ(error.code(), c.reason);
            }
        };
        tolvek::testing::withoutWaitingOnFifo(c.path, call);
    }
    // Within its limit, a file that reports no size is read whole.
    const auto status = readWholeFile("/proc/self/status", 1 << 20);
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("VmRSS"), std::string::npos);
}

TEST(FileInput, DefaultMessagesNameTheFailedStep) {
    const tolvek::testing::TempDir folder;
    write(folder.file("eleven"), "eleven byte");
    const std::pair<std::string, std::string> cases[] = {
        {folder.file("missing"), "cannot open file"},
        {folder.path(), "cannot open file"},
        {folder.file("eleven"), "cannot read file"},
    };
    for (const auto& [path, message] : cases) {
        try {
            readWholeFileOrThrow(path, 10);
            ADD_FAILURE() << path << " was read";
        } catch (const std::filesystem::filesystem_error& error) {
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
        }
        try {
            readWholeFileOrThrow(path, 10, "cannot read the vocabulary");
            ADD_FAILURE() << path << " was read";
        } catch (const std::filesystem::filesystem_error& error) {
            EXPECT_NE(std::string(error.what()).find("cannot read the vocabulary"), std::string::npos) << error.what();
        }
    }
}

TEST(FileInput, ASizedReadAsksForTheSizeFirstAndReadsNoMore) {
    const tolvek::testing::TempDir folder;
    write(folder.file("six"), "abcdef");
    std::vector<std::uint64_t> asked;
    EXPECT_EQ(readFileOfCheckedSize(folder.file("six"), [&](std::uint64_t size) { asked.push_back(size); }), "abcdef");
    EXPECT_EQ(asked, std::vector<std::uint64_t>{6});
    // A refusal is the checker's own exception.
    EXPECT_THROW(readFileOfCheckedSize(folder.file("six"), [](std::uint64_t) { throw std::length_error("refused"); }),
                 std::length_error);

    // What cannot be sized is refused before anything is asked: a FIFO without waiting for a
    // writer, a folder, and a file that is not there.
    ASSERT_EQ(::mkfifo(folder.file("fifo").c_str(), 0600), 0);
    const std::pair<std::string, std::string> refused[] = {
        {folder.file("fifo"), "not a regular file"},
        {folder.path(), "not a regular file"},
        {folder.file("missing"), "cannot open file"},
    };
    for (const auto& [path, message] : refused) {
        try {
            readFileOfCheckedSize(path, [&](std::uint64_t) { ADD_FAILURE() << path << " was sized"; });
            ADD_FAILURE() << path << " was read";
        } catch (const std::filesystem::filesystem_error& error) {
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
            EXPECT_EQ(error.path1(), path);
        }
    }
}
