#include "speech/textnorm/ReadingForm.h"

#include "platform/text/UnicodeText.h"
#include "speech/textnorm/Driver.h"
#include "speech/textnorm/FractionCharacters.h"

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
