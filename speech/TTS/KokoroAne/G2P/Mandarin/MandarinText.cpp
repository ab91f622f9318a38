/*
 * Walks UTF-8 text scalar by scalar with ICU's macros and wraps ICU normalization for the parsers
 * built on it. Offsets and lengths are in bytes, so results can be used to cut the original text.
 * Ill-formed bytes never throw: decoding replaces them, while searching and trimming treat them as
 * matching nothing. The ICU calls take 32-bit lengths, so a text must be shorter than 2 GiB.
 */
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinText.h"

#include "platform/io/FileInput.h"
#include "platform/text/Utf8.h"
#include "speech/Shared/StringUtils.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <system_error>

namespace kelvane::MandarinText {

namespace fs = std::filesystem;

std::string_view withoutSignature(std::string_view text) {
    constexpr std::string_view signature = "\xEF\xBB\xBF";
    return text.starts_with(signature) ? text.substr(signature.size()) : text;
}

std::vector<char32_t> scalars(std::string_view text) {
    std::vector<char32_t> out;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    // The loop has no step of its own because U8_NEXT moves i past each sequence, ill-formed ones
    // included.
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::optional<char32_t> firstScalar(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(bytes, i, static_cast<std::int32_t>(text.size()), c);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::string utf8(char32_t scalar) {
    std::string out;
    tolvek::text::appendUtf8(out, scalar);
    return out;
}

bool isWhiteSpace(char32_t scalar) { return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE); }

// The tab is named separately because Unicode classes it as a control character. Line breaks are
// not blank here, unlike in isWhiteSpace.
bool isBlank(char32_t scalar) { return scalar == U'\t' || u_charType(static_cast<UChar32>(scalar)) == U_SPACE_SEPARATOR; }

std::optional<ByteRange> findScalar(std::string_view text, bool (*match)(char32_t)) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // The sign is tested before the cast, so match never sees the negative value that marks an
        // ill-formed sequence.
        if (c >= 0 && match(static_cast<char32_t>(c)))
            return ByteRange{static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)};
    }
    return std::nullopt;
}

std::string trimmed(std::string_view text, bool (*drop)(char32_t)) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    while (start < length) {
        std::int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        // An ill-formed sequence stops the trimming and stays in the result.
        if (c < 0 || !drop(static_cast<char32_t>(c))) break;
        start = next;
    }
    std::int32_t end = length;
    // Going back only as far as start keeps the range valid: text made wholly of dropped scalars
    // ends with start equal to end and gives an empty string. Two spaces, 中 and one space give
    // start 2 and end 5, the three bytes of 中.
    while (end > start) {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !drop(static_cast<char32_t>(c))) break;
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

std::string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance, so it must not be deleted.
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    // A failure here or below returns the input as it came, so callers cannot tell it from text
    // already composed.
    if (U_FAILURE(status) || !normalizer) return std::string(text);
    // The conversion to UTF-16 puts U+FFFD in place of ill-formed bytes, so such text comes back
    // changed.
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    const icu::UnicodeString composed = normalizer->normalize(unicode, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    composed.toUTF8String(out);
    return out;
}

std::vector<std::string> characters(std::string_view text) { return StringUtils::characters(text); }

// Splits the whole text just to count, so it costs as much as characters.
std::size_t characterCount(std::string_view text) { return StringUtils::characters(text).size(); }

} // namespace kelvane::MandarinText
