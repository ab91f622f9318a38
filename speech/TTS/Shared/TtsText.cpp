#include "speech/TTS/Shared/TtsText.h"

#include "platform/text/UnicodeText.h"
#include "speech/textnorm/Driver.h"
#include "speech/textnorm/ReadingForm.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uscript.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace kelvane::TtsText {

namespace {

const std::uint8_t* bytes(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

UChar32 next(std::string_view text, std::int32_t& offset) {
    UChar32 c = 0;
    U8_NEXT(bytes(text), offset, static_cast<std::int32_t>(text.size()), c);
    return c < 0 ? 0xFFFD : c;
}

UChar32 previous(std::string_view text, std::int32_t start, std::int32_t& offset) {
    UChar32 c = 0;
    U8_PREV(bytes(text), start, offset, c);
    return c < 0 ? 0xFFFD : c;
}

bool isSpaceOrTab(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

bool isSpaceOrNewline(UChar32 c) { return isSpaceOrTab(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

template <typename Trimmed>
std::string trimming(std::string_view text, Trimmed&& trimmed) {
    std::int32_t begin = 0;
    std::int32_t end = static_cast<std::int32_t>(text.size());
    while (begin < end) {
        std::int32_t after = begin;
        if (!trimmed(next(text, after))) break;
        begin = after;
    }
    while (end > begin) {
        std::int32_t before = end;
        if (!trimmed(previous(text, begin, before))) break;
        end = before;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

bool isLineEnd(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool isBlank(char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }
bool isLetterOrMark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK)) != 0; }
bool isLetterOrDigit(char32_t c) { return isLetterOrMark(c) || u_isdigit(static_cast<UChar32>(c)); }
bool isHyphen(char32_t c) { return c == U'-' || c == 0x2010 || c == 0x2011; }
bool isVariationSelector(char32_t c) { return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF); }
// Characters that show nothing between two others: the zero-width ones, the soft hyphen, the
// marks of writing direction, the byte-order mark and the variation selectors.
bool isInvisible(char32_t c) {
    return c == 0xAD || c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || c == 0x2060 ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF || isVariationSelector(c);
}
// The first character after `at` that shows, 0 at the end of the text.
char32_t nextSeen(const std::u32string& in, std::size_t at) {
    for (std::size_t i = at + 1; i < in.size(); ++i)
        if (!isInvisible(in[i])) return in[i];
    return 0;
}

std::optional<std::u32string> plainForm(char32_t c);
// The first letter or digit a character reads as ("㎞" "k").
char32_t readAs(char32_t c) {
    const auto plain = plainForm(c);
    return plain ? plain->front() : c;
}

// Where a text broken at `at` (a hyphen or a soft hyphen) goes on on the next line: the index of
// the letter or digit that starts it, after the blanks, the line end and the blanks; nothing
// when no line end follows or no letter or digit comes after it.
std::optional<std::size_t> nextLineStart(const std::u32string& in, std::size_t at) {
    const auto blankOrInvisible = [](char32_t c) { return isBlank(c) || isInvisible(c); };
    std::size_t i = at + 1;
    while (i < in.size() && blankOrInvisible(in[i])) ++i;
    if (i == in.size() || !isLineEnd(in[i])) return std::nullopt;
    i += in[i] == U'\r' && i + 1 < in.size() && in[i + 1] == U'\n' ? 2 : 1;
    while (i < in.size() && blankOrInvisible(in[i])) ++i;
    if (i == in.size() || !isLetterOrDigit(readAs(in[i]))) return std::nullopt;
    return i;
}

// A joiner after a letter or digit of a script whose letters never join, where it changes nothing
// that is seen.
bool joinsNothing(char32_t joiner, const std::u32string& out) {
    if (joiner != 0x200C && joiner != 0x200D) return false;
    // The letter the marks before the joiner sit on.
    std::size_t base = out.size();
    while (base > 0 && (U_GET_GC_MASK(static_cast<UChar32>(out[base - 1])) & U_GC_M_MASK) != 0) --base;
    if (base == 0) return false;
    const char32_t before = out[base - 1];
    if (!isLetterOrDigit(before)) return false;
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(static_cast<UChar32>(before), &status);
    return U_SUCCESS(status) &&
           (script == USCRIPT_LATIN || script == USCRIPT_GREEK || script == USCRIPT_CYRILLIC || (before >= U'0' && before <= U'9'));
}

// The plain letters or digits a compatibility form stands for ("ﬁ" "fi", "Ａ" "A", "Ⅻ" "XII",
// "㎞" "km", "𝟏" "1"), the ASCII character of a full-width one ("，" ","); nothing for another
// character or one whose compatibility form says something else ("²" "2", "™" "TM", "№" "No",
// "㎡" "m2").
std::optional<std::u32string> plainForm(char32_t c) {
    if (c < 0x80) return std::nullopt;
    const auto type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_DECOMPOSITION_TYPE);
    const bool wide = type == U_DT_WIDE;
    const bool styled = type == U_DT_FONT || type == U_DT_SQUARE ||
                        (type == U_DT_COMPAT && (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_NL_MASK)) != 0);
    if (!wide && !styled) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status)) return std::nullopt;
    const icu::UnicodeString plain = nfkc->normalize(icu::UnicodeString(static_cast<UChar32>(c)), status);
    if (U_FAILURE(status) || plain.isEmpty()) return std::nullopt;
    // A digit stands for itself ("𝟏" "1"), never for part of a letter's form ("㎡" "m2").
    const bool digit = u_isdigit(static_cast<UChar32>(c)) != 0;
    std::u32string out;
    for (std::int32_t i = 0; i < plain.length(); i = plain.moveIndex32(i, 1)) {
        const auto p = static_cast<char32_t>(plain.char32At(i));
        const bool fits = wide ? p < 0x80 : digit ? (p >= U'0' && p <= U'9') : (p >= U'a' && p <= U'z') || (p >= U'A' && p <= U'Z');
        if (!fits) return std::nullopt;
        out.push_back(p);
    }
    return out;
}

// The words a line end broke joined again. A hyphen may be the word's own ("well-known") and
// stays, and the lexicons find a broken word under its letters; a soft hyphen shows only where
// the line breaks the word and goes.
std::u32string joiningBrokenWords(const std::u32string& in) {
    std::u32string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char32_t c = in[i];
        if (isHyphen(c) || c == 0xAD) {
            std::size_t before = out.size();
            while (before > 0 && isInvisible(out[before - 1])) --before;
            if (before > 0 && isLetterOrMark(readAs(out[before - 1])))
                if (const auto resume = nextLineStart(in, i)) {
                    if (c != 0xAD) out.push_back(c);
                    i = *resume - 1;
                    continue;
                }
        }
        out.push_back(c);
    }
    return out;
}

} // namespace

std::string readingForm(std::string_view text) {
    const std::u32string in = joiningBrokenWords(textnorm::toU32(tolvek::text::composedMarks(text)));
    std::u32string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char32_t c = in[i];
        if ((isInvisible(c) && c != 0x200C && c != 0x200D) || joinsNothing(c, out)) continue;
        if (c == U'\r' && i + 1 < in.size() && in[i + 1] == U'\n') continue;
        if (isLineEnd(c)) {
            out.push_back(U'\n');
        } else if (isHyphen(c)) {
            out.push_back(U'-');
        } else if ((c == 0x02BC || c == 0x2032) && !out.empty() && isLetterOrMark(out.back()) &&
                   isLetterOrMark(readAs(nextSeen(in, i)))) {
            out.push_back(U'\'');
        } else if (const auto plain = plainForm(c)) {
            out += *plain;
        } else {
            out.push_back(c);
        }
    }
    return textnorm::readingForm(textnorm::toUtf8(out), true, true);
}

std::string trimmingSpacesAndTabs(std::string_view text) { return trimming(text, isSpaceOrTab); }

std::string trimmingWhitespacesAndNewlines(std::string_view text) { return trimming(text, isSpaceOrNewline); }

char32_t firstScalar(std::string_view text) {
    if (text.empty()) return 0;
    std::int32_t offset = 0;
    return static_cast<char32_t>(next(text, offset));
}

bool isLetter(char32_t scalar) { return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_ALPHABETIC); }

bool isNumber(char32_t scalar) { return u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_NUMERIC_TYPE) != U_NT_NONE; }

bool isWhitespace(char32_t scalar) { return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE); }

std::vector<std::string> splitDroppingEmpty(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(separator, start), text.size());
        if (end > start) pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

bool containsNumber(std::string_view text) {
    for (std::int32_t offset = 0; offset < static_cast<std::int32_t>(text.size());) {
        if (isNumber(static_cast<char32_t>(next(text, offset)))) return true;
    }
    return false;
}

} // namespace kelvane::TtsText
