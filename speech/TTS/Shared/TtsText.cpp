#include "speech/TTS/Shared/TtsText.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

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

} // namespace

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
