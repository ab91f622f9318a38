#include "platform/io/FileInput.h"

#include "platform/io/RegularFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvek::io {

namespace {

std::error_code lastError() { return {errno ? errno : EIO, std::generic_category()}; }

} // namespace

std::optional<std::string> readToEnd(int fd) {
    std::string bytes;
    struct stat info {};
    // The size is a hint for one allocation; files that grow or report no size are read on.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[64 * 1024];
    for (;;) {
        errno = 0;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

std::optional<std::string> readWholeFile(const std::filesystem::path& file, FileReadFailure* failure) {
    const auto failed = [&](FileReadFailure::Stage stage) -> std::optional<std::string> {
        if (failure) *failure = {stage, lastError()};
        return std::nullopt;
    };
    int fd;
    do {
        errno = 0;
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return failed(FileReadFailure::Stage::open);
    FileDescriptor closer(fd);
    std::optional<std::string> bytes = readToEnd(fd);
    if (!bytes) return failed(FileReadFailure::Stage::read);
    return bytes;
}

std::string readWholeFileOrThrow(const std::filesystem::path& file, const std::string& openMessage, const std::string& readMessage) {
    FileReadFailure failure;
    std::optional<std::string> bytes = readWholeFile(file, &failure);
    if (!bytes) {
        throw std::filesystem::filesystem_error(failure.stage == FileReadFailure::Stage::open ? openMessage : readMessage, file,
                                                failure.reason);
    }
    return std::move(*bytes);
}

std::string readWholeFileOrThrow(const std::filesystem::path& file, const std::string& message) {
    return readWholeFileOrThrow(file, message, message);
}

std::string readWholeFileOrThrow(const std::filesystem::path& file) {
    return readWholeFileOrThrow(file, "cannot open file", "cannot read file");
}

std::string readFileOfCheckedSize(const std::filesystem::path& file, const std::function<void(std::uint64_t)>& checkSize) {
    const auto fail = [&](const char* message, std::error_code reason) {
        throw std::filesystem::filesystem_error(message, file, reason);
    };
    std::string reason;
    const int fd = openRegularFile(file.string(), reason);
    if (fd < 0) fail(errno == EINVAL || errno == EISDIR ? "not a regular file" : "cannot open file", lastError());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) fail("cannot read file", lastError());
    const auto size = static_cast<std::uint64_t>(info.st_size);
    checkSize(size);

    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        errno = 0;
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot read file", lastError());
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

} // namespace tolvek::io
