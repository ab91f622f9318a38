#pragma once

#include <cstddef>
#include <string_view>

namespace tolvek::io {

// Writes all `size` bytes, resuming after short writes and interrupted calls. False when a
// write fails, with errno telling why (EIO when the descriptor took nothing).
bool writeAll(int fd, const void* data, std::size_t size);

// One piece of text to the standard error stream, whole; a failure is ignored, since there
// is nowhere left to report it.
void writeToStandardError(std::string_view text);

} // namespace tolvek::io
