/*
 * Classifies and trims UTF-8 text one code point at a time with ICU. Malformed bytes are read as
 * U+FFFD, which Unicode classes as a symbol, so they count as punctuation and are trimmed. The
 * word mark "▁" is a symbol too, so a bare "▁" or "▁," is punctuation only.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/PieceText.h"

#include "speech/Shared/ASRConstants.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kelvane::PieceText {

namespace {

// The code point at `offset` (advanced past it); U+FFFD for a malformed sequence.
UChar32 next(std::string_view text, std::int32_t& offset) {
    UChar32 c = 0;
    // U8_NEXT reads without a bounds check at the start, so `offset` must be below the size. It
    // moves on even over a malformed byte, which lets the callers' loops end.
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), offset, static_cast<std::int32_t>(text.size()), c);
    return c < 0 ? 0xFFFD : c;
}

bool isPunctuationOrSymbol(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_P_MASK | U_GC_S_MASK)) != 0; }
bool isWhiteSpace(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }
bool isTrimmed(UChar32 c) { return isPunctuationOrSymbol(c) || isWhiteSpace(c); }

} // namespace

bool startsWord(std::string_view piece) {
    return piece.starts_with(ASRConstants::sentencePieceWordBoundary) || piece.starts_with(' ');
}

std::string_view withoutWordStart(std::string_view piece) {
    if (piece.starts_with(ASRConstants::sentencePieceWordBoundary))
        return piece.substr(ASRConstants::sentencePieceWordBoundary.size());
    if (piece.starts_with(' ')) return piece.substr(1);
    return piece;
}

bool isPunctuationOnly(std::string_view text) {
    // The loop below would call an empty text punctuation.
    if (text.empty()) return false;
    for (std::int32_t offset = 0; offset < static_cast<std::int32_t>(text.size());)
        if (!isPunctuationOrSymbol(next(text, offset))) return false;
    return true;
}

std::string trimPunctuationAndSpace(std::string_view text) {
    std::int32_t begin = 0;
    std::int32_t end = static_cast<std::int32_t>(text.size());
    while (begin < end) {
        std::int32_t after = begin;
        if (!isTrimmed(next(text, after))) break;
        begin = after;
    }
    // For "(Hi!) " the first loop leaves begin at 1 and this one walks end from 6 to 3, giving
    // "Hi". Text that is trimmed entirely has begin == end already.
    while (end > begin) {
        std::int32_t before = end;
        UChar32 c = 0;
        U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), begin, before, c);
        if (!isTrimmed(c < 0 ? 0xFFFD : c)) break;
        end = before;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

bool startsWithLetter(std::string_view text) {
    if (text.empty()) return false;
    std::int32_t offset = 0;
    return u_hasBinaryProperty(next(text, offset), UCHAR_ALPHABETIC);
}

} // namespace kelvane::PieceText
