/*
 * Decodes two binary pinyin tables into hash maps and derives from the phrase keys the lengths a
 * longest-match look-up needs. Both parsers walk their bytes with one cursor and share the reader
 * for lists of readings, which moves that cursor past what it consumed. Lengths are checked
 * against the bytes left before anything is read, so a cut-off record ends in a LoadError and no
 * partial dictionary. The constructor computes the length indexes once from the finished maps.
 */
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.h"

#include "platform/io/FileInput.h"
#include "platform/text/Utf8.h"
#include "speech/Shared/ModelFileLimits.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinText.h"

#include <algorithm>
#include <set>

namespace kelvane {

namespace {

// The cast matters where char is signed: 0xE4 would otherwise widen to a negative number and spoil
// shifts and lengths. There is no bounds check, so callers test the range first.
std::uint8_t byteAt(std::string_view bytes, std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); }

// `count` readings from `p` on, each a length byte and that many bytes of UTF-8. `field`
// names the errors: "<field> pinyin", "<field> pinyin payload", "<field> pinyin utf8".
std::vector<std::string> readReadings(std::string_view bytes, std::size_t& p, unsigned count, const std::string& field) {
    std::vector<std::string> readings;
    readings.reserve(count);
    const std::size_t n = bytes.size();
    for (unsigned k = 0; k < count; ++k) {
        if (p >= n) throw MandarinPinyinDict::LoadError::truncated(field + " pinyin");
        const std::size_t length = byteAt(bytes, p);
        // The end may touch n but not pass it: with n = 10 and p = 7, a length of 2 fits and 3
        // throws.
        if (p + 1 + length > n) throw MandarinPinyinDict::LoadError::truncated(field + " pinyin payload");
        const std::string_view text = bytes.substr(p + 1, length);
        if (!tolvek::text::isValidUtf8(text)) throw MandarinPinyinDict::LoadError::truncated(field + " pinyin utf8");
        readings.emplace_back(text);
        p += 1 + length;
    }
    return readings;
}

} // namespace

MandarinPinyinDict::Singles MandarinPinyinDict::parseSingles(std::string_view bytes) {
    Singles singles;
    const std::size_t n = bytes.size();
    std::size_t p = 0;
    while (p < n) {
        // Adding on the right avoids n - 5, which would wrap around for a file shorter than 5
        // bytes.
        if (n < p + 5) throw LoadError::truncated("singles");
        // Lowest byte first: 2D 4E 00 00 gives 0x4E2D, the character 中.
        const std::uint32_t codePoint =
            static_cast<std::uint32_t>(byteAt(bytes, p)) | static_cast<std::uint32_t>(byteAt(bytes, p + 1)) << 8 |
            static_cast<std::uint32_t>(byteAt(bytes, p + 2)) << 16 | static_cast<std::uint32_t>(byteAt(bytes, p + 3)) << 24;
        const unsigned count = byteAt(bytes, p + 4);
        p += 5;
        singles[codePoint] = readReadings(bytes, p, count, "singles");
    }
    return singles;
}

MandarinPinyinDict::Phrases MandarinPinyinDict::parsePhrases(std::string_view bytes) {
    Phrases phrases;
    const std::size_t n = bytes.size();
    std::size_t p = 0;
    while (p < n) {
        if (n < p + 3) throw LoadError::truncated("phrases");
        const std::size_t keyLength = static_cast<std::size_t>(byteAt(bytes, p)) | static_cast<std::size_t>(byteAt(bytes, p + 1)) << 8;
        // The key length counts bytes, and the extra 1 is the count byte behind the key. For 中国 it
        // is 6, so the readings start 9 bytes into the record.
        if (n < p + 2 + keyLength + 1) throw LoadError::truncated("phrases payload");
        const std::string_view key = bytes.substr(p + 2, keyLength);
        if (!tolvek::text::isValidUtf8(key)) throw LoadError::truncated("phrases utf8");
        const unsigned count = byteAt(bytes, p + 2 + keyLength);
        p += 3 + keyLength;
        phrases[std::string(key)] = readReadings(bytes, p, count, "phrases");
    }
    return phrases;
}

MandarinPinyinDict::MandarinPinyinDict(Phrases phrases, Singles singles) : phrases_(std::move(phrases)), singles_(std::move(singles)) {
    std::set<std::size_t> counts;
    // Loops over the member because the parameter has already been moved from.
    for (const auto& entry : phrases_) {
        const std::vector<std::string> characters = MandarinText::characters(entry.first);
        maxPhraseCharCount_ = std::max(maxPhraseCharCount_, static_cast<int>(characters.size()));
        counts.insert(characters.size());
        // An empty key still adds 0 to the counts, but it has no first character to index.
        if (characters.empty()) continue;
        std::size_t& longest = longestPhraseByFirstCharacter_[characters.front()];
        longest = std::max(longest, characters.size());
    }
    // The set is ascending without duplicates, so copying it backwards turns 2, 3, 4 into 4, 3, 2.
    phraseCharCounts_.assign(counts.rbegin(), counts.rend());
}

std::size_t MandarinPinyinDict::longestPhraseStartingWith(const std::string& character) const {
    const auto found = longestPhraseByFirstCharacter_.find(character);
    return found == longestPhraseByFirstCharacter_.end() ? 0 : found->second;
}

MandarinPinyinDict MandarinPinyinDict::load(const std::filesystem::path& singlesURL, const std::filesystem::path& phrasesURL) {
    Singles singles = parseSingles(tolvek::io::readWholeFileOrThrow(singlesURL, ModelFileLimits::lexicon));
    Phrases phrases = parsePhrases(tolvek::io::readWholeFileOrThrow(phrasesURL, ModelFileLimits::lexicon));
    return MandarinPinyinDict(std::move(phrases), std::move(singles));
}

} // namespace kelvane
