#include "speech/TTS/Supertonic3/Assets/Supertonic3FileReading.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelvane::Supertonic3FileReading {

std::string readWholeFile(const std::filesystem::path& file) {
    std::error_code error;
    if (std::filesystem::is_directory(file, error)) throw std::runtime_error("cannot read the file: it is a folder");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot open the file: ") + std::strerror(errno));
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read the file");
    return buffer.str();
}

} // namespace kelvane::Supertonic3FileReading
