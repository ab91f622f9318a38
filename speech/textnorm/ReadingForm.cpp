#include "speech/textnorm/ReadingForm.h"

#include "platform/text/UnicodeText.h"
#include "speech/textnorm/Driver.h"
#include "speech/textnorm/FractionCharacters.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include <optional>
#include <string>

namespace textnorm {
namespace {

bool isSpaceWithinLine(char32_t c) { return c == 0xA0 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F; }

// Characters that are not seen and not said: the soft hyphen, the marks of writing direction, the
// word joiner and the byte-order mark (a file saved with one starts with it). The joiners U+200C
// and U+200D stay: they shape Indic letters and emoji.
bool isUnseen(char32_t c) {
    return c == 0xAD || c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || c == 0x2060 ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

bool isWordChar(char32_t c) { return u_isalnum(UChar32(c)) != 0; }
bool isAsciiDigit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool isWideDigit(char32_t c) { return c >= 0xFF10 && c <= 0xFF19; }
bool isAnyDigit(char32_t c) { return u_isdigit(UChar32(c)) != 0; } // of every script: "१०"
// The full-width "." and "/", which join digits as the ASCII ones do. The full-width comma and
// colon are the ordinary ones of Chinese and Japanese sentences ("3.5，12", "3：1"), kept.
bool isWideNumberMark(char32_t c) { return c == 0xFF0E || c == 0xFF0F; }

// The letter a superscript letter stands for ("ᵉ" e, "ʳ" r), nothing for another character. The
// ordinal indicators "ª" and "º" are letters of their own in Spanish ("1.º"), kept.
std::optional<char32_t> superscriptLetter(char32_t c) {
    if (c == 0xAA || c == 0xBA || u_getIntPropertyValue(UChar32(c), UCHAR_DECOMPOSITION_TYPE) != U_DT_SUPER) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    icu::UnicodeString plain;
    if (U_FAILURE(status) || !nfkd->getDecomposition(UChar32(c), plain) || plain.length() != 1) return std::nullopt;
    const char16_t letter = plain.charAt(0);
    if (!((letter >= u'a' && letter <= u'z') || (letter >= u'A' && letter <= u'Z'))) return std::nullopt;
    return char32_t(letter);
}

// An ending of an ordinal written with digits as it is typed on the line, nothing for other
// letters: English "st", "nd", "rd", "th", French "er", "re", "e", and the Spanish "o" and "a",
// which are typed as the ordinal indicators "º" and "ª".
std::optional<std::u32string> typedOrdinalEnding(const std::u32string& ending) {
    if (ending == U"o") return U"\u00BA";
    if (ending == U"a") return U"\u00AA";
    for (const char32_t* e : {U"st", U"nd", U"rd", U"th", U"er", U"re", U"e"})
        if (ending == e) return ending;
    return std::nullopt;
}

// A fraction character ("½", "⅞") with digits ("1/2"), nothing for another character.
std::optional<std::string> fractionWithDigits(char32_t c) {
    for (const FractionCharacter& f : kFractionCharacters)
        if (f.character == c) return std::to_string(f.numerator) + "/" + std::to_string(f.denominator);
    return std::nullopt;
}

} // namespace

std::string readingForm(const std::string& text, bool spaced, bool fractionCharacters) {
    const std::u32string in = toU32(tolvek::text::composedMarks(text));
    std::u32string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char32_t c = in[i];
        if (isUnseen(c)) continue;
        // An ordinal's ending set as superscript letters ("1ᵉʳ", "2ᵉ", "1.ᵉʳ", "1ˢᵗ"), as ICU
        // and typesetters write it, is the ending typed on the line; other superscripts after a
        // number ("2ⁿ") are powers, kept.
        if (const std::size_t n = out.size();
            ((n > 0 && isAnyDigit(out[n - 1])) || (n > 1 && out[n - 1] == U'.' && isAnyDigit(out[n - 2]))) && superscriptLetter(c)) {
            std::u32string ending;
            std::size_t end = i;
            for (; end < in.size(); ++end) {
                const auto letter = superscriptLetter(in[end]);
                if (!letter) break;
                ending.push_back(*letter);
            }
            if (const auto typed = typedOrdinalEnding(ending)) {
                out += *typed;
                i = end - 1;
                continue;
            }
        }
        const bool digitBeside = (!out.empty() && isAnyDigit(out.back())) || (i + 1 < in.size() && isAnyDigit(in[i + 1]));
        if (const auto fraction = fractionWithDigits(c); fraction && !fractionCharacters && !digitBeside) {
            out.append(fraction->begin(), fraction->end());
            continue;
        }
        if (isWideDigit(c)) c = U'0' + (c - 0xFF10);
        else if (isWideNumberMark(c) && !out.empty() && isAsciiDigit(out.back()) && i + 1 < in.size() &&
                 (isAsciiDigit(in[i + 1]) || isWideDigit(in[i + 1])))
            c -= 0xFEE0;
        else if (spaced && isSpaceWithinLine(c)) c = U' ';
        else if (spaced && c == 0x2019 && i + 1 < in.size() &&
                 (isAsciiDigit(in[i + 1]) || (i > 0 && isWordChar(in[i - 1]) && isWordChar(in[i + 1]))))
            c = U'\'';
        out.push_back(c);
    }
    return toUtf8(out);
}

} // namespace textnorm
