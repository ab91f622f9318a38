#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace tolvek::media {

// A failure of an audio file or converter; what() names the file or operation and the cause.
class MediaError : public std::runtime_error {
public:
    explicit MediaError(const std::string& message) : std::runtime_error(message), cause_(message) {}
    // A failure of one file: `message` names it, `cause` says what went wrong without it.
    MediaError(const std::string& message, std::string cause) : std::runtime_error(message), cause_(std::move(cause)) {}

    // What went wrong, for callers that name the file themselves ("not a FLAC file").
    const std::string& cause() const { return cause_; }

private:
    std::string cause_;
};

} // namespace tolvek::media
