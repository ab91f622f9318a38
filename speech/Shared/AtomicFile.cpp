/*
 * Writes files so that a reader of the destination finds either the old content or all of the new.
 * The bytes go to a temporary file in the same folder, are synced, and only then renamed over the
 * destination; a failure after the temporary file's creation removes it and throws.
 */
#include "speech/Shared/AtomicFile.h"

#include "platform/io/FileOutput.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <random>
#include <string>
#include <system_error>
#include <unistd.h>

namespace kelvane {

namespace fs = std::filesystem;

void writeAllToDescriptor(int fd, const char* data, std::size_t size, const fs::path& path) {
    if (!tolvek::io::writeAll(fd, data, size))
        throw fs::filesystem_error("cannot write", path, std::error_code(errno, std::generic_category()));
}

void writeFileAtomically(std::string_view data, const fs::path& destination, mode_t mode) {
    // The temporary name is the destination's with a suffix, cut so that it stays a name
    // the folder can hold whenever the destination's own is one.
    const std::string suffix = ".tmp-" + std::to_string(std::random_device()());
    std::string name = destination.filename().string();
    // With a NAME_MAX of 255 and a 15-byte suffix, a 250-byte name is cut to 240 bytes.
    if (name.size() + suffix.size() > NAME_MAX) name.resize(NAME_MAX - suffix.size());
    const fs::path temporary = destination.parent_path() / (name + suffix);
    // O_EXCL turns an existing file of that name into an error instead of writing into it.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) throw fs::filesystem_error("cannot create", temporary, std::error_code(errno, std::generic_category()));
    try {
        writeAllToDescriptor(fd, data.data(), data.size(), temporary);
        // Synced before the rename, so the destination's name is not moved onto data that has yet
        // to reach the disk.
        if (::fsync(fd) != 0) throw fs::filesystem_error("cannot sync", temporary, std::error_code(errno, std::generic_category()));
    } catch (...) {
        ::close(fd);
        std::error_code ignored;
        // The error_code overload does not throw, so the original error is the one rethrown.
        fs::remove(temporary, ignored);
        throw;
    }
    ::close(fd);
    std::error_code error;
    fs::rename(temporary, destination, error);
    if (error) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw fs::filesystem_error("cannot move into place", temporary, destination, error);
    }
}

} // namespace kelvane
