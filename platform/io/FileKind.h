#pragma once

#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace tolvek::io {

// The kind of file-system entry `mode` describes, in words for messages: "a regular file",
// "a folder", "a named pipe", "a device", "a socket", "a symbolic link".
std::string fileKind(mode_t mode);

// Why stat(2) of `path` failed with `error`, in words: the system's text, except for a
// symbolic link whose target is missing, which says so ("a symbolic link to /a/b, which does
// not exist") instead of "No such file or directory".
std::string statFailure(const std::filesystem::path& path, int error);

// Nothing at all stands at `path`: no file, no folder and no link (a link whose target is
// missing is something).
bool nothingAt(const std::filesystem::path& path);

} // namespace tolvek::io
