#pragma once

#include "speech/ASR/Parakeet/ASRResult.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcLogProbs.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.h"
#include "speech/Shared/AppLogger.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kelvane {

// Corrects a finished transcript toward a custom vocabulary. A pass proposes candidates: a
// word or a short run of words spelled like a term or one of its aliases. Each candidate is
// judged on the CTC log-probabilities of the same audio, inside the candidate's time span:
// the term wins when its constrained score plus a boost ("cbw") beats the score of the words
// actually transcribed. Winners are arbitrated and written back into the text.
//
// Immutable after construction; passes keep their state local, so several may run at once.
// What a pass needs of every term (normalised forms, their characters, token ids) is worked
// out once when the rescorer is made, not once per transcript.
class VocabularyRescorer {
public:
    struct Config {
        bool useAdaptiveThresholds = true;                // the boost follows the term's token count (adaptiveCbw)
        std::int64_t referenceTokenCount = 3;             // tokens from which a longer term's boost grows
        std::int64_t shortTermCbwTaperPivot = 1;          // tokens; below 2: no shrinking of short terms' boost
        float shortTermCbwTaperExponent = 2.0f;           // power of the shrinking below the pivot
        float spotterRescueMinSimilarity = 0.0f;          // 0...1: least similarity of a one-word spotter rescue
        float spotterRescueMultiWordMinSimilarity = 0.0f; // 0...1: the same for a run of words
        bool spotterRescueEnabled = true;                 // spotted terms the words missed may still be proposed

        // Read from the environment (KELV_CBW_TAPER_PIVOT, KELV_CBW_TAPER_EXP,
        // KELV_SPOTTER_MIN_SIM, KELV_SPOTTER_MIN_SIM_MULTI, KELV_SPOTTER_RESCUE) once per
        // process, at the first call; later changes of the environment are not seen.
        static const Config& defaultConfig();
        // The same reading, done now (what defaultConfig() keeps).
        static Config fromEnvironment();

        // The boost for a term of `tokenCount` tokens: shrunk below the pivot, grown by
        // 0.3 x log2(n / reference) above the reference count.
        float adaptiveCbw(float baseCbw, std::int64_t tokenCount) const;

        // Throws std::invalid_argument naming the first field the boost or the rescue cannot
        // use: a reference count or taper pivot below 1 (the environment's rule too), a
        // taper exponent that is negative or not finite, or a rescue similarity that is NaN
        // (a NaN floor would let every rescue through).
        void validate() const;
        // One line for logs.
        std::string description() const;

        friend bool operator==(const Config&, const Config&) = default;
    };

    struct TokenRange {
        std::int64_t lower = 0;
        std::int64_t upper = 0; // exclusive
        friend bool operator==(const TokenRange&, const TokenRange&) = default;
    };

    struct WordTiming {
        std::string word;
        double startTime = 0;
        double endTime = 0;
        std::optional<TokenRange> tokenRange; // absent when a skipped token split the word
        friend bool operator==(const WordTiming&, const WordTiming&) = default;
    };

    enum class CandidateOrigin { wordCentric, termCentricSingleWord, termCentricMultiWord, spotterRescue };
    static std::string_view originName(CandidateOrigin origin);
    static std::optional<CandidateOrigin> originFromName(std::string_view name);

    struct CTCMatchCandidate {
        CandidateOrigin origin = CandidateOrigin::termCentricSingleWord;
        std::string originalPhrase;
        std::string vocabTerm;
        std::optional<std::string> matchedAlias;
        std::vector<std::int64_t> vocabTokens;
        float similarity = 0;
        std::int64_t spanLength = 0;
        std::vector<std::int64_t> spanIndices;
        std::optional<TokenRange> tokenRange;
        double spanStartTime = 0;
        double spanEndTime = 0;
    };

    struct CTCMatchResult {
        bool shouldReplace = false;
        bool comparisonWasPerformed = false;
        float originalScore = 0;
        float boostedVocabScore = 0;
        std::optional<float> rawVocabularyCTCScore;
        std::optional<float> rawOriginalCTCScore;
        std::optional<float> effectiveBoost;
        std::string replacement;
        std::string reason;
    };

    struct PendingReplacement {
        std::optional<std::int64_t> candidateID;
        CTCMatchCandidate candidate;
        CTCMatchResult result;
        float similarity = 0;
    };

    struct NormalizedForm {
        std::string normalized;
        std::int64_t wordCount = 0;
        std::optional<std::string> matchedAlias;
        friend bool operator==(const NormalizedForm&, const NormalizedForm&) = default;
    };

    // One applied replacement. Holds the user's words: data for the caller, never logged.
    struct RescoringResult {
        std::string originalWord;
        float originalScore = 0;
        std::optional<std::string> replacementWord;
        std::optional<float> replacementScore;
        bool shouldReplace = true;
        std::string reason;
    };

    struct RescoreOutput {
        std::string text;
        std::vector<RescoringResult> replacements;
        bool wasModified = false;
    };

    enum class LegacyApplicationOutcome { applied, rejectedByComparison, unavailableEvidence, supersededByOverlap };
    static std::string_view outcomeName(LegacyApplicationOutcome outcome);
    static std::optional<LegacyApplicationOutcome> outcomeFromName(std::string_view name);

    struct CandidateEvidence {
        std::int64_t candidateID = 0;
        CandidateOrigin origin = CandidateOrigin::termCentricSingleWord;
        std::string basePhrase;
        std::string canonicalTerm;
        std::optional<std::string> matchedAlias;
        float similarity = 0;
        std::optional<float> rawVocabularyCTCScore;
        std::optional<float> rawOriginalCTCScore;
        std::optional<float> effectiveBoost;
        TokenRange wordRange;
        std::optional<TokenRange> tokenRange;
        std::optional<TokenRange> baseTextUTF8Range;
        std::optional<double> startTime;
        std::optional<double> endTime;
        bool comparisonPassed = false;
        LegacyApplicationOutcome legacyOutcome = LegacyApplicationOutcome::unavailableEvidence;
        std::string reason;
        friend bool operator==(const CandidateEvidence&, const CandidateEvidence&) = default;
    };

    struct CandidateEvidenceOutput {
        std::string baseText;
        std::vector<std::string> baseWords;
        std::vector<CandidateEvidence> candidates;
        friend bool operator==(const CandidateEvidenceOutput&, const CandidateEvidenceOutput&) = default;
    };

    struct CandidateEvidenceCollector {
        std::string baseText;
        std::vector<std::string> baseWords;
        std::vector<std::optional<TokenRange>> baseWordUTF8Ranges;
        std::vector<CandidateEvidence> candidates;
    };

    struct PendingReplacementArbitration {
        std::vector<PendingReplacement> accepted;
        std::set<std::int64_t> supersededCandidateIDs;
    };

    struct CandidateMatch {
        CustomVocabularyTerm term;
        float similarity = 0;
        std::int64_t spanLength = 1;
    };

    // One entry of the word list a pass writes its text from.
    struct ModifiedWord {
        std::string word;
        double startTime = 0;
        double endTime = 0;
    };

    // The rescorer over a tokenizer already loaded (absent: every verdict is "No tokenizer
    // available"). `useBKTree` false, no tree, a tree radius cap of 3, `debugMode` false.
    VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                       std::optional<CtcTokenizer> ctcTokenizer);
    // Loads the CTC tokenizer from `ctcModelDirectory` (the 110M set's default folder when
    // absent) and builds the rescorer. Throws the tokenizer's errors.
    static VocabularyRescorer create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                     const std::optional<std::filesystem::path>& ctcModelDirectory);

    const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
    const Config& config() const { return config_; }
    const CtcKeywordSpotter& spotter() const { return spotter_; }
    bool debugMode = false;
    bool useBKTree = false;
    std::optional<BKTree> bkTree;
    std::int64_t bkTreeMaxDistance = 3;

    // Passes. Never fail: no words or no frames give the transcript unchanged.
    RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                  const CtcLogProbMatrix& logProbs, double frameDuration, float cbw, double marginSeconds,
                                  float minSimilarity) const;
    CandidateEvidenceOutput ctcTokenEvaluateCandidates(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                                       const CtcLogProbMatrix& logProbs, double frameDuration, float cbw,
                                                       double marginSeconds, float minSimilarity) const;
    RescoreOutput rescoreWithConstrainedCTCWordCentric(const std::string& transcript, const std::vector<WordTiming>& wordTimings,
                                                       const CtcLogProbMatrix& logProbs, double frameDuration, float cbw,
                                                       double marginSeconds, float minSimilarity,
                                                       CandidateEvidenceCollector* candidateEvidence) const;
    RescoreOutput rescoreWithConstrainedCTCTermCentric(const std::string& transcript, const std::vector<WordTiming>& wordTimings,
                                                       const CtcLogProbMatrix& logProbs, double frameDuration, float cbw,
                                                       double marginSeconds, float minSimilarity,
                                                       CandidateEvidenceCollector* candidateEvidence) const;
    void collectSpotterAnchoredCandidates(const std::vector<WordTiming>& wordTimings, const CtcLogProbMatrix& logProbs,
                                          double frameDuration, float cbw, double marginSeconds,
                                          const std::unordered_set<std::string>& vocabularyNormalizedSet,
                                          std::vector<PendingReplacement>& pendingReplacements,
                                          CandidateEvidenceCollector* candidateEvidence) const;
    static std::vector<std::int64_t> wordIndices(const std::vector<WordTiming>& wordTimings, double start, double end);
    static std::optional<TokenRange> tokenRange(const std::vector<std::int64_t>& positions,
                                                const std::vector<WordTiming>& wordTimings);

    // Candidate evaluation.
    static std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);
    CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate, const CtcLogProbMatrix& logProbs, double frameDuration,
                                    float cbw, double marginSeconds) const;
    static std::string preserveCapitalization(const std::string& original, const std::string& replacement);
    struct StopwordVerdict {
        bool shouldSkip = false;
        float adjustedMinSimilarity = 0;
    };
    static StopwordVerdict checkStopwordRules(const std::string& normalizedWord, std::int64_t spanLength,
                                              const std::vector<std::string>& spanWords, float currentSimilarity);
    static float checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm, float minSimilarity);
    static const std::unordered_set<std::string>& stopwords();
    static const std::unordered_set<std::string>& multiWordStopwords();

    // Arbitration and finalisation.
    static std::optional<std::int64_t> recordCandidateEvidence(const CTCMatchCandidate& candidate, const CTCMatchResult& result,
                                                               CandidateEvidenceCollector* candidateEvidence);
    static std::string nonNumericComparisonReason(const std::string& legacyReason, bool comparisonWasPerformed, bool comparisonPassed);
    static PendingReplacementArbitration arbitratePendingReplacements(std::vector<PendingReplacement> pending,
                                                                      const std::set<std::int64_t>& occupiedIndices);
    RescoreOutput finalizeReplacements(const std::vector<PendingReplacement>& pendingReplacements,
                                       std::vector<ModifiedWord>& modifiedWords, std::set<std::int64_t>& replacedIndices,
                                       std::vector<RescoringResult>& replacements,
                                       CandidateEvidenceCollector* candidateEvidence) const;
    static void reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates, const std::set<std::int64_t>& appliedCandidateIDs);

    // Text helpers. Byte ranges are UTF-8 offsets; character ranges count user-perceived
    // characters.
    static std::vector<std::optional<TokenRange>> alignBaseWordsToUTF8Ranges(const std::string& baseText,
                                                                             const std::vector<std::string>& baseWords);
    // `characterRange` in user-perceived characters of `text`.
    static std::optional<TokenRange> lexicalUTF8Range(TokenRange characterRange, const std::string& text);
    static bool isSafeLexicalBoundary(std::string_view character);
    static std::optional<std::string> substring(const std::string& text, TokenRange utf8Range);
    static std::string normalizeForSimilarity(std::string_view text);
    static float stringSimilarity(std::string_view a, std::string_view b);
    static std::vector<NormalizedForm> normalizedForms(const std::string& canonicalTerm, const std::vector<std::string>& aliases);
    std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;
    std::unordered_set<std::string> buildVocabularyNormalizedSet() const;

    // Candidate matching: the terms spelled like `normalizedWord`, or like it glued to or
    // joined with the words after it (nearest first, at most three used). Best first.
    std::vector<CandidateMatch> findCandidateTermsForWord(const std::string& normalizedWord,
                                                          const std::vector<std::string>& adjacentNormalized, float minSimilarity,
                                                          std::optional<float> searchFloor) const;

    // Category "VocabularyRescorer".
    static const AppLogger& logger();

    // What a pass needs of one term, worked out once.
    struct PreparedTerm {
        std::size_t index = 0;                           // in the vocabulary
        std::string normalizedText;                      // normalizeForSimilarity of the text
        std::vector<std::uint64_t> normalizedCharacters; // as rescorertext::characters gives them
        std::vector<std::string> normalizedWords;        // normalizedText split at spaces
        std::int64_t textCharacters = 0;                 // of the canonical text
        std::vector<NormalizedForm> forms;               // buildNormalizedForms
        std::vector<std::vector<std::uint64_t>> formCharacters;
        std::vector<std::int64_t> tokens; // ctcTokenIds, else tokenIds (may be empty)
        std::vector<std::int64_t> tokensWithoutBoundary;
    };
    const std::vector<PreparedTerm>& preparedTerms() const { return *prepared_; }

private:
    struct Pass;
    void termCentricCandidates(Pass& pass, const PreparedTerm& term) const;
    void submit(Pass& pass, CandidateOrigin origin, const PreparedTerm& term, std::int64_t first, std::int64_t length,
                float similarity, std::optional<std::string> matchedAlias) const;
    RescoreOutput runPass(const std::string& transcript, const std::vector<WordTiming>& wordTimings, const CtcLogProbMatrix& logProbs,
                          double frameDuration, float cbw, double marginSeconds, float minSimilarity,
                          CandidateEvidenceCollector* candidateEvidence, bool wordCentric) const;
    const PreparedTerm* preparedFor(const std::string& vocabTerm) const;

    CtcKeywordSpotter spotter_;
    CustomVocabularyContext vocabulary_;
    std::optional<CtcTokenizer> ctcTokenizer_;
    Config config_;
    std::shared_ptr<const std::vector<PreparedTerm>> prepared_;
    std::shared_ptr<const std::unordered_set<std::string>> normalizedSet_;
    std::shared_ptr<const std::unordered_map<std::string, std::size_t>> preparedByText_;
};

// A token text that starts a word: it begins with the word mark "\u2581" or a space.
bool isWordBoundary(std::string_view token);
// The token text without that first character.
std::string stripWordBoundaryPrefix(std::string_view token);

} // namespace kelvane
