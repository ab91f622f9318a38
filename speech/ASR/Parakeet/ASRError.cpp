/*
 * Creates each kind of ASRError through a factory that composes the whole description up front, so
 * what() only has to hand out a stored string. Factories that take an underlying exception add its
 * text to the description and keep the pointer as well.
 */
#include "speech/ASR/Parakeet/ASRError.h"

namespace kelvane {

ASRError ASRError::processingFailed(std::string message) {
    // Composed before the return statement because the message is moved from there; afterwards it
    // could no longer be read.
    std::string description = "ASR processing failed: " + message;
    return {Case::processingFailed, std::move(message), nullptr, std::move(description)};
}

ASRError ASRError::unsupportedPlatform(std::string message) {
    // The message is the whole description here, without a prefix, so it is copied first and then
    // moved.
    std::string description = message;
    return {Case::unsupportedPlatform, std::move(message), nullptr, std::move(description)};
}

ASRError ASRError::streamingConversionFailed(std::exception_ptr underlying) {
    std::string description = "Streaming audio conversion failed: " + localizedDescription(underlying);
    return {Case::streamingConversionFailed, {}, std::move(underlying), std::move(description)};
}

ASRError ASRError::fileAccessFailed(std::string path, std::exception_ptr underlying) {
    // Uses both path and exception before they are moved; the path then becomes message().
    std::string description = "Failed to access audio file at " + path + ": " + localizedDescription(underlying);
    return {Case::fileAccessFailed, std::move(path), std::move(underlying), std::move(description)};
}

ASRError ASRError::encoderInstantiationFailed(std::string message) {
    std::string description = "Encoder ANE program failed to instantiate: " + message;
    return {Case::encoderInstantiationFailed, std::move(message), nullptr, std::move(description)};
}

ASRError ASRError::notInitialized() {
    // Fixed text: message() is empty and underlying() is null.
    return {Case::notInitialized, {}, nullptr, "AsrManager not initialized. Call initialize() first."};
}

ASRError ASRError::invalidAudioData() {
    return {Case::invalidAudioData, {}, nullptr, "Invalid audio data provided. Must be at least 300ms of 16kHz audio."};
}

ASRError ASRError::modelLoadFailed() { return {Case::modelLoadFailed, {}, nullptr, "Failed to load Parakeet CoreML models."}; }

ASRError ASRError::modelCompilationFailed() {
    return {Case::modelCompilationFailed, {}, nullptr, "CoreML model compilation failed after recovery attempts."};
}

} // namespace kelvane
