#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include <sys/types.h>

namespace kelvane {

// Writes all `size` bytes to the descriptor, retrying interrupted writes. Throws
// std::filesystem::filesystem_error naming `path`.
void writeAllToDescriptor(int fd, const char* data, std::size_t size, const std::filesystem::path& path);

// Replaces `destination` with `data` as one step: a new file beside it (created exclusively
// with `mode`), synced, then renamed over it. On failure the old file is untouched and the
// temporary one removed. Throws std::filesystem::filesystem_error.
void writeFileAtomically(std::string_view data, const std::filesystem::path& destination, mode_t mode);

} // namespace kelvane
