/*
 * Builds the engine's errors: each factory pairs a Kind with a finished message, so the wording is
 * kept here and callers supply just the details, such as a stage, a path or a lower-level reason.
 */
#include "speech/TTS/Supertonic3/Supertonic3Error.h"

#include "platform/ml/MLMultiArray.h"
#include "speech/TTS/Supertonic3/Supertonic3Constants.h"

namespace kelvane {

Supertonic3Error Supertonic3Error::modelFileNotFound(const std::string& name) {
    return {Kind::modelFileNotFound, "Supertonic3 model file not found: " + name};
}

// The lower-level reason survives only as text in the brackets; the exception it came from is not
// nested.
Supertonic3Error Supertonic3Error::corruptedModel(const std::string& name, const std::string& underlying) {
    return {Kind::corruptedModel, "Supertonic3 model appears corrupted: " + name + " (" + underlying + ")"};
}

Supertonic3Error Supertonic3Error::downloadFailed(const std::string& text) {
    return {Kind::downloadFailed, "Supertonic3 download failed: " + text};
}

Supertonic3Error Supertonic3Error::unsupportedLanguage(const std::string& code) {
    std::string available;
    // The list follows the table's order. A separator goes in once the string is no longer empty,
    // so the text starts "en, ko, ja" with no leading comma.
    for (const auto& language : Supertonic3Constants::availableLanguages()) {
        if (!available.empty()) available += ", ";
        available += language;
    }
    return {Kind::unsupportedLanguage, "Supertonic3 unsupported language '" + code + "'. Available: " + available};
}

Supertonic3Error Supertonic3Error::voiceStyleLoadFailed(const std::string& path, const std::string& underlying) {
    return {Kind::voiceStyleLoadFailed, "Supertonic3 voice style load failed at " + path + ": " + underlying};
}

Supertonic3Error Supertonic3Error::voiceStyleShapeMismatch(const std::string& component, const std::vector<std::int64_t>& expected,
                                                           const std::vector<std::int64_t>& got) {
    // Both shapes pass through the same formatter, so they can be compared by eye: expected [1,
    // 50, 256], got [1, 8, 16].
    return {Kind::voiceStyleShapeMismatch, "Supertonic3 voice style " + component + " shape mismatch: expected " +
                                               tolvek::ml::shapeText(expected) + ", got " + tolvek::ml::shapeText(got)};
}

Supertonic3Error Supertonic3Error::unicodeIndexerLoadFailed(const std::string& text) {
    return {Kind::unicodeIndexerLoadFailed, "Supertonic3 unicode_indexer.json load failed: " + text};
}

Supertonic3Error Supertonic3Error::configLoadFailed(const std::string& text) {
    return {Kind::configLoadFailed, "Supertonic3 tts.json load failed: " + text};
}

Supertonic3Error Supertonic3Error::textTooLong(std::int64_t charCount, std::int64_t maxLength) {
    return {Kind::textTooLong, "Supertonic3 input chunk has " + std::to_string(charCount) + " chars; max chunk length is " +
                                   std::to_string(maxLength) + "."};
}

// The stage lands in the middle of the sentence: "vocoder" with "missing 'wav' output" reads
// "Supertonic3 vocoder inference failed: missing 'wav' output".
Supertonic3Error Supertonic3Error::inferenceFailed(const std::string& stage, const std::string& underlying) {
    return {Kind::inferenceFailed, "Supertonic3 " + stage + " inference failed: " + underlying};
}

// Expected and got are free text rather than dims, because callers also report a bare element
// count or a minimum length here.
Supertonic3Error Supertonic3Error::invalidTensorShape(const std::string& stage, const std::string& expected, const std::string& got) {
    return {Kind::invalidTensorShape, "Supertonic3 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got};
}

// Thrown by Supertonic3Manager::synthesize while no synthesizer is published, which is the case
// before initialize and again after cleanup.
Supertonic3Error Supertonic3Error::notInitialized() {
    return {Kind::notInitialized, "Supertonic3 manager has not been initialized. Call initialize() first."};
}

Supertonic3Error Supertonic3Error::emptyText() { return {Kind::emptyText, "Supertonic3 received empty text after normalization."}; }

} // namespace kelvane
