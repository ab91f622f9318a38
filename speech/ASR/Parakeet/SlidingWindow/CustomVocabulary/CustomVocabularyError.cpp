/*
 * Builds the three kinds of vocabulary load failure: each factory pairs its case with a finished
 * message through the private constructor. Callers supply the path, the key path and problem, or,
 * for an exceeded cap, the complete text.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyError.h"

namespace kelvane {

CustomVocabularyError CustomVocabularyError::invalidEncoding(const std::string& path) {
    return {Case::invalidEncoding, "The vocabulary file " + path + " is not valid UTF-8 text"};
}

CustomVocabularyError CustomVocabularyError::decodingFailed(const std::string& where, const std::string& problem) {
    return {Case::decodingFailed, where.empty() ? "The vocabulary JSON is not valid: " + problem
                                                : "The vocabulary JSON is not valid at " + where + ": " + problem};
}

CustomVocabularyError CustomVocabularyError::limitExceeded(const std::string& description) {
    return {Case::limitExceeded, description};
}

} // namespace kelvane
