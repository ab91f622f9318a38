#include "speech/TTS/Shared/PhonemeScalars.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace kelvane::PhonemeScalars {

namespace {

// The longest run of a letter and its marks read in another spelling, in UTF-16 units. Text
// in the stream-safe format has at most 30 marks in a row and no phoneme comes near that,
// while normalising a run costs time that grows with its square.
constexpr std::int32_t longestRespelledSegment = 64;

std::vector<char32_t> scalarsOf(const icu::UnicodeString& text) {
    std::vector<char32_t> scalars;
    scalars.reserve(static_cast<std::size_t>(text.length()));
    for (std::int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) scalars.push_back(static_cast<char32_t>(text.char32At(i)));
    return scalars;
}

} // namespace

std::vector<char32_t> read(std::string_view text, const std::function<bool(char32_t)>& known) {
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    std::vector<char32_t> written = scalarsOf(unicode);
    if (std::all_of(written.begin(), written.end(), known)) return written;

    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    const icu::Normalizer2* nfd = U_SUCCESS(status) ? icu::Normalizer2::getNFDInstance(status) : nullptr;
    if (U_FAILURE(status) || !nfc || !nfd) return written;

    const auto allKnown = [&](const std::vector<char32_t>& scalars) { return std::all_of(scalars.begin(), scalars.end(), known); };
    std::vector<char32_t> read;
    read.reserve(written.size());
    // Segments start where composition cannot reach back across: a letter and the marks after it.
    std::int32_t start = 0;
    while (start < unicode.length()) {
        std::int32_t end = unicode.moveIndex32(start, 1);
        while (end < unicode.length() && !nfc->hasBoundaryBefore(unicode.char32At(end))) end = unicode.moveIndex32(end, 1);
        const icu::UnicodeString segment = unicode.tempSubStringBetween(start, end);
        std::vector<char32_t> chosen = scalarsOf(segment);
        if (segment.length() <= longestRespelledSegment && !allKnown(chosen)) {
            for (const icu::Normalizer2* form : {nfc, nfd}) {
                UErrorCode formStatus = U_ZERO_ERROR;
                const icu::UnicodeString normalised = form->normalize(segment, formStatus);
                if (U_FAILURE(formStatus)) continue;
                std::vector<char32_t> candidate = scalarsOf(normalised);
                if (allKnown(candidate)) {
                    chosen = std::move(candidate);
                    break;
                }
            }
        }
        read.insert(read.end(), chosen.begin(), chosen.end());
        start = end;
    }
    return read;
}

} // namespace kelvane::PhonemeScalars
