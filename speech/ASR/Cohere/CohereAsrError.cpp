/*
 * Builds the recognizer's errors, pairing each case with its fixed prefix so callers supply only
 * the detail. The message is kept apart from the full text: invalidInput("no samples") keeps "no
 * samples" and reports "Invalid input: no samples".
 */
#include "speech/ASR/Cohere/CohereAsrError.h"

namespace kelvane {

CohereAsrError CohereAsrError::modelNotFound(std::string message) {
    return {Case::modelNotFound, std::move(message), "Model not found: "};
}
CohereAsrError CohereAsrError::encodingFailed(std::string message) {
    return {Case::encodingFailed, std::move(message), "Encoding failed: "};
}
CohereAsrError CohereAsrError::decodingFailed(std::string message) {
    return {Case::decodingFailed, std::move(message), "Decoding failed: "};
}
CohereAsrError CohereAsrError::invalidInput(std::string message) {
    return {Case::invalidInput, std::move(message), "Invalid input: "};
}
CohereAsrError CohereAsrError::generationFailed(std::string message) {
    return {Case::generationFailed, std::move(message), "Generation failed: "};
}

} // namespace kelvane
