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
#include <type_traits>

namespace kelvane::SSMLProcessor {

namespace {

// Characters that keep a word open besides letters, numbers and emoji.
constexpr std::array<UChar32, 5> phoneticApostropheCharacters = {0x0027, 0x02BC, 0x201B, 0x2035, 0x2032};

bool isWordCharacter(const icu::UnicodeString& character) {
    const UChar32 first = character.char32At(0);
    if (TtsText::isLetter(static_cast<char32_t>(first)) || TtsText::isNumber(static_cast<char32_t>(first))) return true;
    if (character.countChar32() == 1 && std::find(phoneticApostropheCharacters.begin(), phoneticApostropheCharacters.end(), first) !=
                                            phoneticApostropheCharacters.end()) {
        return true;
    }
    for (int32_t i = 0; i < character.length(); i = character.moveIndex32(i, 1)) {
        const UChar32 scalar = character.char32At(i);
        if (u_hasBinaryProperty(scalar, UCHAR_EMOJI) || u_hasBinaryProperty(scalar, UCHAR_EMOJI_PRESENTATION)) return true;
    }
    return false;
}

// The words that end before `position` (UTF-16 units); a word still open there is not one.
int wordsBefore(const icu::UnicodeString& text, int32_t position) {
    int count = 0;
    bool inWord = false;
    for (const icu::UnicodeString& character : StringUtils::characters(icu::UnicodeString(text, 0, position))) {
        if (isWordCharacter(character)) {
            inWord = true;
        } else if (inWord) {
            ++count;
            inWord = false;
        }
    }
    return count;
}

std::vector<std::string> tokensOf(const std::string& ph) {
    const std::string trimmed = TtsText::trimmingSpacesAndTabs(ph);
    if (trimmed.find(' ') == std::string::npos) return {trimmed};
    return TtsText::splitDroppingEmpty(trimmed, ' ');
}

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
    if (text.find('<') == std::string::npos) return {text, {}};
    icu::UnicodeString working = icu::UnicodeString::fromUTF8(text);
    std::vector<TtsPhoneticOverride> overrides;
    for (const SSMLParsedTag& tag : SSMLTagParser::parse(text)) {
        std::string replacement;
        std::visit(
            [&](const auto& element) {
                using Element = std::decay_t<decltype(element)>;
                if constexpr (std::is_same_v<Element, SSMLParsedTag::Sub>) {
                    replacement = element.alias;
                } else if constexpr (std::is_same_v<Element, SSMLParsedTag::SayAs>) {
                    replacement = SayAsInterpreter::interpret(element.content, element.interpretAs, element.format);
                } else {
                    overrides.push_back(TtsPhoneticOverride{wordsBefore(working, tag.start), tokensOf(element.ph),
                                                            scalarsOf(element.ph), element.ph,
                                                            TtsText::trimmingSpacesAndTabs(element.content)});
                    replacement = element.content;
                }
            },
            tag.type);
        working.replace(tag.start, tag.end - tag.start, icu::UnicodeString::fromUTF8(replacement));
    }
    std::stable_sort(overrides.begin(), overrides.end(),
                     [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
    std::string out;
    working.toUTF8String(out);
    return {std::move(out), std::move(overrides)};
}

} // namespace kelvane::SSMLProcessor
