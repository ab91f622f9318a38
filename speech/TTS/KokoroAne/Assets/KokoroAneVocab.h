#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvane {

// The phoneme vocabulary of the Kokoro models: one character (extended grapheme cluster)
// to one model id. Characters are compared by canonical equivalence: keys are held in
// composed form (NFC, UTF-16), and so is every character looked up. Immutable once built.
struct KokoroAneVocab {
    using Map = std::unordered_map<std::u16string, std::int32_t>;
    Map map;

    KokoroAneVocab() = default;
    explicit KokoroAneVocab(Map entries) : map(std::move(entries)) {}

    // Reads "vocab.json": a top-level object whose members named by exactly one character
    // with a whole-number value (5 and 5.0 alike; not "5", not 8.5) become entries; other
    // members are skipped, and so are ids outside the 32-bit range. Throws
    // KokoroAneError::vocabMissing for no file, vocabParseFailed for another top level; the
    // file system's and the JSON parser's errors pass through.
    static KokoroAneVocab load(const std::filesystem::path& file);

    // BOS, the id of every known character in order, EOS; unknown characters are dropped.
    // Throws KokoroAneError::phonemeSequenceTooLong beyond 510 characters.
    std::vector<std::int32_t> encode(std::string_view phonemes) const;

    // The id of one character (any form), if known.
    const std::int32_t* find(std::string_view character) const;
    // Every key as UTF-8 text.
    std::vector<std::string> characters() const;
};

} // namespace kelvane
