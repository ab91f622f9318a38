#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kelvane::Supertonic3FileReading {

// The whole file, a regular file of at most `limit` bytes (ModelFileLimits). Throws
// std::runtime_error saying why it could not be opened or read (what stands there instead
// of a file, or its size).
std::string readWholeFile(const std::filesystem::path& file, std::uint64_t limit);

} // namespace kelvane::Supertonic3FileReading
