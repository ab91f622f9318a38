#include "speech/ASR/Canary/CanaryKeywordBooster.h"

#include "platform/text/UnicodeText.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/StringUtils.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

namespace kelvane {

namespace {

constexpr int spotterBlankId = 1024;
constexpr float loadedMaxSimilarity = 0.97f;

const AppLogger& keywordBoosterLogger() {
    static const AppLogger log("CanaryKeywordBooster");
    return log;
}

// The transcript's words: it is split at the space character alone, as the recognizer writes it.
std::vector<std::string> splitAtSpaces(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(' ', start), text.size());
        if (end > start) words.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// A term's words: split at any white space, so a term of tabs, no-break or ideographic spaces
// alone has none, and "New\u00a0York" is two words written "New York".
std::vector<std::string> termWords(const CustomVocabularyTerm& term) { return VocabularyText::splitAtWhiteSpace(term.text()); }

// The canonical composition, for ordering texts by code point as equal texts compare equal
// however they are composed.
std::string canonical(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return text;
    const icu::UnicodeString normalized = nfc->normalize(icu::UnicodeString::fromUTF8(text), status);
    if (U_FAILURE(status)) return text;
    std::string result;
    normalized.toUTF8String(result);
    return result;
}

struct HeldTerm {
    CustomVocabularyTerm term;
    float score;
    double startTime;
};

} // namespace

CanaryKeywordBooster::CanaryKeywordBooster(CtcKeywordSpotter spotter, CtcTokenizer tokenizer, float minScore, float minSimilarity,
                                           float maxSimilarity, bool insertOnMiss, float insertScoreFloor)
    : spotter_(std::move(spotter)), tokenizer_(std::move(tokenizer)), minScore_(minScore), minSimilarity_(minSimilarity),
      maxSimilarity_(maxSimilarity), insertOnMiss_(insertOnMiss), insertScoreFloor_(insertScoreFloor) {}

CanaryKeywordBooster CanaryKeywordBooster::load(float minScore, float minSimilarity, bool insertOnMiss, float insertScoreFloor) {
    const std::filesystem::path folder = CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, false);
    CtcModels models = CtcModels::load(folder, CtcModelVariant::ctc110m);
    CtcTokenizer tokenizer = CtcTokenizer::load();
    return CanaryKeywordBooster(CtcKeywordSpotter(std::move(models), spotterBlankId), std::move(tokenizer), minScore, minSimilarity,
                                loadedMaxSimilarity, insertOnMiss, insertScoreFloor);
}

std::string CanaryKeywordBooster::normalize(std::string_view text) {
    std::string result;
    for (const std::string& character : StringUtils::characters(tolvek::text::unicodeLowercased(text))) {
        const icu::UnicodeString cluster = icu::UnicodeString::fromUTF8(character);
        if (cluster.length() > 0 && (U_GET_GC_MASK(cluster.char32At(0)) & U_GC_P_MASK) != 0) continue;
        result += character;
    }
    return result;
}

CustomVocabularyContext CanaryKeywordBooster::tokenized(const CustomVocabularyContext& vocabulary) const {
    std::vector<CustomVocabularyTerm> terms;
    terms.reserve(vocabulary.terms().size());
    for (const CustomVocabularyTerm& term : vocabulary.terms()) {
        // A term without a visible letter or digit (empty, white space, invisible characters)
        // has nothing to spot or to write.
        if (!VocabularyText::hasVisibleLetterOrDigit(term.text())) continue;
        if (term.ctcTokenIds() && !term.ctcTokenIds()->empty()) {
            terms.push_back(term);
            continue;
        }
        terms.emplace_back(term.text(), term.weight(), term.aliases(), term.tokenIds(),
                           tokenizer_.bpeTokenizer().encode(term.text(), false, true), std::nullopt);
    }
    return CustomVocabularyContext(std::move(terms), vocabulary.alpha(), vocabulary.minCtcScore(), vocabulary.minSimilarity(),
                                   vocabulary.minCombinedConfidence(), vocabulary.minTermLength());
}

CanaryKeywordBooster::Result CanaryKeywordBooster::boost(const std::string& transcript, const std::vector<float>& audioSamples,
                                                         const CustomVocabularyContext& vocabulary) const {
    const auto spotted = spotter_.spotKeywordsWithLogProbs(audioSamples, tokenized(vocabulary), minScore_);

    // The best detection of each term by its lower-cased text; the first of equal scores stays.
    std::vector<std::string> order;
    std::map<std::string, HeldTerm> held;
    for (const auto& detection : spotted.detections) {
        if (!(detection.score >= minScore_)) continue;
        const std::string& key = detection.term.textLowercased();
        const auto found = held.find(key);
        if (found == held.end()) {
            order.push_back(key);
            held.emplace(key, HeldTerm{detection.term, detection.score, detection.startTime});
        } else if (detection.score > found->second.score) {
            found->second = HeldTerm{detection.term, detection.score, detection.startTime};
        }
    }

    Result result;
    for (const std::string& key : order) result.detected.push_back(held.at(key).term.text());
    std::stable_sort(result.detected.begin(), result.detected.end(),
                     [](const std::string& a, const std::string& b) { return canonical(a) < canonical(b); });
    if (held.empty()) {
        result.text = transcript;
        return result;
    }

    // Each term split into its words once: the order and the rewriting below both need them.
    // Its words are also what it is compared as, joined at single spaces and lower-cased, since
    // the transcript is compared joined the same way: a term written with a no-break space, a
    // tab or two spaces is found where its words stand.
    struct Ranked {
        const HeldTerm* entry;
        std::vector<std::string> words;
        std::string lowered;
    };
    std::vector<Ranked> entries;
    for (const std::string& key : order) {
        const HeldTerm& entry = held.at(key);
        std::vector<std::string> words = termWords(entry.term);
        std::string lowered = canonical(tolvek::text::unicodeLowercased(StringUtils::joined(words, " ")));
        entries.push_back({&entry, std::move(words), std::move(lowered)});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Ranked& a, const Ranked& b) {
        if (a.words.size() != b.words.size()) return a.words.size() > b.words.size();
        return a.entry->score > b.entry->score;
    });

    std::vector<std::string> words = splitAtSpaces(transcript);
    const double duration = std::max(static_cast<double>(audioSamples.size()) / 16000.0, 0.001);
    std::size_t replacements = 0, insertions = 0;
    for (const Ranked& ranked : entries) {
        const HeldTerm& entry = *ranked.entry;
        const std::string& lowered = ranked.lowered;
        // Both sides composed: a term written with decomposed accents is found in the
        // transcript's precomposed text.
        if (canonical(tolvek::text::unicodeLowercased(StringUtils::joined(words, " "))).find(lowered) != std::string::npos) continue;
        const std::vector<std::string>& spelled = ranked.words;
        const std::size_t n = spelled.size(); // at least one: wordless terms were left out

        float bestSimilarity = 0.0f;
        std::optional<std::size_t> bestStart;
        if (words.size() >= n) {
            for (std::size_t start = 0; start + n <= words.size(); ++start) {
                const float similarity =
                    VocabularyRescorer::stringSimilarity(normalize(StringUtils::joined(words, " ", start, n)), lowered);
                if (similarity > bestSimilarity) {
                    bestSimilarity = similarity;
                    bestStart = start;
                }
            }
        }
        if (bestStart && bestSimilarity >= minSimilarity_ && bestSimilarity < maxSimilarity_) {
            const auto at = words.begin() + static_cast<std::ptrdiff_t>(*bestStart);
            words.erase(at, at + static_cast<std::ptrdiff_t>(n));
            words.insert(words.begin() + static_cast<std::ptrdiff_t>(*bestStart), spelled.begin(), spelled.end());
            result.applied.push_back(entry.term.text());
            ++replacements;
            continue;
        }
        if (insertOnMiss_ && entry.score >= insertScoreFloor_ && !words.empty()) {
            double ratio = entry.startTime / duration;
            if (!(ratio > 0.0)) ratio = 0.0;
            ratio = std::min(ratio, 1.0);
            const double count = static_cast<double>(words.size());
            const auto position = std::min(static_cast<std::size_t>(std::round(ratio * count)), words.size());
            words.insert(words.begin() + static_cast<std::ptrdiff_t>(position), spelled.begin(), spelled.end());
            result.applied.push_back(entry.term.text());
            ++insertions;
        }
    }
    keywordBoosterLogger().info("Canary boost: " + std::to_string(result.detected.size()) + " detected, " +
                                std::to_string(replacements) + " replaced, " + std::to_string(insertions) + " inserted");
    result.text = StringUtils::joined(words, " ");
    return result;
}

} // namespace kelvane
