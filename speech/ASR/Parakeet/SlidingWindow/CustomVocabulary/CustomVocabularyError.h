#pragma once

#include <stdexcept>
#include <string>

namespace kelvane {

// Why a vocabulary file could not be loaded; what() is the description text. Messages name
// keys, positions and counts, never the terms themselves.
class CustomVocabularyError : public std::runtime_error {
public:
    enum class Case {
        invalidEncoding, // the simple format's text is not UTF-8
        decodingFailed,  // malformed JSON, or a key missing or of the wrong type
        limitExceeded,   // more terms, aliases or characters than a vocabulary may hold
    };

    static CustomVocabularyError invalidEncoding(const std::string& path);
    // `where` is the key path ("terms[3].text"), or empty for the whole document.
    static CustomVocabularyError decodingFailed(const std::string& where, const std::string& problem);
    static CustomVocabularyError limitExceeded(const std::string& description);

    Case errorCase() const { return case_; }

private:
    CustomVocabularyError(Case errorCase, const std::string& description) : std::runtime_error(description), case_(errorCase) {}
    Case case_;
};

} // namespace kelvane
