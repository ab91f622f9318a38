/*
 * Builds the exceptions that the engine throws. Each factory ties one Kind to a finished sentence
 * for what() and stores the raw parts of that sentence beside it, so a catcher can branch on
 * kind() and read the payload without parsing the message.
 */
#include "speech/TTS/LuxTts/LuxTtsError.h"

#include <utility>

namespace kelvane {

LuxTtsError::LuxTtsError(Kind kind, const std::string& description, std::string text, std::string underlying)
    : std::runtime_error(description), kind_(kind), text_(std::move(text)), underlying_(std::move(underlying)) {}

// The braced return reaches the private constructor by copy-list-initialization, so marking that
// constructor explicit would stop the factories from compiling.
LuxTtsError LuxTtsError::downloadFailed(const std::string& message) {
    return {Kind::downloadFailed, "LuxTTS model download failed: " + message, message};
}

LuxTtsError LuxTtsError::modelFileNotFound(const std::string& fileName) {
    return {Kind::modelFileNotFound, "LuxTTS model file not found: " + fileName, fileName};
}

// The file name goes to text() and the loader's own message to underlying(), while what() joins
// both.
LuxTtsError LuxTtsError::corruptedModel(const std::string& fileName, const std::string& underlying) {
    return {Kind::corruptedModel, "LuxTTS model " + fileName + " failed to load: " + underlying, fileName, underlying};
}

LuxTtsError LuxTtsError::tokenizerFailed(const std::string& message) {
    return {Kind::tokenizerFailed, "LuxTTS tokenizer failure: " + message, message};
}

LuxTtsError LuxTtsError::invalidPromptAudio(const std::string& message) {
    return {Kind::invalidPromptAudio, "LuxTTS prompt audio invalid: " + message, message};
}

LuxTtsError LuxTtsError::inputTooLong(const std::string& message) {
    return {Kind::inputTooLong, "LuxTTS input exceeds the fixed CoreML shape bucket: " + message, message};
}

// The two counts live only in the message, and text() and underlying() stay empty. For 90 features
// and 120 tokens it reads "features length 90 < token count 120".
LuxTtsError LuxTtsError::degenerateDuration(std::int64_t featuresLength, std::int64_t tokensCount) {
    return {Kind::degenerateDuration,
            "LuxTTS duration estimate is degenerate: features length " + std::to_string(featuresLength) + " < token count " +
                std::to_string(tokensCount) +
                " yields < 1 frame per token, which would collapse every frame onto the pad slot (prompt too short or too many "
                "tokens)"};
}

LuxTtsError LuxTtsError::inferenceFailed(const std::string& stage, const std::string& underlying) {
    return {Kind::inferenceFailed, "LuxTTS inference failed at " + stage + ": " + underlying, stage, underlying};
}

LuxTtsError LuxTtsError::notInitialized() { return {Kind::notInitialized, "LuxTTS is not initialized. Call initialize() first."}; }

} // namespace kelvane
