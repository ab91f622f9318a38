#pragma once

#include "platform/io/RegularFile.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace tolvek::io {

// Why a whole-file read gave nothing: the file could not be opened (anything but a regular
// file is refused here, before a byte is read: a folder with EISDIR, a named pipe, a device
// or a socket with EINVAL), it holds more than the read takes (EFBIG), or reading it failed
// part way.
struct FileReadFailure {
    enum class Stage { open, size, read };
    Stage stage = Stage::open;
    std::error_code reason;
    // The cause in words: the opener's ("a named pipe, not a file", "No such file or
    // directory"), the size refused ("3000000 bytes, more than the 1048576 it may hold"), or
    // the system's text for a failed read.
    std::string description;
};

// Every byte of a regular file that holds at most `limit` bytes, read to its end through
// interrupted and short reads. The file is opened with openRegularFile: never waiting for a
// writer on a named pipe, and anything but a regular file refused before a byte is read. A
// file whose size passes the limit is refused unread; reading stops as soon as more than
// `limit` bytes arrive (a file that grows meanwhile, or one that reports no size, as those
// of /proc do), so no file costs more memory than the limit of its kind. Nothing when the
// file cannot be opened, is too large or cannot be read; `failure`, when given, then says
// where and why. `options` asks more of the file (no link, this user's own).
std::optional<std::string> readWholeFile(const std::filesystem::path& file, std::uint64_t limit, FileReadFailure* failure = nullptr,
                                         const RegularFileOptions& options = {});
// The same without a size limit, for files a program is told to read (its input, the
// system's desktop entries): what a model folder or a cache holds is read with the limit of
// its kind.
std::optional<std::string> readWholeFile(const std::filesystem::path& file, FileReadFailure* failure = nullptr);

// readWholeFile, throwing std::filesystem::filesystem_error(message, file, reason) on
// failure: `openMessage` when the file cannot be opened (followed by what stands there
// instead when it is no regular file), `readMessage` when it is too large (followed by its
// size) or reading it fails.
std::string readWholeFileOrThrow(const std::filesystem::path& file, std::uint64_t limit, const std::string& openMessage,
                                 const std::string& readMessage);
// One message for every failure.
std::string readWholeFileOrThrow(const std::filesystem::path& file, std::uint64_t limit, const std::string& message);
// "cannot open file" or "cannot read file".
std::string readWholeFileOrThrow(const std::filesystem::path& file, std::uint64_t limit);

// The bytes of a file whose size `checkSize` accepts (it throws to refuse), asked before a
// byte is read: a file of the wrong size costs no read, however large it is. At most that
// many bytes are read (fewer when it shrinks meanwhile). The file is opened as readWholeFile
// opens it; anything but a regular file (a FIFO, a device, a folder) throws
// std::filesystem::filesystem_error("not a regular file"), and open and read failures throw
// "cannot open file" and "cannot read file", all with the path and the reason.
std::string readFileOfCheckedSize(const std::filesystem::path& file, const std::function<void(std::uint64_t)>& checkSize);

} // namespace tolvek::io
