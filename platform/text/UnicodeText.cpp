/*
 * Lowercases and composes UTF-8 text through ICU, converting to UTF-16 for the work and back again
 * for the result.
 */
#include "platform/text/UnicodeText.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace tolvek::text {

// The root locale keeps language-specific rules out, such as the Turkish dotless i. The result may
// differ in length from the input.
std::string unicodeLowercased(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// Composes a character only together with the marks that follow it: "e" and U+0301 become U+00E9.
// A character without marks is copied as it is, even where full NFC would replace it, as with
// U+212B.
std::string composedMarks(std::string_view text) {
    const icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    const auto isMark = [](UChar32 c) { return u_getCombiningClass(c) != 0; };
    icu::UnicodeString out;
    for (std::int32_t i = 0; i < in.length();) {
        // Moves by code point, so a surrogate pair is not split.
        std::int32_t end = in.moveIndex32(i, 1);
        while (end < in.length() && isMark(in.char32At(end))) end = in.moveIndex32(end, 1);
        const icu::UnicodeString cluster(in, i, end - i);
        UErrorCode clusterStatus = U_ZERO_ERROR;
        // True only if at least one mark was taken in. If ICU fails, the cluster is kept
        // unchanged.
        if (U_SUCCESS(status) && end > in.moveIndex32(i, 1)) {
            const icu::UnicodeString composed = nfc->normalize(cluster, clusterStatus);
            out.append(U_SUCCESS(clusterStatus) ? composed : cluster);
        } else {
            out.append(cluster);
        }
        i = end;
    }
    std::string utf8;
    out.toUTF8String(utf8);
    return utf8;
}

} // namespace tolvek::text
