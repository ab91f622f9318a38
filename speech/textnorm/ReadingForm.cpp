#include "speech/textnorm/ReadingForm.h"

#include "platform/text/UnicodeText.h"
#include "speech/textnorm/Driver.h"

#include <unicode/uchar.h>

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

// The fraction characters ("½", "¾", "⅞" ...) with digits, nothing for other characters.
const char* fractionWithDigits(char32_t c) {
    switch (c) {
    case 0xBC: return "1/4";
    case 0xBD: return "1/2";
    case 0xBE: return "3/4";
    case 0x2150: return "1/7";
    case 0x2151: return "1/9";
    case 0x2152: return "1/10";
    case 0x2153: return "1/3";
    case 0x2154: return "2/3";
    case 0x2155: return "1/5";
    case 0x2156: return "2/5";
    case 0x2157: return "3/5";
    case 0x2158: return "4/5";
    case 0x2159: return "1/6";
    case 0x215A: return "5/6";
    case 0x215B: return "1/8";
    case 0x215C: return "3/8";
    case 0x215D: return "5/8";
    case 0x215E: return "7/8";
    default: return nullptr;
    }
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
        if (const char* fraction = fractionWithDigits(c); fraction && !fractionCharacters && !digitBeside) {
            for (const char* p = fraction; *p; ++p) out.push_back(char32_t(*p));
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
