#pragma once

#include <stdexcept>
#include <string>

namespace kelvane {

// A failure of AudioSourceFactory; what() is "Processing failed: " + the message.
class AudioSourceError : public std::runtime_error {
public:
    static AudioSourceError processingFailed(const std::string& message) { return AudioSourceError(message); }

    const std::string& message() const { return message_; }

private:
    explicit AudioSourceError(const std::string& message) : std::runtime_error("Processing failed: " + message), message_(message) {}
    std::string message_;
};

} // namespace kelvane
