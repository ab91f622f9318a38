#pragma once

#include <filesystem>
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

} // namespace tolvek::io
