#pragma once

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.h"

#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// Writes the terms of a custom vocabulary into a finished transcript. The CTC keyword
// spotter finds which terms were spoken in the same audio, with a score and a start time; a
// spotted term already in the text is left alone, otherwise the run of words most like it is
// replaced when its similarity lies in [minSimilarity, maxSimilarity), or else, when asked
// to, the term is inserted at the word position matching its start time.
//
// An immutable value; `boost` may run concurrently. Logs give counts only, never words.
class CanaryKeywordBooster {
public:
    struct Result {
        std::string text;                  // the edited transcript
        std::vector<std::string> detected; // every term spotted with enough score, sorted
        std::vector<std::string> applied;  // every term written into the text, in order
    };

    CanaryKeywordBooster(CtcKeywordSpotter spotter, CtcTokenizer tokenizer, float minScore, float minSimilarity, float maxSimilarity,
                         bool insertOnMiss, float insertScoreFloor);

    // The small CTC models and their tokenizer from their default folder (downloaded when
    // missing), blank id 1024, maxSimilarity 0.97. Their errors pass through.
    static CanaryKeywordBooster load(float minScore, float minSimilarity, bool insertOnMiss, float insertScoreFloor);

    // The spotter's errors pass through; the booster adds none of its own. A term's words are
    // split at any Unicode white space, and the term is looked for and compared as those words
    // joined at single spaces. Terms without a visible letter or digit (empty, white space or
    // invisible characters only) are left out: they are neither spotted nor written. The
    // transcript is split at spaces.
    Result boost(const std::string& transcript, const std::vector<float>& audioSamples,
                 const CustomVocabularyContext& vocabulary) const;

    // Lower-cased, without the characters whose general category is punctuation.
    static std::string normalize(std::string_view text);

    float minScore() const { return minScore_; }
    float minSimilarity() const { return minSimilarity_; }
    float maxSimilarity() const { return maxSimilarity_; }
    bool insertOnMiss() const { return insertOnMiss_; }
    float insertScoreFloor() const { return insertScoreFloor_; }

private:
    // Every term of at least one word with CTC token ids (the tokenizer's encoding of its text
    // when it has none).
    CustomVocabularyContext tokenized(const CustomVocabularyContext& vocabulary) const;

    CtcKeywordSpotter spotter_;
    CtcTokenizer tokenizer_;
    float minScore_;
    float minSimilarity_;
    float maxSimilarity_;
    bool insertOnMiss_;
    float insertScoreFloor_;
};

} // namespace kelvane
