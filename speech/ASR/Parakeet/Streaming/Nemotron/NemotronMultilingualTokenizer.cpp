/*
 * Turns streaming recognizer token ids into text plus a detected language, using one vocabulary
 * and a set of ids that mark language tags. Decoding sends each id down one of two ways: tag ids
 * can only set the language, other ids only add their piece to the text. The reverse lookup goes
 * from a language code to its tag id. The methods change no member, so calls need no order.
 */
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.h"

#include "speech/ASR/Parakeet/Streaming/TranscriptText.h"

#include <vector>

namespace kelvane {

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath,
                                                             std::set<std::int64_t> langTagTokenIds)
    : base_(vocabPath), langTagTokenIds_(std::move(langTagTokenIds)) {}

std::string NemotronMultilingualTokenizer::languageOfTag(std::string_view piece) {
    // The length test keeps front() off an empty view and the subtraction from wrapping. "<de>"
    // has 4 characters, so substr(1, 2) gives "de"; "<de" comes back whole.
    if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>') return std::string(piece.substr(1, piece.size() - 2));
    return std::string(piece);
}

NemotronMultilingualDecoded NemotronMultilingualTokenizer::decode(std::span<const int> ids) const {
    NemotronMultilingualDecoded decoded;
    TranscriptText text;
    for (const int id : ids) {
        const std::string* piece = base_.pieceIfPresent(id);
        // The tag test comes before the piece test, so a tag never reaches the text, even a second
        // one that no longer changes the language.
        if (langTagTokenIds_.count(id)) {
            // A tag without a piece leaves the language to a later one.
            if (!decoded.detectedLanguage && piece) decoded.detectedLanguage = languageOfTag(*piece);
        } else if (piece) {
            text.append(*piece);
        }
    }
    // Runs of spaces (from "▁▁" pieces or a "▁" after a space) become one.
    decoded.text = collapseSpaces(text.text());
    return decoded;
}

std::string NemotronMultilingualTokenizer::collapseSpaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
        if (c != ' ' || out.empty() || out.back() != ' ') out.push_back(c);
    return out;
}

std::optional<std::int64_t> NemotronMultilingualTokenizer::langTagTokenId(std::string_view language) const {
    const std::string tag = "<" + std::string(language) + ">";
    // The set is walked in ascending order, so if two tags share a piece the lowest id is
    // returned.
    for (const std::int64_t id : langTagTokenIds_) {
        const std::string* piece = base_.pieceIfPresent(id);
        if (piece && *piece == tag) return id;
    }
    return std::nullopt;
}

} // namespace kelvane
