/*
 * Finds the terms of a custom vocabulary in speech, starting from raw samples or from a
 * log-probability matrix that is already computed. The audio entry point infers the matrix and
 * hands it to the matrix entry point, which searches it and then moves it into the result. The
 * search gathers the usable terms with their thresholds, aligns them in one batched call to
 * CtcDPAlgorithm, and turns the spots into timed detections. The constrained search is a separate
 * path: one keyword, one frame range and no threshold.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.h"

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.h"

#include <algorithm>
#include <limits>

namespace kelvane {

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, int blankId) : models_(std::move(models)), blankId_(blankId) {}

const AppLogger& CtcKeywordSpotter::logger() {
    static const AppLogger log("CtcKeywordSpotter");
    return log;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(const std::vector<float>& audioSamples,
                                                                                  const CustomVocabularyContext& customVocabulary,
                                                                                  std::optional<float> minScore) const {
    if (audioSamples.empty()) return {};
    // Exactly 240000 samples still fit one model window; one sample more takes the chunked route.
    CtcLogProbResult inferred = audioSamples.size() <= static_cast<std::size_t>(maxModelSamples)
                                    ? computeWithStagedModels(audioSamples.data(), audioSamples.size())
                                    : computeLogProbsChunked(audioSamples);
    return spotKeywordsFromLogProbs(std::move(inferred.logProbs), inferred.frameDuration, customVocabulary, minScore);
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(CtcLogProbMatrix logProbs, double frameDuration,
                                                                                  const CustomVocabularyContext& customVocabulary,
                                                                                  std::optional<float> minScore) const {
    SpotKeywordsResult result;
    if (logProbs.empty()) return result;
    // The search and the row count must both come before the move below, which takes the matrix
    // away from `logProbs`.
    result.detections = searchTerms(logProbs, frameDuration, customVocabulary, minScore);
    result.totalFrames = static_cast<int>(logProbs.size());
    result.frameDuration = frameDuration;
    result.logProbs = std::move(logProbs);
    return result;
}

std::vector<CtcKeywordSpotter::KeywordDetection> CtcKeywordSpotter::searchTerms(const CtcLogProbMatrix& logProbs, double frameDuration,
                                                                                const CustomVocabularyContext& customVocabulary,
                                                                                std::optional<float> minScore) const {
    const int totalFrames = static_cast<int>(logProbs.size());
    std::vector<const CustomVocabularyTerm*> searched;
    std::vector<CtcDPAlgorithm::Keyword> keywords;
    for (const CustomVocabularyTerm& term : customVocabulary.terms()) {
        if (static_cast<std::int64_t>(VocabularyText::characterCount(term.text())) < customVocabulary.minTermLength()) continue;
        // An empty list of CTC ids does not fall back to the other ids.
        const auto& tokens = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
        if (!tokens || tokens->empty()) continue;
        float threshold = ContextBiasingConstants::defaultMinSpotterScore;
        if (minScore) {
            // The size is made signed before subtracting, so a 2-token term gives -1, clamped to
            // 0, instead of wrapping. With `minScore` -10, a 5-token term has 2 extra tokens and
            // its threshold drops to -12. Wildcards count here, although they do not count when
            // scores are normalised.
            const auto extra = std::max<std::int64_t>(0, static_cast<std::int64_t>(tokens->size()) -
                                                             ContextBiasingConstants::baselineTokenCountForThreshold);
            threshold = *minScore - static_cast<float>(extra) * ContextBiasingConstants::thresholdRelaxationPerToken;
        }
        // Both lists grow together, so index k below pairs a term with its spots even after terms
        // were passed over.
        searched.push_back(&term);
        keywords.push_back({*tokens, threshold});
    }

    // Merging works within one keyword only, so detections of different terms may still overlap.
    const auto spots = CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, keywords, true, blankId_);
    std::vector<KeywordDetection> detections;
    for (std::size_t k = 0; k < searched.size(); ++k) {
        for (const auto& spot : spots[k]) {
            // `endFrame` is exclusive, so its product is the end of the last matched frame: at
            // 0.08 s per row, frames 12 to 20 give 0.96 s to 1.60 s.
            detections.push_back({*searched[k], spot.score, totalFrames, spot.startFrame, spot.endFrame,
                                  frameDuration * spot.startFrame, frameDuration * spot.endFrame});
        }
    }
    return detections;
}

CtcKeywordSpotter::ConstrainedSpot CtcKeywordSpotter::ctcWordSpotConstrained(const CtcLogProbMatrix& logProbs,
                                                                             const std::vector<std::int64_t>& keywordTokens,
                                                                             int searchStartFrame, int searchEndFrame) const {
    // For 100 rows, [-5, 120) becomes [0, 100). The check below also leaves both bounds
    // non-negative for the unsigned casts.
    const int start = std::max(0, searchStartFrame);
    const int end = static_cast<int>(std::min<std::int64_t>(searchEndFrame, static_cast<std::int64_t>(logProbs.size())));
    if (keywordTokens.empty() || end <= start) return {-std::numeric_limits<float>::infinity(), start, start};
    const auto spot = CtcDPAlgorithm::bestInWindow(logProbs, static_cast<std::size_t>(start), static_cast<std::size_t>(end),
                                                   keywordTokens, blankId_);
    // The frames already count from the matrix's first row, because bestInWindow adds the window's
    // start back.
    return {spot.score, spot.startFrame, spot.endFrame};
}

} // namespace kelvane
