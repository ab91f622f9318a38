#include "speech/Shared/StringUtils.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <memory>

namespace kelvane::StringUtils {

namespace {

// Calls `each(start, end)` with the UTF-16 bounds of every extended grapheme cluster of
// `unicode`. Without ICU data, code units stand in for characters.
template <typename F>
void forEachCluster(const icu::UnicodeString& unicode, F&& each) {
    // One iterator per thread: creating one costs far more than a short comparison.
    thread_local UErrorCode breakStatus = U_ZERO_ERROR;
    thread_local std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), breakStatus));
    if (U_FAILURE(breakStatus) || !breaks) {
        for (int32_t i = 0; i < unicode.length(); ++i) each(i, i + 1);
        return;
    }
    breaks->setText(unicode);
    int32_t start = breaks->first();
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) each(start, end);
}

icu::UnicodeString unicodeOf(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

} // namespace

std::vector<std::u16string> graphemeClusters(std::string_view text) {
    std::vector<std::u16string> clusters;
    if (text.empty()) return clusters;
    const icu::UnicodeString unicode = unicodeOf(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    forEachCluster(unicode, [&](int32_t start, int32_t end) {
        UErrorCode normalizeStatus = U_ZERO_ERROR;
        icu::UnicodeString kept = unicode.tempSubStringBetween(start, end);
        // A run past the stream-safe format's 30 marks is no character of any writing system
        // and is compared as written: putting its marks in order costs the square of its length.
        if (U_SUCCESS(status) && nfc && end - start <= 64) {
            const icu::UnicodeString cluster = nfc->normalize(kept, normalizeStatus);
            if (U_SUCCESS(normalizeStatus)) kept = cluster;
        }
        clusters.emplace_back(reinterpret_cast<const char16_t*>(kept.getBuffer()), static_cast<std::size_t>(kept.length()));
    });
    return clusters;
}

std::vector<std::string> characters(std::string_view text) {
    std::vector<std::string> characters;
    if (text.empty()) return characters;
    const icu::UnicodeString unicode = unicodeOf(text);
    forEachCluster(unicode, [&](int32_t start, int32_t end) {
        std::string cluster;
        unicode.tempSubStringBetween(start, end).toUTF8String(cluster);
        characters.push_back(std::move(cluster));
    });
    return characters;
}

std::vector<icu::UnicodeString> characters(const icu::UnicodeString& text) {
    std::vector<icu::UnicodeString> characters;
    forEachCluster(text, [&](int32_t start, int32_t end) { characters.push_back(text.tempSubStringBetween(start, end)); });
    return characters;
}

int levenshteinDistance(std::string_view a, std::string_view b) {
    return levenshteinDistance(graphemeClusters(a), graphemeClusters(b));
}

std::string characterCountText(std::string_view text) { return std::to_string(characters(text).size()); }

std::string joined(const std::vector<std::string>& parts, std::string_view separator, std::size_t first, std::size_t count) {
    std::string text;
    for (std::size_t i = first; i < parts.size() && i - first < count; ++i) {
        if (i > first) text += separator;
        text += parts[i];
    }
    return text;
}

} // namespace kelvane::StringUtils
