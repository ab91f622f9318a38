/*
 * Builds the symbol table by laying the pad, punctuation, letters and IPA letters end to end, then
 * encodes text by looking up each grapheme cluster in it. A symbol's position is its id: 0 for the
 * pad, 1 to 16 for punctuation, 17 to 68 for letters and 69 to 176 for IPA. Inserting, removing or
 * reordering a symbol therefore shifts every id after it and breaks the match with the models.
 */
#include "speech/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.h"

#include "speech/Shared/StringUtils.h"

#include <unicode/unistr.h>

namespace kelvane::StyleTTS2TextCleaner {

namespace {

std::string utf8(std::initializer_list<char32_t> scalars) {
    std::string text;
    // toUTF8String appends to its target, so the loop accumulates the scalars.
    for (const char32_t scalar : scalars) icu::UnicodeString(static_cast<UChar32>(scalar)).toUTF8String(text);
    return text;
}

} // namespace

// The space comes last and has id 16, so the separators phonemize writes between words become
// tokens too.
const std::string& punctuation() {
    static const std::string text =
        utf8({U';', U':', U',', U'.', U'!', U'?', 0x00A1, 0x00BF, 0x2014, 0x2026, U'"', 0x00AB, 0x00BB, 0x201C, 0x201D, U' '});
    return text;
}

const std::string& letters() {
    static const std::string text = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    return text;
}

// In the last row the first 0x0027 must stay directly before 0x0329: they merge into one cluster,
// id 174, and the later lone apostrophe gets 175. That is how nine code points fill eight ids.
const std::string& ipaLetters() {
    static const std::string text = utf8({
        0x0251, 0x0250, 0x0252, 0x00E6, 0x0253, 0x0299, 0x03B2, 0x0254, 0x0255, 0x00E7, // 69-78
        0x0257, 0x0256, 0x00F0, 0x02A4, 0x0259, 0x0258, 0x025A, 0x025B, 0x025C, 0x025D, // 79-88
        0x025E, 0x025F, 0x0284, 0x0261, 0x0260, 0x0262, 0x029B, 0x0266, 0x0267, 0x0127, // 89-98
        0x0265, 0x029C, 0x0268, 0x026A, 0x029D, 0x026D, 0x026C, 0x026B, 0x026E, 0x029F, // 99-108
        0x0271, 0x026F, 0x0270, 0x014B, 0x0273, 0x0272, 0x0274, 0x00F8, 0x0275, 0x0278, // 109-118
        0x03B8, 0x0153, 0x0276, 0x0298, 0x0279, 0x027A, 0x027E, 0x027B, 0x0280, 0x0281, // 119-128
        0x027D, 0x0282, 0x0283, 0x0288, 0x02A7, 0x0289, 0x028A, 0x028B, 0x2C71, 0x028C, // 129-138
        0x0263, 0x0264, 0x028D, 0x03C7, 0x028E, 0x028F, 0x0291, 0x0290, 0x0292, 0x0294, // 139-148
        0x02A1, 0x0295, 0x02A2, 0x01C0, 0x01C1, 0x01C2, 0x01C3, 0x02C8, 0x02CC, 0x02D0, // 149-158
        0x02D1, 0x02BC, 0x02B4, 0x02B0, 0x02B1, 0x02B2, 0x02B7, 0x02E0, 0x02E4, 0x02DE, // 159-168
        0x2193, 0x2191, 0x2192, 0x2197, 0x2198, 0x0027, 0x0329, 0x0027, 0x1D7B,         // 169-176
    });
    return text;
}

const std::vector<std::string>& symbols() {
    static const std::vector<std::string> table = [] {
        std::vector<std::string> all{padSymbol};
        for (const std::string* part : {&punctuation(), &letters(), &ipaLetters()})
            for (std::string& character : StringUtils::characters(*part)) all.push_back(std::move(character));
        return all;
    }();
    return table;
}

// emplace keeps the lowest id if two symbols share a key. No symbol may be empty, since front()
// needs at least one cluster.
const std::map<std::u16string, std::int32_t>& dictionary() {
    static const std::map<std::u16string, std::int32_t> table = [] {
        std::map<std::u16string, std::int32_t> ids;
        const auto& all = symbols();
        for (std::size_t i = 0; i < all.size(); ++i) {
            const auto clusters = StringUtils::graphemeClusters(all[i]);
            ids.emplace(clusters.front(), static_cast<std::int32_t>(i));
        }
        return ids;
    }();
    return table;
}

int vocabularySize() { return static_cast<int>(symbols().size()); }

// With the pad, "a b" gives 0, 43, 16, 44. Unknown clusters add nothing, so the reserved size is
// only an upper bound. A "$" in the text also maps to id 0.
std::vector<std::int32_t> encode(std::string_view text, bool prependPad) {
    const auto clusters = StringUtils::graphemeClusters(text);
    const auto& ids = dictionary();
    std::vector<std::int32_t> result;
    result.reserve(clusters.size() + (prependPad ? 1 : 0));
    if (prependPad) result.push_back(0);
    for (const auto& cluster : clusters) {
        const auto found = ids.find(cluster);
        if (found != ids.end()) result.push_back(found->second);
    }
    return result;
}

} // namespace kelvane::StyleTTS2TextCleaner
