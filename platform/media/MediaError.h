#pragma once

#include <stdexcept>
#include <string>

namespace tolvek::media {

// A failure of an audio file or converter; what() names the file or operation and the cause.
class MediaError : public std::runtime_error {
public:
    explicit MediaError(const std::string& message) : std::runtime_error(message) {}
};

} // namespace tolvek::media
