/*
 * Turns marked-up text into plain text plus a list of pronunciations tied to word positions. The
 * parser hands over elements last first; process puts them in text order, copies the stretches
 * between them and writes each replacement into a growing UTF-16 output. For a phoneme it also
 * notes the output offset where the content begins. Once the output is complete, wordsBefore turns
 * those offsets into word counts, and the overrides are sorted by them.
 */
#include "speech/TTS/SSML/SSMLProcessor.h"

#include "platform/text/Utf8.h"
#include "speech/Shared/StringUtils.h"
#include "speech/TTS/SSML/SSMLTagParser.h"
#include "speech/TTS/SSML/SayAsInterpreter.h"
#include "speech/TTS/Shared/TtsText.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>

namespace kelvane::SSMLProcessor {

namespace {

// Characters that keep a word open besides letters, numbers and emoji.
constexpr std::array<UChar32, 5> phoneticApostropheCharacters = {0x0027, 0x02BC, 0x201B, 0x2035, 0x2032};

// A character may hold several scalars: the first alone decides letter or number, an apostrophe
// counts only when it stands alone, and an emoji scalar anywhere is enough.
bool isWordCharacter(const icu::UnicodeString& character) {
    const UChar32 first = character.char32At(0);
    if (TtsText::isLetter(static_cast<char32_t>(first)) || TtsText::isNumber(static_cast<char32_t>(first))) return true;
    if (character.countChar32() == 1 && std::find(phoneticApostropheCharacters.begin(), phoneticApostropheCharacters.end(), first) !=
                                            phoneticApostropheCharacters.end()) {
        return true;
    }
    for (int32_t i = 0; i < character.length(); i = character.moveIndex32(i, 1)) {
        const UChar32 scalar = character.char32At(i);
        // The emoji property also holds for "#" and "*", so these keep a word open too.
        if (u_hasBinaryProperty(scalar, UCHAR_EMOJI) || u_hasBinaryProperty(scalar, UCHAR_EMOJI_PRESENTATION)) return true;
    }
    return false;
}

// For each of `positions` (UTF-16 units, ascending), the words of `text` that end before it; a
// word still open there is not one. One pass serves every position.
std::vector<int> wordsBefore(const icu::UnicodeString& text, const std::vector<std::int32_t>& positions) {
    std::vector<int> counts;
    counts.reserve(positions.size());
    int count = 0;
    bool inWord = false;
    std::int32_t offset = 0;
    // A word is counted at the first non-word character after it, and positions are answered
    // before the character at their offset is read. For "a b" and positions 0 and 2 the counts are
    // 0 and 1. A word running to the end of the text is never counted.
    for (const icu::UnicodeString& character : StringUtils::characters(text)) {
        while (counts.size() < positions.size() && positions[counts.size()] <= offset) counts.push_back(count);
        if (counts.size() == positions.size()) break;
        if (isWordCharacter(character)) {
            inWord = true;
        } else if (inWord) {
            ++count;
            inWord = false;
        }
        offset += character.length();
    }
    while (counts.size() < positions.size()) counts.push_back(count);
    return counts;
}

// Without an inner space the result is exactly one token, so an empty ph gives one empty string,
// not an empty list.
std::vector<std::string> tokensOf(const std::string& ph) {
    const std::string trimmed = TtsText::trimmingSpacesAndTabs(ph);
    if (trimmed.find(' ') == std::string::npos) return {trimmed};
    return TtsText::splitDroppingEmpty(trimmed, ' ');
}

// Steps by code point, so a surrogate pair stays one entry while a space or combining mark gets
// its own.
std::vector<std::string> scalarsOf(const std::string& ph) {
    std::vector<std::string> scalars;
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(ph);
    for (int32_t i = 0; i < unicode.length(); i = unicode.moveIndex32(i, 1)) {
        std::string scalar;
        tolvek::text::appendUtf8(scalar, static_cast<char32_t>(unicode.char32At(i)));
        scalars.push_back(std::move(scalar));
    }
    return scalars;
}

} // namespace

SSMLProcessingResult process(const std::string& text) {
    // Returning early also keeps the bytes as they are; the path below goes through UTF-16, which
    // turns malformed UTF-8 into U+FFFD.
    if (text.find('<') == std::string::npos) return {text, {}};
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    std::vector<SSMLParsedTag> tags = SSMLTagParser::parse(text);
    // The text is built from the first element to the last, and a word index counts the words
    // of the returned text, where a caller applies it, not the markup of the elements before.
    std::reverse(tags.begin(), tags.end());
    icu::UnicodeString working;
    // End, in input units, of the last element consumed. Elements must ascend without overlapping,
    // or the lengths copied below would go negative.
    std::int32_t copied = 0;
    std::vector<TtsPhoneticOverride> overrides;
    std::vector<std::int32_t> overrideStarts;
    for (const SSMLParsedTag& tag : tags) {
        working.append(input, copied, tag.start - copied);
        copied = tag.end;
        std::string replacement;
        std::visit(
            [&](const auto& element) {
                using Element = std::decay_t<decltype(element)>;
                if constexpr (std::is_same_v<Element, SSMLParsedTag::Sub>) {
                    replacement = element.alias;
                } else if constexpr (std::is_same_v<Element, SSMLParsedTag::SayAs>) {
                    replacement = SayAsInterpreter::interpret(element.content, element.interpretAs, element.format);
                } else {
                    // Taken before the replacement is appended, so it marks where the content will
                    // begin. Both vectors grow together, and the index 0 is a placeholder until
                    // the counts are known.
                    overrideStarts.push_back(working.length());
                    overrides.push_back(TtsPhoneticOverride{0, tokensOf(element.ph), scalarsOf(element.ph), element.ph,
                                                            TtsText::trimmingSpacesAndTabs(element.content)});
                    replacement = element.content;
                }
            },
            tag.type);
        // The replacement is not parsed again, so a "<" that came from a reference stays text.
        working.append(icu::UnicodeString::fromUTF8(replacement));
    }
    working.append(input, copied, input.length() - copied);
    // With an alias "World Wide Web", a space and then a phoneme, the start is 15 and the index 3.
    const std::vector<int> indices = wordsBefore(working, overrideStarts);
    for (std::size_t i = 0; i < overrides.size(); ++i) overrides[i].wordIndex = indices[i];
    // Equal indices keep the later element first.
    std::reverse(overrides.begin(), overrides.end());
    // Back-to-back phonemes "to" and "day" share an index, and only a stable sort preserves their
    // reversed order.
    std::stable_sort(overrides.begin(), overrides.end(),
                     [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
    std::string out;
    working.toUTF8String(out);
    return {std::move(out), std::move(overrides)};
}

} // namespace kelvane::SSMLProcessor
