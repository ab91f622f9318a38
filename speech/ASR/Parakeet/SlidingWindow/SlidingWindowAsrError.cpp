/*
 * Builds each error from its case, an optional cause and a finished sentence. Cases that wrap
 * another exception put its localized description into their own text, so a log line shows the
 * cause without rethrowing it. The others carry a null cause.
 */
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.h"

#include "speech/Shared/Download/DomainError.h"

namespace kelvane {

// Any source other than the microphone reads as "system".
std::string audioSourceName(AudioSource source) { return source == AudioSource::microphone ? "microphone" : "system"; }

SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
    return {Case::streamAlreadyExists, nullptr, "A stream already exists for source: " + audioSourceName(source)};
}

SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(std::exception_ptr underlying) {
    // Made before the return because a braced list is evaluated left to right: inside it, the
    // pointer would already have been moved from when its description was read.
    std::string description = "Audio buffer processing failed: " + localizedDescription(underlying);
    return {Case::audioBufferProcessingFailed, std::move(underlying), std::move(description)};
}

SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(std::exception_ptr underlying) {
    std::string description = "Audio conversion failed: " + localizedDescription(underlying);
    return {Case::audioConversionFailed, std::move(underlying), std::move(description)};
}

SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(std::exception_ptr underlying) {
    std::string description = "Model processing failed: " + localizedDescription(underlying);
    return {Case::modelProcessingFailed, std::move(underlying), std::move(description)};
}

// The caller supplies only the detail, such as the duration that validate() rejected; the prefix
// is added here.
SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(std::string message) {
    return {Case::invalidConfiguration, nullptr, "Invalid configuration: " + message};
}

SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
    return {Case::modelsNotLoaded, nullptr, "ASR models have not been loaded"};
}

SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
    return {Case::bufferOverflow, nullptr, "Audio buffer overflow occurred"};
}

} // namespace kelvane
