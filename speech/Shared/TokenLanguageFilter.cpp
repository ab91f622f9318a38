/*
 * Picks, from a recognizer's top-K candidates, the highest-scoring one whose text fits a script,
 * judged by code-point ranges. filterTopK looks up each id, strips the word marks and asks matches
 * about the rest. The probability is then taken over all K logits, so rejected candidates still
 * lower the share of the chosen one.
 */
#include "speech/Shared/TokenLanguageFilter.h"

#include "speech/Shared/ASRConstants.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace kelvane::TokenLanguageFilter {

namespace {

using Range = std::pair<UChar32, UChar32>;

constexpr Range kLatin[] = {{0x20, 0x7F}, {0xA0, 0xFF}, {0x100, 0x17F}, {0x180, 0x24F}, {0x300, 0x36F}, {0x1E00, 0x1EFF}};
// The gaps between the ASCII ranges leave out A-Z (0x41-0x5A) and a-z (0x61-0x7A), so a Latin
// letter fails here and in the Greek table while digits and punctuation pass.
constexpr Range kCyrillic[] = {{0x20, 0x40}, {0x5B, 0x60}, {0x7B, 0x7F}, {0x400, 0x4FF}};
constexpr Range kGreek[] = {{0x20, 0x40}, {0x5B, 0x60}, {0x7B, 0x7F}, {0x300, 0x3FF}, {0x1F00, 0x1FFF}};

template <std::size_t N>
bool inRanges(UChar32 c, const Range (&ranges)[N]) {
    return std::any_of(std::begin(ranges), std::end(ranges), [c](const Range& r) { return r.first <= c && c <= r.second; });
}

bool allowed(UChar32 c, Script script) {
    switch (script) {
    case Script::latin: return inRanges(c, kLatin);
    case Script::cyrillic: return inRanges(c, kCyrillic);
    case Script::greek: return inRanges(c, kGreek);
    }
    return false;
}

std::string withoutWordMarks(std::string text) {
    const std::string_view mark = ASRConstants::sentencePieceWordBoundary;
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) text.erase(at, mark.size());
    return text;
}

} // namespace

bool matches(std::string_view text, Script script) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT advances i and yields a negative value for an ill-formed sequence.
        if (c < 0 || !allowed(c, script)) return false;
    }
    return true;
}

std::optional<Selection> filterTopK(const std::vector<int>& topKIds, const std::vector<float>& topKLogits,
                                    const std::unordered_map<int, std::string>& vocabulary, Script preferredScript) {
    const std::size_t k = std::min(topKIds.size(), topKLogits.size());
    std::optional<std::size_t> best;
    for (std::size_t j = 0; j < k; ++j) {
        const auto found = vocabulary.find(topKIds[j]);
        // An id without a vocabulary entry cannot be chosen, though its logit still counts in the
        // sum below.
        if (found == vocabulary.end()) continue;
        const std::string text = withoutWordMarks(found->second);
        if (!text.empty() && !matches(text, preferredScript)) continue;
        if (!best || topKLogits[j] > topKLogits[*best]) best = j;
    }
    if (!best) return std::nullopt;

    // Subtracting the largest logit keeps each exponential at 1 or below, so none overflows.
    // Logits 2, 1, 0 with the second chosen give 0.368 / 1.503, about 0.245. A non-finite maximum
    // leaves the probability at 0.
    const float top = *std::max_element(topKLogits.begin(), topKLogits.begin() + static_cast<long>(k));
    float probability = 0;
    if (std::isfinite(top)) {
        float sum = 0;
        for (std::size_t j = 0; j < k; ++j) sum += std::exp(topKLogits[j] - top);
        if (sum > 0) probability = std::clamp(std::exp(topKLogits[*best] - top) / sum, 0.0f, 1.0f);
    }
    return Selection{topKIds[*best], probability};
}

} // namespace kelvane::TokenLanguageFilter
