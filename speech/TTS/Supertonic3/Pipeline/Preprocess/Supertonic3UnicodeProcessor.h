#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane {

// The engine's text front end: normalises a chunk, wraps it in its language tag
// ("<en>Hello world.</en>") and maps every code point to a model id through the indexer
// table ("unicode_indexer.json": element k is the id of the code point with scalar value k).
// Immutable after construction.
class Supertonic3UnicodeProcessor {
public:
    explicit Supertonic3UnicodeProcessor(std::vector<std::int64_t> indexer) : indexer_(std::move(indexer)) {}

    struct Encoded {
        // One row of 128 ids per text; -1 for a code point the indexer has no id for, 0 after
        // the text.
        std::vector<std::vector<std::int64_t>> ids;
        // One entry per text, each one row of 128 floats: 1.0 over the text, 0.0 after it.
        std::vector<std::vector<std::vector<float>>> mask;
    };

    // Throws Supertonic3Error unsupportedLanguage for a code outside the 32 languages,
    // before that text is processed. Unequal list lengths are a caller error
    // (std::invalid_argument).
    Encoded encode(const std::vector<std::string>& texts, const std::vector<std::string>& languages) const;

    // Normalised and tagged text; any language code is accepted here.
    static std::string preprocess(std::string_view text, std::string_view lang);
    // The code points of the preprocessed text, before the row's 128 positions cap them.
    static std::int64_t encodedLength(std::string_view text, std::string_view lang);

    // One entry per length: a single row of maxLen floats, the first min(length, maxLen) 1.0.
    static std::vector<std::vector<std::vector<float>>> mask(const std::vector<std::int64_t>& lengths, std::int64_t maxLen);

    const std::vector<std::int64_t>& indexer() const { return indexer_; }

private:
    std::vector<std::int64_t> indexer_;
};

} // namespace kelvane
