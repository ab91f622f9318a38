#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace kelvane {

// The error of the synthesizers' shared helpers (the lexicon cache among them); what() is
// its description. Every case carries one text.
class TTSError : public std::runtime_error {
public:
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    static TTSError downloadFailed(const std::string& message) {
        return {Kind::downloadFailed, "Download failed: " + message, message};
    }
    static TTSError corruptedModel(const std::string& name) { return {Kind::corruptedModel, "Model " + name + " is corrupted", name}; }
    static TTSError modelNotFound(const std::string& name) { return {Kind::modelNotFound, "Model " + name + " not found", name}; }
    static TTSError processingFailed(const std::string& message) {
        return {Kind::processingFailed, "Processing failed: " + message, message};
    }

    Kind kind() const { return kind_; }
    // The case's text: the message or the model name.
    const std::string& payload() const { return payload_; }
    std::string errorDescription() const { return what(); }

private:
    TTSError(Kind kind, const std::string& description, std::string payload)
        : std::runtime_error(description), kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    std::string payload_;
};

} // namespace kelvane
