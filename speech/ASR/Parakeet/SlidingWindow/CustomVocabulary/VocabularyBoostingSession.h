#pragma once

#include "speech/ASR/Parakeet/ASRResult.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.h"

#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// What the streaming recognizers call to bring a transcript toward a custom vocabulary: one
// vocabulary bound to one set of CTC models. For each transcript it runs the CTC models over
// the transcript's audio and lets the rescorer replace words where the CTC evidence supports
// a term. An immutable value; `rescore` may run on several threads at once.
class VocabularyBoostingSession {
public:
    // Builds the spotter (blank id = the models' vocabulary size), picks the threshold and
    // weight for the vocabulary's size and loads the CTC tokenizer from the models'
    // default folder. Throws AsrModelsError::loadingFailed when the models' vocabulary is empty
    // (a blank id of 0 would take token 0 for the blank) and the tokenizer's errors.
    VocabularyBoostingSession(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                              std::optional<VocabularyRescorer::Config> config = std::nullopt);

    // The rescored transcript, or nothing when the input is empty, the CTC models fail or
    // give no frames, or no word changed. Never throws. `audioSamples`: 16 kHz mono.
    std::optional<VocabularyRescorer::RescoreOutput> rescore(const std::string& text, const std::vector<TokenTiming>& tokenTimings,
                                                             const std::vector<float>& audioSamples) const;

    const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
    const VocabularyRescorer& rescorer() const { return rescorer_; }
    const ContextBiasingConstants::VocabSizeConfig& vocabSizeConfig() const { return vocabSizeConfig_; }
    // The similarity threshold handed to the rescorer: the larger of the vocabulary's own
    // and the one for its size.
    float rescoringMinSimilarity() const;

    // The configuration of the unified recognizers: the environment's taper and rescue
    // switch (read once, at the first call) with rescue similarities fixed at 0.3 and 0.5.
    static const VocabularyRescorer::Config& itnDefaultConfig();

    static constexpr double marginSeconds = 0.5;

    // What `rescore` logs for an output it returns: the count at info level, then one debug
    // line per entry that replaced something. Lengths only: the words are the user's speech.
    static std::vector<std::string> appliedLogLines(const VocabularyRescorer::RescoreOutput& output);

    // Category "VocabBoosting".
    static const AppLogger& logger();

private:
    CustomVocabularyContext vocabulary_;
    CtcKeywordSpotter spotter_;
    VocabularyRescorer rescorer_;
    ContextBiasingConstants::VocabSizeConfig vocabSizeConfig_;
};

} // namespace kelvane
