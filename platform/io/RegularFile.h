#pragma once

#include <string>

namespace tolvek::io {

// Opens an existing file for reading without ever blocking: the open does not wait for a
// writer on a named pipe or for a device, and anything but a regular file (symbolic links
// are followed) is refused before a byte is read. Returns the descriptor, in blocking mode
// and closed on exec, or -1 with `reason` saying why: the system's text for a failed open
// ("No such file or directory"), or what stands there instead ("a named pipe, not a file"),
// and errno the cause (EISDIR for a folder, EINVAL for anything else that is no file).
int openRegularFile(const std::string& path, std::string& reason);

} // namespace tolvek::io
