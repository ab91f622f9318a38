/*
 * Cuts a string into trimmed pieces of limited length, counting grapheme clusters and not bytes.
 * chunk splits the text twice, once as written for the output and the white space test, once
 * normalized for comparison with the boundary marks. It then moves a window along and hands each
 * range to append.
 */
#include "speech/TTS/Shared/PhonemeChunker.h"

#include "speech/Shared/StringUtils.h"
#include "speech/TTS/Shared/TtsText.h"

#include <stdexcept>

namespace kelvane::PhonemeChunker {

namespace {

// Characters compare as canonically equivalent: the set and the text are both taken in NFC.
std::set<std::u16string> normalizedSet(const std::set<std::string>& characters) {
    std::set<std::u16string> normalized;
    for (const std::string& character : characters) {
        const std::vector<std::u16string> clusters = StringUtils::graphemeClusters(character);
        // Marks are compared with one cluster at a time, so an entry of several, such as "--",
        // could not match and is left out.
        if (clusters.size() == 1) normalized.insert(clusters.front());
    }
    return normalized;
}

void append(std::vector<std::string>& chunks, const std::vector<std::string>& characters, std::size_t from, std::size_t to) {
    std::string piece;
    for (std::size_t i = from; i < to; ++i) piece += characters[i];
    std::string trimmed = TtsText::trimmingWhitespacesAndNewlines(piece);
    // A range holding only white space adds no piece.
    if (!trimmed.empty()) chunks.push_back(std::move(trimmed));
}

} // namespace

const std::set<std::string>& defaultBoundaryPunctuation() {
    static const std::set<std::string> marks = {",", ".", ";", ":", "!", "?", "\u2026", "\u2014"};
    return marks;
}

std::vector<std::string> chunk(const std::string& text, int maxLength, const std::set<std::string>& boundaryPunctuation) {
    // Must precede the cast to size_t, which would turn a negative limit into a huge one.
    if (maxLength < 1) throw std::invalid_argument("maxLength must be at least 1");
    const std::vector<std::string> characters = StringUtils::characters(text);
    const std::vector<std::u16string> normalized = StringUtils::graphemeClusters(text);
    std::vector<std::string> chunks;
    if (characters.empty()) return chunks;
    const std::size_t limit = static_cast<std::size_t>(maxLength);
    if (characters.size() <= limit) {
        append(chunks, characters, 0, characters.size());
        return chunks;
    }
    const std::set<std::u16string> boundaries = normalizedSet(boundaryPunctuation);
    const auto isWhitespace = [&](std::size_t i) { return TtsText::isWhitespace(TtsText::firstScalar(characters[i])); };
    const auto isCutPoint = [&](std::size_t i) {
        // The two splits are paired by index; the size test keeps the lookup in range should
        // `normalized` be the shorter.
        return isWhitespace(i) || (i < normalized.size() && boundaries.count(normalized[i]));
    };

    std::size_t start = 0;
    while (start < characters.size() && isWhitespace(start)) ++start;
    while (characters.size() - start > limit) {
        // The hard cut, kept when the search backwards finds no cut point. With "ab, cdef" and a
        // limit of 5, cut starts at 5; the space at 3 moves it to 4, giving "ab," and then "cdef".
        // Index `start` itself is not tried, and cut always lies beyond it, so the loop moves
        // forward.
        std::size_t cut = start + limit;
        for (std::size_t i = start + limit - 1; i > start; --i) {
            if (isCutPoint(i)) {
                cut = i + 1;
                break;
            }
        }
        append(chunks, characters, start, cut);
        start = cut;
        while (start < characters.size() && isWhitespace(start)) ++start;
    }
    if (start < characters.size()) append(chunks, characters, start, characters.size());
    return chunks;
}

} // namespace kelvane::PhonemeChunker
