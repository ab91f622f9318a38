#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tolvek::testing {

// The whole of a file, byte for byte; empty when it cannot be read, so a test fails on what it
// expected the file to hold.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace tolvek::testing
