#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace tolvek::io {

// Why a whole-file read gave nothing: the file could not be opened, or reading it failed
// part way (a folder fails here, with EISDIR).
struct FileReadFailure {
    enum class Stage { open, read };
    Stage stage = Stage::open;
    std::error_code reason;
};

// Every byte from an open descriptor's position to its end, through interrupted and short
// reads; nothing when a read fails (errno says why). The descriptor stays open.
std::optional<std::string> readToEnd(int fd);

// Every byte of the file, read to its end through interrupted and short reads. Nothing
// when the file cannot be opened or read; `failure`, when given, then says where and why.
std::optional<std::string> readWholeFile(const std::filesystem::path& file, FileReadFailure* failure = nullptr);

// The same, throwing std::filesystem::filesystem_error(message, file, reason) on failure:
// `openMessage` when the file cannot be opened, `readMessage` when reading it fails.
std::string readWholeFileOrThrow(const std::filesystem::path& file, const std::string& openMessage, const std::string& readMessage);
// One message for both failures.
std::string readWholeFileOrThrow(const std::filesystem::path& file, const std::string& message);
// "cannot open file" or "cannot read file".
std::string readWholeFileOrThrow(const std::filesystem::path& file);

// The bytes of a file whose size `checkSize` accepts (it throws to refuse), asked before a
// byte is read: a file of the wrong size costs no read, however large it is. At most that
// many bytes are read (fewer when it shrinks meanwhile). The file is opened without waiting
// for a writer; anything but a regular file (a FIFO, a device, a folder) throws
// std::filesystem::filesystem_error("not a regular file"), and open and read failures throw
// "cannot open file" and "cannot read file", all with the path and the reason.
std::string readFileOfCheckedSize(const std::filesystem::path& file, const std::function<void(std::uint64_t)>& checkSize);

} // namespace tolvek::io
