#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>

namespace tolvek::testing {

// Runs `call` on a thread of its own and returns what it returns. When it has not returned
// within two minutes, it is taken to be waiting for a writer of the FIFO `fifo`: a failure is
// recorded, and opening the FIFO for writing lets it go.
template <class F>
auto withoutWaitingOnFifo(const std::filesystem::path& fifo, F&& call) {
    auto running = std::async(std::launch::async, std::forward<F>(call));
    if (running.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << "waited for a writer of the FIFO " << fifo;
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    return running.get();
}

// What a damaged download or a hostile user can leave under a file's name, and the words a
// refusal of it names.
struct HostileFile {
    enum class Kind { namedPipe, linkToDevice, folder, tooLarge };
    Kind kind;
    const char* name;
    const char* cause;
};

inline constexpr HostileFile kHostileFiles[] = {
    {HostileFile::Kind::namedPipe, "a named pipe", "a named pipe, not a file"},
    {HostileFile::Kind::linkToDevice, "a link to /dev/zero", "a device, not a file"},
    {HostileFile::Kind::folder, "a folder", "folder"},
    {HostileFile::Kind::tooLarge, "a file larger than its kind may be", "more than the"},
};

// Puts `hostile` at `file` (which must not exist): a file of `limit` + 1 bytes for tooLarge,
// sparse, so it costs no disk.
inline void plantHostileFile(const std::filesystem::path& file, const HostileFile& hostile, std::uint64_t limit) {
    switch (hostile.kind) {
    case HostileFile::Kind::namedPipe: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file; break;
    case HostileFile::Kind::linkToDevice: std::filesystem::create_symlink("/dev/zero", file); break;
    case HostileFile::Kind::folder: std::filesystem::create_directory(file); break;
    case HostileFile::Kind::tooLarge: {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << file;
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(limit + 1)), 0) << file;
        ::close(fd);
        break;
    }
    }
}

// Runs `call` on a file where `hostile` stands, never waiting on a named pipe.
template <class F>
auto withHostileFile(const std::filesystem::path& file, const HostileFile& hostile, F&& call) {
    if (hostile.kind == HostileFile::Kind::namedPipe) return withoutWaitingOnFifo(file, std::forward<F>(call));
    return call();
}

} // namespace tolvek::testing
