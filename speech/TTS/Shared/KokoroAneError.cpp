/*
 * Builds the Kokoro synthesizer's errors, with one factory for each Kind. A factory pairs the
 * Kind, for code that branches on it, with a finished English message, which the private
 * constructor passes to std::runtime_error for what() to return. The arguments survive only inside
 * that message, so a caller that needs a path or number later must keep it. The factories return
 * the error; throwing it is left to the caller.
 */
#include "speech/TTS/Shared/KokoroAneError.h"

namespace kelvane {

KokoroAneError KokoroAneError::modelNotLoaded(const std::string& name) {
    return {Kind::modelNotLoaded, "KokoroAne model '" + name + "' not loaded. Call initialize() first."};
}

KokoroAneError KokoroAneError::downloadFailed(const std::string& message) {
    return {Kind::downloadFailed, "KokoroAne download failed: " + message};
}

// The message says vocab.json whatever the path ends in; the path printed after it is the one the
// caller passed.
KokoroAneError KokoroAneError::vocabMissing(const std::filesystem::path& file) {
    return {Kind::vocabMissing, "KokoroAne vocab.json not found at " + file.string() + "."};
}

KokoroAneError KokoroAneError::vocabParseFailed(const std::filesystem::path& file, const std::string& detail) {
    return {Kind::vocabParseFailed, "KokoroAne vocab.json at " + file.string() + " is malformed: " + detail};
}

KokoroAneError KokoroAneError::voicePackMissing(const std::filesystem::path& file) {
    return {Kind::voicePackMissing, "KokoroAne voice pack not found at " + file.string() + "."};
}

KokoroAneError KokoroAneError::invalidVoicePack(const std::string& message) {
    return {Kind::invalidVoicePack, "KokoroAne voice pack is invalid: " + message};
}

KokoroAneError KokoroAneError::phonemeSequenceTooLong(std::int64_t length) {
    return {Kind::phonemeSequenceTooLong, "KokoroAne phoneme sequence has " + std::to_string(length) + " characters (max 510)."};
}

KokoroAneError KokoroAneError::inputProcessingFailed(const std::string& message) {
    return {Kind::inputProcessingFailed, "KokoroAne input processing failed: " + message};
}

// Does no comparison itself: have 2100 and cap 2000 simply read "T_a=2100 frames >
// MAX_FRAMES=2000".
KokoroAneError KokoroAneError::acousticFramesExceedCap(std::int64_t have, std::int64_t cap) {
    return {Kind::acousticFramesExceedCap, "KokoroAne PostAlbert produced T_a=" + std::to_string(have) +
                                               " frames > MAX_FRAMES=" + std::to_string(cap) + ". Chunk the input."};
}

// Copies only the text of `underlying`, which may be destroyed afterwards; its type is not kept,
// so a handler cannot get the first exception back from this one.
KokoroAneError KokoroAneError::predictionFailed(const std::string& stage, const std::exception& underlying) {
    return {Kind::predictionFailed, "KokoroAne stage '" + stage + "' failed: " + underlying.what()};
}

// Shapes arrive as text already formatted by the caller. All three parameters are strings, so
// arguments in the wrong order compile and give a misleading message.
KokoroAneError KokoroAneError::unexpectedOutputShape(const std::string& stage, const std::string& expected, const std::string& got) {
    return {Kind::unexpectedOutputShape,
            "KokoroAne stage '" + stage + "' returned unexpected shape (expected " + expected + ", got " + got + ")."};
}

KokoroAneError KokoroAneError::nonFiniteModelOutput(const std::string& stage, const std::string& output) {
    return {Kind::nonFiniteModelOutput, "KokoroAne stage '" + stage + "' returned non-finite values in '" + output +
                                            "'. The CoreML runtime mis-executed the model on this OS (seen on iOS 27 betas)."};
}

KokoroAneError KokoroAneError::audioConversionFailed(const std::string& message) {
    return {Kind::audioConversionFailed, "KokoroAne audio conversion failed: " + message};
}

} // namespace kelvane
