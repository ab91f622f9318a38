/*
 * Builds the errors of the Inflect engine. Each factory pairs a kind, for code that branches on
 * the failure, with a finished English message that what() returns. The factories are the way to
 * create an error from outside the class, since its constructor is private; the braced returns
 * below call that constructor.
 */
#include "speech/TTS/Inflect/InflectError.h"

namespace kelvane {

InflectError InflectError::downloadFailed(const std::string& message) {
    return {Kind::downloadFailed, "Inflect model download failed: " + message};
}

InflectError InflectError::modelFileNotFound(const std::string& name) {
    return {Kind::modelFileNotFound, "Inflect model file not found: " + name};
}

InflectError InflectError::corruptedModel(const std::string& name, const std::string& underlying) {
    return {Kind::corruptedModel, "Inflect model " + name + " failed to load: " + underlying};
}

InflectError InflectError::phonemizationFailed(const std::string& message) {
    return {Kind::phonemizationFailed, "Inflect phonemization failed: " + message};
}

InflectError InflectError::inputProcessingFailed(const std::string& message) {
    return {Kind::inputProcessingFailed, "Inflect input processing failed: " + message};
}

// Puts both numbers in the message: 3000 frames against 2048 reads "Predicted duration 3000 frames
// exceeds the largest bucket (2048); shorten the input chunk."
InflectError InflectError::durationOverflow(std::int64_t frames, std::int64_t maxFrames) {
    return {Kind::durationOverflow, "Predicted duration " + std::to_string(frames) + " frames exceeds the largest bucket (" +
                                        std::to_string(maxFrames) + "); shorten the input chunk."};
}

InflectError InflectError::predictionFailed(const std::string& message) {
    return {Kind::predictionFailed, "Inflect CoreML prediction failed: " + message};
}

InflectError InflectError::notInitialized() {
    return {Kind::notInitialized, "Inflect backend is not initialized; call initialize() first."};
}

} // namespace kelvane
