/*
 * Finds runs of recognised words that may be misheard vocabulary terms and has each one settled by
 * a comparison of CTC scores. runPass normalises the words into a Pass, then looks for candidates
 * either word by word, through findCandidateTermsForWord, or term by term, with a keyword-spotter
 * search added for small vocabularies. Text filters come first, because submit runs CTC searches
 * for each candidate it is given; it records the candidate and queues it in Pass::pending if it
 * wins. finalizeReplacements turns that queue into the output, so the queue must be complete by
 * then. The vectors in a Pass run parallel to the word list.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerText.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.h"
#include "speech/Shared/StringUtils.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace kelvane {

namespace {

// Lower bound for a span of several words, even where the pass or the term asks for less.
constexpr float multiWordFloor = 0.55f;
// A neighbour at least this close to a one-word form is a likely match by itself, so it is not
// glued to the word before it.
constexpr float mergeBlockingSimilarity = 0.9f;
// Larger vocabularies go without the spotter search.
constexpr std::size_t rescueMaxTerms = 10;
// A detection covering more words than this is dropped, not cut down.
constexpr std::size_t rescueMaxSpan = 4;
constexpr float rescueMinScore = -10.0f;

} // namespace

// The working state of one pass.
struct VocabularyRescorer::Pass {
    // The references point at the caller's data, so a Pass must not outlive the call that builds
    // it. It is filled as an aggregate in two places, which makes the field order binding: with
    // cbw and minSimilarity swapped, both being floats, the code would still compile.
    const std::vector<WordTiming>& words;
    const CtcLogProbMatrix& logProbs;
    double frameDuration;
    float cbw;
    double marginSeconds;
    float minSimilarity;
    // Null when nobody wants the evidence, as in ctcTokenRescore.
    CandidateEvidenceCollector* evidence;
    // One entry for each word, empty when normalising leaves nothing of it. The searches that
    // start from a single word skip an empty entry and do not join words across it.
    std::vector<std::string> normalizedWords;
    // Filled by runPass only. The Pass built in collectSpotterAnchoredCandidates has just
    // normalizedWords, so a one-word spanThreshold there would read past the end of
    // characterCounts.
    std::vector<rescorertext::Characters> normalizedCharacters;
    // Holds only candidates that won their CTC comparison, in the order they were submitted.
    std::vector<PendingReplacement> pending;
    // Of each word glued to the next one and to the next two (empty where there are none),
    // and its length: the same for every term, so worked out once.
    std::vector<rescorertext::Characters> gluedTwo;
    std::vector<rescorertext::Characters> gluedThree;
    std::vector<std::int64_t> characterCounts;

    // The words as recognised, joined by single spaces. submit keeps this text as the original
    // phrase; before it is compared with a form it has to go through normalizeForSimilarity. The
    // span must lie inside `words`.
    std::string phrase(std::size_t first, std::size_t length) const {
        std::string text;
        for (std::size_t i = first; i < first + length; ++i) {
            if (i > first) text += ' ';
            text += words[i].word;
        }
        return text;
    }
    // The similarity a span of `length` words from `first` must reach, or nothing when it
    // is dropped: more than one word needs 0.55, and 0.85 with a stop word among them; one
    // word follows the length-ratio rule and is dropped when it is a stop word.
    std::optional<float> spanThreshold(std::size_t first, std::size_t length, float threshold, std::int64_t termCharacters) const {
        if (length > 1) {
            std::vector<std::string> spanWords(normalizedWords.begin() + static_cast<std::ptrdiff_t>(first),
                                               normalizedWords.begin() + static_cast<std::ptrdiff_t>(first + length));
            // The floor is applied first and a stop word can then only raise the result: a minimum
            // of 0.5 becomes 0.55, or 0.85 with "of" in the span, while a minimum of 0.9 stays
            // 0.9.
            return checkStopwordRules(normalizedWords[first], static_cast<std::int64_t>(length), spanWords,
                                      std::max(threshold, multiWordFloor))
                .adjustedMinSimilarity;
        }
        // A lone stop word is dropped however similar it is; inside a longer span it only raises
        // the bar.
        if (stopwords().contains(normalizedWords[first])) return std::nullopt;
        // With a minimum of 0.6, a 3-character word against a 5-character term has the ratio 0.6,
        // below 3/4, and must reach 0.8; a 4-character word has the ratio 0.8 and keeps 0.6.
        return rescorertext::lengthRatioThreshold(characterCounts[first], termCharacters, threshold);
    }
    // Joins words that are normalised already. The word-centric pass calls it only for runs
    // without empty words, so no doubled spaces arise.
    std::string normalizedSpan(std::size_t first, std::size_t length) const {
        return StringUtils::joined(normalizedWords, " ", first, length);
    }
};

// Joins the token ranges of neighbouring words into one half-open range. Each word must have a
// range, the positions must be consecutive, and each range must begin where the one before ends:
// [4, 6) and [6, 9) give [4, 9), but [4, 6) and [7, 9) give nothing, because token 6 belongs to
// neither word.
std::optional<VocabularyRescorer::TokenRange> VocabularyRescorer::tokenRange(const std::vector<std::int64_t>& positions,
                                                                             const std::vector<WordTiming>& wordTimings) {
    if (positions.empty()) return std::nullopt;
    for (const auto p : positions) {
        if (p < 0 || p >= static_cast<std::int64_t>(wordTimings.size())) return std::nullopt;
    }
    // A copy, since its upper end is moved along in the loop.
    auto running = wordTimings[static_cast<std::size_t>(positions.front())].tokenRange;
    if (!running) return std::nullopt;
    for (std::size_t k = 1; k < positions.size(); ++k) {
        if (positions[k] != positions[k - 1] + 1) return std::nullopt;
        const auto& next = wordTimings[static_cast<std::size_t>(positions[k])].tokenRange;
        if (!next || next->lower != running->upper) return std::nullopt;
        running->upper = next->upper;
    }
    return running;
}

// Maps a stretch of time to the words it touches, ends included, so a word that ends exactly at
// `start` still counts. If it touches none, the word with the nearest middle is returned, so for a
// valid stretch and at least one word the result is not empty.
std::vector<std::int64_t> VocabularyRescorer::wordIndices(const std::vector<WordTiming>& wordTimings, double start, double end) {
    std::vector<std::int64_t> positions;
    // Written as a negation so that NaN times end here as well as empty or reversed stretches.
    if (wordTimings.empty() || !(start < end)) return positions;
    for (std::size_t i = 0; i < wordTimings.size(); ++i) {
        const auto& word = wordTimings[i];
        if (word.endTime < start) continue;
        // Relies on the words being in time order: the first one to start after the end closes the
        // search.
        if (word.startTime > end) break;
        const auto position = static_cast<std::int64_t>(i);
        // Only the leading run of consecutive positions counts.
        if (!positions.empty() && positions.back() + 1 != position) break;
        positions.push_back(position);
    }
    if (!positions.empty()) return positions;
    // The stretch lies in a pause. For words at 0-0.4 s and 0.6-1.0 s and a stretch of 0.45-0.5 s,
    // the middle 0.475 is 0.275 from the first word's middle and 0.325 from the second's, so the
    // first is taken.
    const double middle = (start + end) / 2;
    std::size_t nearest = 0;
    double best = std::abs((wordTimings[0].startTime + wordTimings[0].endTime) / 2 - middle);
    for (std::size_t i = 1; i < wordTimings.size(); ++i) {
        const double distance = std::abs((wordTimings[i].startTime + wordTimings[i].endTime) / 2 - middle);
        // Strictly less, so the earlier word wins a tie.
        if (distance < best) {
            best = distance;
            nearest = i;
        }
    }
    return {static_cast<std::int64_t>(nearest)};
}

// The common end of the three searches: builds the candidate, scores it, records it and queues it
// if it won. Callers have done the text filtering, and the span must be non-empty and inside the
// words, since its first and last word are read without a check.
void VocabularyRescorer::submit(Pass& pass, CandidateOrigin origin, const PreparedTerm& term, std::int64_t first, std::int64_t length,
                                float similarity, std::optional<std::string> matchedAlias) const {
    CTCMatchCandidate candidate;
    candidate.origin = origin;
    candidate.originalPhrase = pass.phrase(static_cast<std::size_t>(first), static_cast<std::size_t>(length));
    candidate.vocabTerm = vocabulary_.terms()[term.index].text();
    candidate.matchedAlias = std::move(matchedAlias);
    candidate.vocabTokens = term.tokens;
    candidate.similarity = similarity;
    candidate.spanLength = length;
    for (std::int64_t p = first; p < first + length; ++p) candidate.spanIndices.push_back(p);
    // Stays empty when the words' token ranges are absent or do not meet; the candidate is scored
    // all the same.
    candidate.tokenRange = tokenRange(candidate.spanIndices, pass.words);
    candidate.spanStartTime = pass.words[static_cast<std::size_t>(first)].startTime;
    candidate.spanEndTime = pass.words[static_cast<std::size_t>(first + length - 1)].endTime;
    auto result = evaluateCTCMatch(candidate, pass.logProbs, pass.frameDuration, pass.cbw, pass.marginSeconds);
    // Losers are recorded too. This has to come before the push below, which moves candidate and
    // result away; the id ties the queued entry to its evidence.
    const auto id = recordCandidateEvidence(candidate, result, pass.evidence);
    if (debugMode) {
        logger().debug("candidate: term #" + std::to_string(term.index) + ", words " + std::to_string(first) + "-" +
                       std::to_string(first + length - 1) + ", " + (result.shouldReplace ? "won" : "lost"));
    }
    if (result.shouldReplace) pass.pending.push_back({id, std::move(candidate), std::move(result), similarity});
}

namespace {

// The best similarity of a text to some forms, the first form kept on ties; 0 and no alias
// unless some form is above 0.
struct Best {
    float similarity = 0;
    std::optional<std::string> alias;
};

// Only forms whose word count satisfies `wanted` are compared. formCharacters[f] is the split text
// of forms[f], so the two vectors must keep the same order and length.
Best bestOf(const rescorertext::Characters& text, const VocabularyRescorer::PreparedTerm& term, bool (*wanted)(std::int64_t)) {
    Best best;
    for (std::size_t f = 0; f < term.forms.size(); ++f) {
        if (!wanted(term.forms[f].wordCount)) continue;
        const float s = rescorertext::similarity(text, term.formCharacters[f]);
        if (s > best.similarity) best = {s, term.forms[f].matchedAlias};
    }
    return best;
}

bool singleWord(std::int64_t count) { return count == 1; }
bool multiWord(std::int64_t count) { return count > 1; }
bool anyCount(std::int64_t) { return true; }

// Exact match on normalised text, so `text` must have been normalised in the same way as the
// forms.
bool inFormSet(const VocabularyRescorer::PreparedTerm& term, const std::string& text) {
    return std::any_of(term.forms.begin(), term.forms.end(), [&](const auto& form) { return form.normalized == text; });
}

} // namespace

// Looks for one term across the whole transcript, in two rounds: spans of several words against
// its multi-word forms, then single words, alone or glued to the next one or two, against its
// one-word forms. Both rounds may submit overlapping spans; nothing is resolved here.
void VocabularyRescorer::termCentricCandidates(Pass& pass, const PreparedTerm& term) const {
    const auto& vocabTerm = vocabulary_.terms()[term.index];
    // A term without tokens has nothing for the CTC search to score.
    if (term.textCharacters < vocabulary_.minTermLength() || term.tokens.empty() || term.forms.empty()) return;
    // The term's own minimum replaces that of the pass, even when it is lower.
    const float w = vocabTerm.minSimilarity().value_or(pass.minSimilarity);
    const auto& normalizedSet = *normalizedSet_;
    const std::size_t wordCount = pass.words.size();
    // True for text that is a vocabulary form but not one of this term's. Such text is left alone,
    // or a correctly recognised term could be rewritten into a similar one.
    const auto foreignForm = [&](const std::string& text) { return normalizedSet.contains(text) && !inFormSet(term, text); };

    std::int64_t smallest = 0;
    std::int64_t largest = 0;
    for (const auto& form : term.forms) {
        if (form.wordCount <= 1) continue;
        smallest = smallest == 0 ? form.wordCount : std::min(smallest, form.wordCount);
        largest = std::max(largest, form.wordCount);
    }
    if (largest > 0) {
        // Spans may be one word longer than the longest form, which catches a word that was heard
        // as two. A term with forms of 2 words is tried on spans of 2 and 3; the cap of 4 holds
        // for longer forms too.
        const std::int64_t lo = std::max<std::int64_t>(2, smallest);
        const std::int64_t hi = std::min<std::int64_t>(4, largest + 1);
        for (std::int64_t length = lo; length <= hi && length <= static_cast<std::int64_t>(wordCount); ++length) {
            for (std::size_t s = 0; s + static_cast<std::size_t>(length) <= wordCount; ++s) {
                // Normalised after joining, then skipped if it already reads as the term.
                const std::string span = normalizeForSimilarity(pass.phrase(s, static_cast<std::size_t>(length)));
                if (span.empty() || span == term.normalizedText || foreignForm(span)) continue;
                const Best best = bestOf(rescorertext::characters(span), term, multiWord);
                if (best.similarity < std::max(w, multiWordFloor)) continue;
                submit(pass, CandidateOrigin::termCentricMultiWord, term, static_cast<std::int64_t>(s), length, best.similarity,
                       best.alias);
            }
        }
    }

    // What follows compares with one-word forms only.
    if (std::none_of(term.forms.begin(), term.forms.end(), [](const auto& form) { return form.wordCount == 1; })) return;
    // Each word's best single-word form, once: a word is looked at alone and as the word
    // after the one being merged.
    std::vector<Best> alone;
    alone.reserve(wordCount);
    for (std::size_t p = 0; p < wordCount; ++p) alone.push_back(bestOf(pass.normalizedCharacters[p], term, singleWord));
    const auto nearlyAForm = [&](std::size_t position) { return alone[position].similarity >= mergeBlockingSimilarity; };
    for (std::size_t p = 0; p < wordCount; ++p) {
        const std::string& nw = pass.normalizedWords[p];
        if (nw.empty() || nw == term.normalizedText || foreignForm(nw)) continue;
        Best best = alone[p];
        std::size_t h = 1;
        const bool hasNext = p + 1 < wordCount && !pass.normalizedWords[p + 1].empty();
        const bool hasAfter = hasNext && p + 2 < wordCount && !pass.normalizedWords[p + 2].empty();
        const bool nextNearlyAForm = hasNext && nearlyAForm(p + 1);
        // Catches a term heard as two words. For the form "photograph", "foto" alone scores 0.3,
        // but glued to "graph" it gives "fotograph", 2 edits over 10 characters, so 0.8 wins and
        // the span becomes 2 words. Short terms are left out, and so is a next word that nearly
        // matches alone.
        if (hasNext && term.textCharacters >= 4 && !nextNearlyAForm) {
            const Best merged = bestOf(pass.gluedTwo[p], term, singleWord);
            if (merged.similarity > best.similarity) {
                best = merged;
                h = 2;
            }
        }
        // Three words need a longer term and must beat the best of the shorter choices strictly,
        // so the smallest span is kept on a tie.
        if (hasAfter && term.textCharacters >= 8 && !nextNearlyAForm && !nearlyAForm(p + 2)) {
            const Best merged = bestOf(pass.gluedThree[p], term, singleWord);
            if (merged.similarity > best.similarity) {
                best = merged;
                h = 3;
            }
        }
        // The threshold depends on the span chosen above: a merge is judged by the multi-word
        // rule, a word alone by its length and the stop-word list.
        const auto threshold = pass.spanThreshold(p, h, w, term.textCharacters);
        if (!threshold) continue;
        if (best.similarity < *threshold) continue;
        submit(pass, CandidateOrigin::termCentricSingleWord, term, static_cast<std::int64_t>(p), static_cast<std::int64_t>(h),
               best.similarity, best.alias);
    }
}

// Starts from the sound instead of the spelling: where the spotter hears a term, the words at that
// time become a candidate under the rescue's own similarity floors. The queue is moved into a
// local Pass and handed back at the end, so no return may be added between those two points.
void VocabularyRescorer::collectSpotterAnchoredCandidates(const std::vector<WordTiming>& wordTimings, const CtcLogProbMatrix& logProbs,
                                                          double frameDuration, float cbw, double marginSeconds,
                                                          const std::unordered_set<std::string>& vocabularyNormalizedSet,
                                                          std::vector<PendingReplacement>& pendingReplacements,
                                                          CandidateEvidenceCollector* candidateEvidence) const {
    auto detections = spotter_.spotKeywordsFromLogProbs(logProbs, frameDuration, vocabulary_, rescueMinScore).detections;
    if (detections.empty()) return;
    // Best detections first, so candidates are submitted in order of score; equal scores keep the
    // spotter's order.
    std::stable_sort(detections.begin(), detections.end(), [](const auto& a, const auto& b) { return a.score > b.score; });

    // The 0 stands for minSimilarity, which this search does not read.
    Pass pass{wordTimings, logProbs, frameDuration, cbw, marginSeconds, 0, candidateEvidence, {}, {}, std::move(pendingReplacements)};
    for (const auto& word : wordTimings) pass.normalizedWords.push_back(normalizeForSimilarity(word.word));
    std::unordered_set<std::string> seen;
    for (const auto& detection : detections) {
        const PreparedTerm* term = preparedFor(detection.term.text());
        if (!term || term->textCharacters < vocabulary_.minTermLength()) continue;
        const auto positions = wordIndices(wordTimings, detection.startTime, detection.endTime);
        if (positions.empty() || positions.size() > rescueMaxSpan) continue;
        const std::string key =
            detection.term.textLowercased() + ":" + std::to_string(positions.front()) + ":" + std::to_string(positions.size());
        // Several detections of a term can land on the same words; the first, which has the best
        // score, stands for them all and spares repeated CTC searches.
        if (!seen.insert(key).second) continue;
        const auto first = static_cast<std::size_t>(positions.front());
        const std::string span = normalizeForSimilarity(pass.phrase(first, positions.size()));
        if (vocabularyNormalizedSet.contains(span) && !inFormSet(*term, span)) continue;
        // The words already read as the term or one of its forms, so there is nothing to rescue.
        if (span == term->normalizedText || inFormSet(*term, span)) continue;
        if (term->tokens.empty()) continue;
        bool allStopwords = true;
        for (std::size_t k = 0; k < positions.size(); ++k)
            allStopwords = allStopwords && stopwords().contains(pass.normalizedWords[first + k]);
        if (allStopwords) continue; // for one word: the word is a stop word
        const Best best = bestOf(rescorertext::characters(span), *term, anyCount);
        // Here the term's own minimum can only raise the floor: with a configured 0.5, a term
        // minimum of 0.7 gives 0.7, but 0.4 leaves 0.5.
        const float floor =
            std::max(positions.size() == 1 ? config_.spotterRescueMinSimilarity : config_.spotterRescueMultiWordMinSimilarity,
                     detection.term.minSimilarity().value_or(0.0f));
        if (best.similarity < floor) continue;
        submit(pass, CandidateOrigin::spotterRescue, *term, positions.front(), static_cast<std::int64_t>(positions.size()),
               best.similarity, best.alias);
    }
    pendingReplacements = std::move(pass.pending);
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::runPass(const std::string& transcript,
                                                              const std::vector<WordTiming>& wordTimings,
                                                              const CtcLogProbMatrix& logProbs, double frameDuration, float cbw,
                                                              double marginSeconds, float minSimilarity,
                                                              CandidateEvidenceCollector* candidateEvidence, bool wordCentric) const {
    // Without words or frames nothing can be scored, and the transcript goes back unchanged.
    if (wordTimings.empty() || logProbs.empty()) return {transcript, {}, false};
    Pass pass{wordTimings, logProbs, frameDuration, cbw, marginSeconds, minSimilarity, candidateEvidence, {}, {}, {}};
    for (const auto& word : wordTimings) {
        pass.normalizedWords.push_back(normalizeForSimilarity(word.word));
        pass.normalizedCharacters.push_back(rescorertext::characters(pass.normalizedWords.back()));
        pass.characterCounts.push_back(static_cast<std::int64_t>(VocabularyText::characterCount(pass.normalizedWords.back())));
    }
    const auto& nw = pass.normalizedWords;
    // A glued entry is left empty where a neighbour is absent or normalised to nothing, so the
    // vectors still line up with the words.
    for (std::size_t p = 0; p < nw.size(); ++p) {
        const bool next = p + 1 < nw.size() && !nw[p + 1].empty();
        const bool after = next && p + 2 < nw.size() && !nw[p + 2].empty();
        pass.gluedTwo.push_back(next ? rescorertext::characters(nw[p] + nw[p + 1]) : rescorertext::Characters{});
        pass.gluedThree.push_back(after ? rescorertext::characters(nw[p] + nw[p + 1] + nw[p + 2]) : rescorertext::Characters{});
    }
    if (debugMode) {
        logger().debug(std::string(wordCentric ? "word-centric" : "term-centric") + " pass: " + std::to_string(wordTimings.size()) +
                       " words, " + std::to_string(vocabulary_.terms().size()) + " terms");
    }

    if (wordCentric) {
        // The lookup must use the lowest minimum of any term, or terms with a lenient one would
        // never be found. With a pass minimum of 0.6 and terms at 0.5 and 0.8 it searches from
        // 0.5; spanThreshold then applies each term's own value.
        float searchFloor = minSimilarity;
        for (const auto& term : vocabulary_.terms()) searchFloor = std::min(searchFloor, term.minSimilarity().value_or(minSimilarity));
        for (std::size_t g = 0; g < wordTimings.size(); ++g) {
            const std::string& w = pass.normalizedWords[g];
            if (w.empty()) continue;
            std::vector<std::string> adjacent;
            // Up to three following words, stopping at the first empty one, so a span covers four
            // words at most.
            for (std::size_t k = g + 1; k < wordTimings.size() && k <= g + 3 && !pass.normalizedWords[k].empty(); ++k) {
                adjacent.push_back(pass.normalizedWords[k]);
            }
            for (const auto& match : findCandidateTermsForWord(w, adjacent, minSimilarity, searchFloor)) {
                const PreparedTerm* term = preparedFor(match.term.text());
                if (!term || term->textCharacters < vocabulary_.minTermLength() || term->tokens.empty()) continue;
                // Keeps the span inside the words offered: with two following words, a spanLength
                // of 4 becomes 3.
                const auto length = static_cast<std::size_t>(
                    std::clamp<std::int64_t>(match.spanLength, 1, 1 + static_cast<std::int64_t>(adjacent.size())));
                const std::string span = length == 1 ? w : pass.normalizedSpan(g, length);
                if (span == term->normalizedText) continue;
                if (normalizedSet_->contains(span) && !inFormSet(*term, span)) continue;
                const auto threshold =
                    pass.spanThreshold(g, length, match.term.minSimilarity().value_or(minSimilarity), term->textCharacters);
                if (!threshold) continue;
                if (match.similarity < *threshold) continue;
                submit(pass, CandidateOrigin::wordCentric, *term, static_cast<std::int64_t>(g), static_cast<std::int64_t>(length),
                       match.similarity, std::nullopt);
            }
        }
    } else {
        for (const auto& term : *prepared_) termCentricCandidates(pass, term);
        // The spotter search adds to the queue the term search has filled, so both sets of
        // candidates are finalised together.
        if (config_.spotterRescueEnabled && vocabulary_.terms().size() <= rescueMaxTerms) {
            collectSpotterAnchoredCandidates(wordTimings, logProbs, frameDuration, cbw, marginSeconds, *normalizedSet_, pass.pending,
                                             candidateEvidence);
        }
    }

    // Fresh working copies for finalizeReplacements, which builds the output from these words and
    // not from `transcript`.
    std::vector<ModifiedWord> modifiedWords;
    for (const auto& word : wordTimings) modifiedWords.push_back({word.word, word.startTime, word.endTime});
    std::set<std::int64_t> replacedIndices;
    std::vector<RescoringResult> replacements;
    return finalizeReplacements(pass.pending, modifiedWords, replacedIndices, replacements, candidateEvidence);
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings, const CtcLogProbMatrix& logProbs, double frameDuration,
    float cbw, double marginSeconds, float minSimilarity, CandidateEvidenceCollector* candidateEvidence) const {
    return runPass(transcript, wordTimings, logProbs, frameDuration, cbw, marginSeconds, minSimilarity, candidateEvidence, true);
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings, const CtcLogProbMatrix& logProbs, double frameDuration,
    float cbw, double marginSeconds, float minSimilarity, CandidateEvidenceCollector* candidateEvidence) const {
    return runPass(transcript, wordTimings, logProbs, frameDuration, cbw, marginSeconds, minSimilarity, candidateEvidence, false);
}

// Builds the words from tokens first; useBKTree then chooses between the word-centric and the
// term-centric pass. No evidence is gathered.
VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(const std::string& transcript,
                                                                      const std::vector<TokenTiming>& tokenTimings,
                                                                      const CtcLogProbMatrix& logProbs, double frameDuration,
                                                                      float cbw, double marginSeconds, float minSimilarity) const {
    const auto words = buildWordTimings(tokenTimings);
    return runPass(transcript, words, logProbs, frameDuration, cbw, marginSeconds, minSimilarity, nullptr, useBKTree);
}

// Runs the same pass for its evidence alone: the rescored output is discarded and the base
// transcript is returned with the candidates.
VocabularyRescorer::CandidateEvidenceOutput VocabularyRescorer::ctcTokenEvaluateCandidates(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings, const CtcLogProbMatrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
    const auto words = buildWordTimings(tokenTimings);
    CandidateEvidenceCollector collector;
    // The base text, words and ranges are set before the pass, which adds evidence to this
    // collector as it runs.
    collector.baseText = transcript;
    for (const auto& word : words) collector.baseWords.push_back(word.word);
    collector.baseWordUTF8Ranges = alignBaseWordsToUTF8Ranges(transcript, collector.baseWords);
    runPass(transcript, words, logProbs, frameDuration, cbw, marginSeconds, minSimilarity, &collector, useBKTree);
    return {transcript, std::move(collector.baseWords), std::move(collector.candidates)};
}

} // namespace kelvane
