#pragma once

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModelVariant.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.h"
#include "speech/Shared/AppLogger.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

struct VocabularyWithCtcModels;

// A loaded custom vocabulary: its terms in file order and the vocabulary-wide thresholds,
// an immutable value handed to the keyword spotter, the rescorer, the BK-tree and the
// boosting session. The loaders pass the thresholds through without using them.
//
// Two file formats:
//   JSON    {"alpha", "terms": [{"text", "weight", "aliases", "tokenIds", "ctcTokenIds",
//           "minSimilarity"}], "minCtcScore", "minSimilarity", "minCombinedConfidence",
//           "minTermLength"}; absent thresholds take the defaults 0.5, -12.0, 0.52, 0.54, 3
//   simple  UTF-8 text, one term per line: "term" or "term: alias, alias"; empty lines
//           and lines starting with "#" are skipped; every term has weight 10.0
// Both may start with the UTF-8 signature (EF BB BF) that Windows editors write; it is no
// part of the text.
//
// A file may hold at most `maxTerms` terms, `maxAliasesPerTerm` aliases per term and
// `maxCharactersPerText` characters in a term or an alias (each as written in the file):
// every term costs one alignment over the whole audio, so an unbounded file could stall
// recognition. A file over a cap fails to load (CustomVocabularyError::limitExceeded).
class CustomVocabularyContext {
public:
    static constexpr std::size_t maxTerms = 5000;
    static constexpr std::size_t maxAliasesPerTerm = 32;
    static constexpr std::size_t maxCharactersPerText = 256;

    // Stores the values unchanged (no defaults, no sanitising, no caps).
    CustomVocabularyContext(std::vector<CustomVocabularyTerm> terms, float alpha, float minCtcScore, float minSimilarity,
                            float minCombinedConfidence, std::int64_t minTermLength);

    const std::vector<CustomVocabularyTerm>& terms() const { return terms_; }
    float alpha() const { return alpha_; }
    float minCtcScore() const { return minCtcScore_; }
    float minSimilarity() const { return minSimilarity_; }
    float minCombinedConfidence() const { return minCombinedConfidence_; }
    std::int64_t minTermLength() const { return minTermLength_; }

    // A JSON vocabulary file. Every term and alias is sanitised; terms with warnings are
    // logged by position and length ("Term #<index> (<n> characters): <warnings>"), never
    // by their text, and terms without a visible letter or digit after sanitising
    // (VocabularyText::hasVisibleLetterOrDigit) are dropped. Throws the read error
    // (std::filesystem::filesystem_error) or CustomVocabularyError.
    static CustomVocabularyContext load(const std::filesystem::path& file);
    // A simple-format file (see above), dropping terms as `load` does; nothing is logged.
    static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& file);
    // JSON when the first byte after the signature, spaces, tabs and line breaks is "{", else
    // the simple format (an empty file too).
    static CustomVocabularyContext loadVocabularyFile(const std::filesystem::path& file);

    // Downloads (when missing) and loads the variant's CTC models from their default
    // folder, loads the file in either format and encodes every term's text with the CTC
    // tokenizer of that folder (leading word mark). Terms whose encoding is empty are
    // dropped; `tokenIds` are cleared; aliases are not encoded. Errors pass through.
    static VocabularyWithCtcModels loadWithCtcTokens(const std::filesystem::path& file, CtcModelVariant variant);

    struct SanitizedTerm {
        std::string sanitized;
        std::vector<std::string> warnings;
    };
    // The sanitising of every term and alias read from a file:
    //  1. a text with a control character (Cc or Cf) warns "contains control characters";
    //     its line breaks and white space other than U+0020 are removed, and so are format
    //     characters (Cf: bidirectional controls, zero-width space, word joiner...) except
    //     U+200C and U+200D, which scripts and emoji sequences need; other control
    //     characters (U+0007) stay;
    //  2. "contains diacritics - consider adding ASCII alias" when folding diacritics
    //     changes the text (the text keeps them);
    //  3. "contains numbers" for a decimal digit;
    //  4. "contains unusual characters" for anything but letters, marks, white space, "-"
    //     and "'".
    static SanitizedTerm sanitizeVocabularyTerm(std::string_view text);

    // Category "CustomVocabulary".
    static const AppLogger& logger();

private:
    std::vector<CustomVocabularyTerm> terms_;
    float alpha_;
    float minCtcScore_;
    float minSimilarity_;
    float minCombinedConfidence_;
    std::int64_t minTermLength_;
};

// A vocabulary whose terms carry CTC token ids, with the models they were encoded for.
struct VocabularyWithCtcModels {
    CustomVocabularyContext vocab;
    CtcModels models;
};

} // namespace kelvane
