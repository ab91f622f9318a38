#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace kelvane {

// The error of the whole PocketTTS family; what() is its description. Every case carries one
// text: the bare message or the model name, without the description's prefix.
class PocketTTSError : public std::runtime_error {
public:
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    static PocketTTSError downloadFailed(const std::string& message) {
        return {Kind::downloadFailed, "Download failed: " + message, message};
    }
    static PocketTTSError corruptedModel(const std::string& name) {
        return {Kind::corruptedModel, "Model " + name + " is corrupted", name};
    }
    static PocketTTSError modelNotFound(const std::string& name) {
        return {Kind::modelNotFound, "Model " + name + " not found", name};
    }
    static PocketTTSError processingFailed(const std::string& message) {
        return {Kind::processingFailed, "Processing failed: " + message, message};
    }

    Kind kind() const { return kind_; }
    const std::string& payload() const { return payload_; }
    std::string errorDescription() const { return what(); }

private:
    PocketTTSError(Kind kind, const std::string& description, std::string payload)
        : std::runtime_error(description), kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    std::string payload_;
};

} // namespace kelvane
