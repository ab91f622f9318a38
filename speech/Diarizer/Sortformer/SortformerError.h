/*
 * Gives the Sortformer code one exception type that a handler can branch on through kind() while
 * logs print what(). The static factories pair a kind with its fixed text, and the private
 * constructor keeps other code from mixing them.
 */
#pragma once

#include <stdexcept>
#include <string>

namespace kelvane {

// What the Sortformer diarizers throw; what() is the case's description with its message.
class SortformerError : public std::runtime_error {
public:
    // A new case needs a factory below as well, because code outside the class cannot reach the
    // constructor.
    enum class Kind {
        modelLoadFailed,
        preprocessorFailed,
        inferenceFailed,
        invalidState,
        configurationError,
        insufficientChunkLength,
        insufficientPredsLength,
        notInitialized,
        invalidAudioData,
    };

    static SortformerError modelLoadFailed(const std::string& message) {
        return {Kind::modelLoadFailed, "Failed to load Sortformer model: " + message};
    }
    static SortformerError preprocessorFailed(const std::string& message) {
        return {Kind::preprocessorFailed, "Preprocessor failed: " + message};
    }
    // Callers pass the bare detail: "no output" becomes "Inference failed: no output", so a prefix
    // in the message would appear twice.
    static SortformerError inferenceFailed(const std::string& message) {
        return {Kind::inferenceFailed, "Inference failed: " + message};
    }
    static SortformerError invalidState(const std::string& message) { return {Kind::invalidState, "Invalid state: " + message}; }
    static SortformerError configurationError(const std::string& message) {
        return {Kind::configurationError, "Configuration error: " + message};
    }
    static SortformerError insufficientChunkLength(const std::string& message) {
        return {Kind::insufficientChunkLength, "Insufficient chunk length: " + message};
    }
    static SortformerError insufficientPredsLength(const std::string& message) {
        return {Kind::insufficientPredsLength, "Insufficient preds length: " + message};
    }
    static SortformerError notInitialized() {
        return {Kind::notInitialized, "Sortformer diarizer not initialized. Call initialize() first."};
    }
    static SortformerError invalidAudioData() { return {Kind::invalidAudioData, "Invalid audio data provided."}; }

    Kind kind() const { return kind_; }

private:
    // The base class keeps its own copy of the description, so the temporary strings built in the
    // factories may end with the call.
    SortformerError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
};

} // namespace kelvane
