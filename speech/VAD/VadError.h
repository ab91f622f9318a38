#pragma once

#include <stdexcept>
#include <string>

namespace kelvane {

// The voice-activity detector's error; what() is its description.
class VadError : public std::runtime_error {
public:
    enum class Kind { modelProcessingFailed, notInitialized, modelLoadingFailed };

    static VadError modelProcessingFailed(const std::string& message) {
        return {Kind::modelProcessingFailed, "Model processing failed: " + message, message};
    }
    static VadError notInitialized() { return {Kind::notInitialized, "VAD system not initialized"}; }
    static VadError modelLoadingFailed() { return {Kind::modelLoadingFailed, "Failed to load VAD model"}; }

    Kind kind() const { return kind_; }
    // The text of `modelProcessingFailed`; empty for the other cases.
    const std::string& message() const { return message_; }

private:
    VadError(Kind kind, const std::string& description, std::string message = {})
        : std::runtime_error(description), kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

} // namespace kelvane
