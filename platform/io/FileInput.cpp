/*
 * Reads whole regular files into memory and reports failures as a stage, an error code and words.
 * Both readWholeFile overloads and the readWholeFileOrThrow ones go through readLimited, which
 * opens the file, refuses it if its reported size is over the limit, and lets readUpTo read to the
 * end with a growing buffer. readFileOfCheckedSize shares the opening step but has its own loop,
 * because there the caller judges the size and the buffer never grows.
 */
#include "platform/io/FileInput.h"

#include "platform/io/RegularFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvek::io {

namespace {

// Falls back to EIO because an error_code holding 0 would read as success.
std::error_code lastError() { return {errno ? errno : EIO, std::generic_category()}; }

FileReadFailure failureOf(FileReadFailure::Stage stage, int error, std::string description) {
    return {stage, {error, std::generic_category()}, std::move(description)};
}

// Opens `file` as a regular file; the descriptor, or nothing with `failure` filled in.
FileDescriptor openForReading(const std::filesystem::path& file, const RegularFileOptions& options, struct stat& info,
                              FileReadFailure& failure) {
    std::string reason;
    // Cleared so that a refusal that sets no errno is reported as EIO, not as a leftover of an
    // earlier call.
    errno = 0;
    FileDescriptor fd(openRegularFile(file.string(), reason, options, &info));
    if (!fd) failure = failureOf(FileReadFailure::Stage::open, errno ? errno : EIO, std::move(reason));
    return fd;
}

// Reads `fd` to its end into `bytes`, failing once it holds more than `limit` bytes. `sizeHint`
// (the size the file reports) sizes the first allocation only.
bool readUpTo(int fd, std::uint64_t limit, std::uint64_t sizeHint, std::string& bytes, FileReadFailure& failure) {
    constexpr std::size_t kStep = 64 * 1024;
    // Kept one below the largest size_t so that adding the extra byte cannot wrap to 0 when the
    // limit is the largest value.
    const std::uint64_t most = std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max() - 1);
    // One byte past the limit tells a file that ends there from one that goes on.
    std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(sizeHint, kStep), most) + 1);
    bytes.resize(room);
    std::size_t done = 0;
    for (;;) {
        if (done == room) {
            // A full buffer beyond the limit already proves the file too large; otherwise it
            // doubles, up to one byte past the limit.
            if (done > most) break;
            room = static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{room} * 2, most + 1));
            bytes.resize(room);
        }
        errno = 0;
        const ssize_t n = ::read(fd, bytes.data() + done, room - done);
        // A signal interrupted the call before any byte was read, so the same read is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno ? errno : EIO;
            failure = failureOf(FileReadFailure::Stage::read, error, std::strerror(error));
            return false;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done > most) {
        failure = failureOf(FileReadFailure::Stage::size, EFBIG, "more than the " + std::to_string(limit) + " bytes it may hold");
        return false;
    }
    // Cuts off the zero bytes that resize added beyond what was read.
    bytes.resize(done);
    return true;
}

// `message`, followed by the failure's own words when the system's text for its reason, which
// filesystem_error adds, would not say them ("a named pipe, not a file").
[[noreturn]] void throwFailure(const std::filesystem::path& file, std::string message, const FileReadFailure& failure) {
    // A file over its limit gives "cannot read file: 3000000 bytes, more than the 1048576 it may
    // hold".
    if (failure.description != failure.reason.message()) message += ": " + failure.description;
    throw std::filesystem::filesystem_error(message, file, failure.reason);
}

std::optional<std::string> readLimited(const std::filesystem::path& file, std::uint64_t limit, FileReadFailure* failure,
                                       const RegularFileOptions& options = {}) {
    FileReadFailure failed;
    struct stat info {};
    const FileDescriptor fd = openForReading(file, options, info, failed);
    std::string bytes;
    if (fd) {
        // A negative size would otherwise convert to a huge unsigned one.
        const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
        if (size > limit) {
            failed = failureOf(FileReadFailure::Stage::size, EFBIG,
                               std::to_string(size) + " bytes, more than the " + std::to_string(limit) + " it may hold");
        } else if (readUpTo(fd.get(), limit, size, bytes, failed)) {
            return bytes;
        }
    }
    // Success has returned by now, so the caller's failure object is written only when nothing is
    // returned.
    if (failure) *failure = std::move(failed);
    return std::nullopt;
}

} // namespace

std::optional<std::string> readWholeFile(const std::filesystem::path& file, std::uint64_t limit, FileReadFailure* failure,
                                         const RegularFileOptions& options) {
    return readLimited(file, limit, failure, options);
}

std::optional<std::string> readWholeFile(const std::filesystem::path& file, FileReadFailure* failure) {
    return readLimited(file, std::numeric_limits<std::uint64_t>::max(), failure);
}

std::string readWholeFileOrThrow(const std::filesystem::path& file, std::uint64_t limit, const std::string& openMessage,
                                 const std::string& readMessage) {
    FileReadFailure failure;
    std::optional<std::string> bytes = readLimited(file, limit, &failure);
    // Size and read failures share readMessage; only the open stage takes openMessage.
    if (!bytes) throwFailure(file, failure.stage == FileReadFailure::Stage::open ? openMessage : readMessage, failure);
    // The move is needed: returning *bytes alone would copy the whole content.
    return std::move(*bytes);
}

std::string readWholeFileOrThrow(const std::filesystem::path& file, std::uint64_t limit, const std::string& message) {
    return readWholeFileOrThrow(file, limit, message, message);
}

std::string readWholeFileOrThrow(const std::filesystem::path& file, std::uint64_t limit) {
    return readWholeFileOrThrow(file, limit, "cannot open file", "cannot read file");
}

std::string readFileOfCheckedSize(const std::filesystem::path& file, const std::function<void(std::uint64_t)>& checkSize) {
    FileReadFailure failure;
    struct stat info {};
    const FileDescriptor fd = openForReading(file, {}, info, failure);
    if (!fd) {
        const bool notRegular = failure.reason == std::errc::invalid_argument || failure.reason == std::errc::is_a_directory;
        throwFailure(file, notRegular ? "not a regular file" : "cannot open file", failure);
    }
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    // Comes before the allocation too, so a refused size costs no memory.
    checkSize(size);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    // Asks for no more than the accepted size, so bytes appended meanwhile are left out, and a
    // file reporting size 0 gives an empty string without a read.
    while (done < bytes.size()) {
        errno = 0;
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::filesystem::filesystem_error("cannot read file", file, lastError());
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    // A file that shrank ends the loop early; this drops the unread zero bytes.
    bytes.resize(done);
    return bytes;
}

} // namespace tolvek::io
