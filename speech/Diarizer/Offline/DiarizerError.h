/*
 * Gives the offline diarizer one exception type that carries a machine-readable kind beside its
 * text. The constructor is private, so new errors come from the static factories, which pair each
 * Kind with its description. That description goes to std::runtime_error and returns through
 * what(), while callers branch on kind().
 */
#pragma once

#include <stdexcept>
#include <string>

namespace kelvane {

// The offline diarizer's error; what() is its description.
class DiarizerError : public std::runtime_error {
public:
    enum class Kind {
        processingFailed,
        notInitialized,
        modelDownloadFailed,
        modelCompilationFailed,
        embeddingExtractionFailed,
        invalidAudioData,
        memoryAllocationFailed,
        invalidArrayBounds,
    };

    // Keeps the caller's text twice: processingFailed("x") has "Processing failed: x" as what()
    // and the bare "x" as message().
    static DiarizerError processingFailed(const std::string& message) {
        return {Kind::processingFailed, "Processing failed: " + message, message};
    }
    static DiarizerError notInitialized() {
        return {Kind::notInitialized, "Diarization system not initialized. Call initialize() first."};
    }
    static DiarizerError modelDownloadFailed() { return {Kind::modelDownloadFailed, "Failed to download required models."}; }
    static DiarizerError modelCompilationFailed() { return {Kind::modelCompilationFailed, "Failed to compile CoreML models."}; }
    static DiarizerError embeddingExtractionFailed() {
        return {Kind::embeddingExtractionFailed, "Failed to extract speaker embedding from audio."};
    }
    static DiarizerError invalidAudioData() { return {Kind::invalidAudioData, "Invalid audio data provided."}; }
    static DiarizerError memoryAllocationFailed() { return {Kind::memoryAllocationFailed, "Failed to allocate ANE-aligned memory."}; }
    static DiarizerError invalidArrayBounds() { return {Kind::invalidArrayBounds, "Array bounds exceeded for zero-copy view."}; }

    Kind kind() const { return kind_; }
    // The message of `processingFailed`; empty for the other cases.
    const std::string& message() const { return message_; }

private:
    // Must stay non-explicit: the factories return braced lists, and an explicit constructor would
    // not accept those.
    DiarizerError(Kind kind, const std::string& description, std::string message = {})
        : std::runtime_error(description), kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

} // namespace kelvane
