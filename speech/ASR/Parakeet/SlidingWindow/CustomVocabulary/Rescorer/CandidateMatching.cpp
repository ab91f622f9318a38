/*
 * Looks up the vocabulary terms that resemble a transcript word, taken alone or together with up
 * to three words after it. Following words are tried both glued on, to catch a term the recogniser
 * split, and as a spaced phrase, to catch terms of several words. Candidates come from a scan of
 * the prepared forms or from a BK-tree; either way they are scored with the same similarity and
 * pass one acceptance test before being sorted.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerText.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "speech/Shared/StringUtils.h"

#include <algorithm>
#include <cmath>

namespace kelvane {

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidateTermsForWord(
    const std::string& normalizedWord, const std::vector<std::string>& adjacentNormalized, float minSimilarity,
    std::optional<float> searchFloor) const {
    using rescorertext::characters;
    using rescorertext::lengthFactor;
    using rescorertext::similarity;
    // One term can appear several times, once for each span or form that reached its threshold;
    // nothing is deduplicated here.
    std::vector<CandidateMatch> matches;
    if (normalizedWord.empty()) return matches;
    const auto& terms = vocabulary_.terms();
    const auto accept = [&](const CustomVocabularyTerm& term, float score, std::int64_t span) {
        // A term's own threshold replaces the caller's in both directions: with 0.9 on the term
        // and 0.6 from the caller, a score of 0.8 is dropped. A NaN score fails the comparison
        // too, which keeps the sort below well defined.
        if (score >= term.minSimilarity().value_or(minSimilarity)) matches.push_back({term, score, span});
    };
    const std::size_t following = std::min<std::size_t>(adjacentNormalized.size(), 3);
    // An empty neighbour stops the gluing, since it would score the same text again under a wider
    // span.
    const bool hasFirst = following >= 1 && !adjacentNormalized[0].empty();
    const bool hasTwo = following >= 2 && hasFirst && !adjacentNormalized[1].empty();
    const std::string gluedTwo = hasFirst ? normalizedWord + adjacentNormalized[0] : "";
    const std::string gluedThree = hasTwo ? gluedTwo + adjacentNormalized[1] : "";
    const auto word = characters(normalizedWord);
    const auto two = characters(gluedTwo);
    const auto three = characters(gluedThree);

    // The scan also serves as the fallback when the tree is enabled but was not built.
    if (!useBKTree || !bkTree) {
        std::vector<rescorertext::Characters> phrases; // w and the first k following words, k = 1...
        for (std::size_t k = 1; k <= following; ++k) {
            phrases.push_back(characters(normalizedWord + " " + StringUtils::joined(adjacentNormalized, " ", 0, k)));
        }
        for (const auto& p : *prepared_) {
            if (p.normalizedText.empty()) continue;
            const auto& term = terms[p.index];
            const auto& text = p.normalizedCharacters;
            if (p.normalizedWords.size() <= 1) {
                accept(term, similarity(word, text), 1);
                // "key" followed by "board" glues to "keyboard" and matches that term with span 2.
                // The length factor punishes unequal lengths: 8 against 10 characters at
                // similarity 0.8 scores 0.8 * sqrt(0.8), about 0.72.
                if (hasFirst) accept(term, similarity(two, text) * lengthFactor(two.size(), text.size()), 2);
                if (hasTwo && three.size() >= 6) accept(term, similarity(three, text) * lengthFactor(three.size(), text.size()), 3);
            } else {
                // Phrase k holds k + 1 words, hence the span. Its word count need not equal the
                // term's; the similarity alone decides.
                for (std::size_t k = 1; k <= phrases.size(); ++k)
                    accept(term, similarity(phrases[k - 1], text), static_cast<std::int64_t>(k + 1));
            }
        }
    } else {
        const float floor = searchFloor.value_or(minSimilarity);
        // The lower of the two thresholds sets the search width, so a floor above `minSimilarity`
        // does not narrow the search.
        const float slack = 1.0f - std::min(minSimilarity, floor);
        const auto radius = [&](std::size_t characterCount, std::int64_t cap) {
            // Turns a similarity into an edit distance: slack 0.5 with 8 characters allows 4
            // edits, or the cap if that is smaller. Words under 3 characters count as 3, so one
            // character still allows 1 edit.
            const double wide = std::trunc(static_cast<double>(slack) * static_cast<double>(std::max<std::size_t>(3, characterCount)));
            // Must precede the cast, as converting a non-finite value to an integer is undefined.
            if (!std::isfinite(wide)) return cap;
            return static_cast<std::int64_t>(std::min(wide, static_cast<double>(cap)));
        };
        const auto query = [&](const std::string& text, std::size_t characterCount, std::int64_t cap, std::int64_t span, bool scaled) {
            const auto queryCharacters = characters(text);
            // The tree only narrows the field by distance; the score is computed afresh for each
            // hit, so a hit inside the radius can still be refused.
            for (const auto& found : bkTree->search(text, radius(characterCount, cap))) {
                const auto resultCharacters = characters(found.normalizedText);
                float score = similarity(queryCharacters, resultCharacters);
                if (scaled) score *= lengthFactor(resultCharacters.size(), queryCharacters.size());
                accept(found.term, score, span);
            }
        };
        query(normalizedWord, word.size(), bkTreeMaxDistance, 1, false);
        if (hasFirst) query(gluedTwo, two.size(), bkTreeMaxDistance, 2, true);
        if (hasTwo && three.size() > 5) query(gluedThree, three.size(), bkTreeMaxDistance, 3, true);
        // Phrases of 2 to min(3, |a|) + 1 words: the same spans of 2 to 4 words as the scan
        // path's multi-word terms.
        for (std::size_t k = 2; k <= following + 1; ++k) {
            const std::string phrase = normalizedWord + " " + StringUtils::joined(adjacentNormalized, " ", 0, k - 1);
            // Phrases get one more edit than words. Hits are not filtered by word count, so a
            // single-word term can also be returned for a phrase.
            query(phrase, characters(phrase).size(), bkTreeMaxDistance + 1, static_cast<std::int64_t>(k), false);
        }
    }
    // Best score first and, at equal scores, the longer span first. Remaining ties keep the order
    // in which they were found.
    std::stable_sort(matches.begin(), matches.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
        if (a.similarity != b.similarity) return a.similarity > b.similarity;
        return a.spanLength > b.spanLength;
    });
    return matches;
}

} // namespace kelvane
