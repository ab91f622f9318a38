#include "speech/Shared/StringUtils.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <memory>

namespace kelvane::StringUtils {

std::vector<std::u16string> graphemeClusters(std::string_view text) {
    std::vector<std::u16string> clusters;
    if (text.empty()) return clusters;
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // One iterator per thread: creating one costs far more than a short comparison.
    thread_local UErrorCode breakStatus = U_ZERO_ERROR;
    thread_local std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), breakStatus));
    UErrorCode status = breakStatus;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || !breaks || !nfc) {
        // Without ICU data, code units stand in for characters.
        for (int32_t i = 0; i < unicode.length(); ++i) clusters.emplace_back(1, static_cast<char16_t>(unicode[i]));
        return clusters;
    }
    breaks->setText(unicode);
    int32_t start = breaks->first();
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
        UErrorCode normalizeStatus = U_ZERO_ERROR;
        const icu::UnicodeString cluster = nfc->normalize(unicode.tempSubStringBetween(start, end), normalizeStatus);
        const icu::UnicodeString& kept = U_SUCCESS(normalizeStatus) ? cluster : unicode.tempSubStringBetween(start, end);
        clusters.emplace_back(reinterpret_cast<const char16_t*>(kept.getBuffer()), static_cast<std::size_t>(kept.length()));
    }
    return clusters;
}

int levenshteinDistance(std::string_view a, std::string_view b) {
    return levenshteinDistance(graphemeClusters(a), graphemeClusters(b));
}

} // namespace kelvane::StringUtils
