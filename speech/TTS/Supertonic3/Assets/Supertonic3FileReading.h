#pragma once

#include <filesystem>
#include <string>

namespace kelvane::Supertonic3FileReading {

// The whole file. Throws std::runtime_error saying why it could not be opened or read (a
// folder cannot be read).
std::string readWholeFile(const std::filesystem::path& file);

} // namespace kelvane::Supertonic3FileReading
