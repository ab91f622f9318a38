/*
 * Runs a transcript's audio through the CTC spotter and passes the frame log probabilities to the
 * rescorer, which may swap words for vocabulary terms. The constructor prepares everything
 * `rescore` needs, and `rescore` then only reads the members. Each later stage depends on the one
 * before it: log probabilities, rescored output, log lines. When a stage has nothing to offer or
 * throws, the caller gets an empty optional and keeps its own transcript.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.h"

#include "speech/ASR/Parakeet/AsrModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.h"

#include <algorithm>
#include <exception>

namespace kelvane {

namespace {

// Checked before anything is built: with no entries the blank id would be 0 and token 0
// would be read as the blank, so every detection would be wrong.
int blankIdOf(const CtcModels& models) {
    const auto entries = models.vocabulary().size();
    if (entries == 0) throw AsrModelsError::loadingFailed("The CTC models' vocabulary has no entries");
    // Token ids run from 0 to size - 1, so the size itself is the first free id: with 1024 entries
    // the tokens are 0 to 1023 and the blank is 1024.
    return static_cast<int>(entries);
}

} // namespace

const AppLogger& VocabularyBoostingSession::logger() {
    static const AppLogger instance("VocabBoosting");
    return instance;
}

const VocabularyRescorer::Config& VocabularyBoostingSession::itnDefaultConfig() {
    // The lambda fills the static once; concurrent first callers wait for it, and all share the
    // same object afterwards.
    static const VocabularyRescorer::Config config = [] {
        VocabularyRescorer::Config c;
        c.useAdaptiveThresholds = true;
        c.referenceTokenCount = 3;
        c.shortTermCbwTaperPivot = ContextBiasingConstants::defaultShortTermCbwTaperPivot();
        c.shortTermCbwTaperExponent = ContextBiasingConstants::defaultShortTermCbwTaperExponent();
        c.spotterRescueMinSimilarity = 0.3f;
        c.spotterRescueMultiWordMinSimilarity = 0.5f;
        c.spotterRescueEnabled = ContextBiasingConstants::defaultSpotterRescueEnabled();
        return c;
    }();
    return config;
}

// Members are initialised in the order the class declares them, and each initialiser uses earlier
// ones: the rescorer takes the finished spotter and vocabulary. The parameter is moved from first,
// so later initialisers must read `vocabulary_`, not `vocabulary`. Reordering the declarations
// would break this.
VocabularyBoostingSession::VocabularyBoostingSession(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                                     std::optional<VocabularyRescorer::Config> config)
    : vocabulary_(std::move(vocabulary)), spotter_(ctcModels, blankIdOf(ctcModels)),
      rescorer_(VocabularyRescorer::create(spotter_, vocabulary_, config.value_or(VocabularyRescorer::Config::defaultConfig()),
                                           CtcModels::defaultCacheDirectory(ctcModels.variant()))),
      vocabSizeConfig_(ContextBiasingConstants::rescorerConfig(static_cast<std::int64_t>(vocabulary_.terms().size()))) {}

std::vector<std::string> VocabularyBoostingSession::appliedLogLines(const VocabularyRescorer::RescoreOutput& output) {
    std::vector<std::string> lines = {"Vocabulary rescoring applied " + std::to_string(output.replacements.size()) +
                                      " replacement(s)"};
    for (std::size_t i = 0; i < output.replacements.size(); ++i) {
        const auto& replacement = output.replacements[i];
        if (!replacement.shouldReplace) continue;
        // The number is the entry's index in the output, so skipped entries leave gaps: with 0 and
        // 2 applied, the lines say #0 and #2. A missing replacement word counts as 0 characters.
        lines.push_back("replacement #" + std::to_string(i) + ": " +
                        std::to_string(VocabularyText::characterCount(replacement.originalWord)) + " \u2192 " +
                        std::to_string(VocabularyText::characterCount(replacement.replacementWord.value_or(""))) + " characters");
    }
    return lines;
}

float VocabularyBoostingSession::rescoringMinSimilarity() const {
    // A vocabulary's own threshold can tighten the size-based one but not loosen it: 0.5 against
    // 0.6 gives 0.6.
    return std::max(vocabulary_.minSimilarity(), vocabSizeConfig_.minSimilarity);
}

std::optional<VocabularyRescorer::RescoreOutput> VocabularyBoostingSession::rescore(const std::string& text,
                                                                                    const std::vector<TokenTiming>& tokenTimings,
                                                                                    const std::vector<float>& audioSamples) const {
    if (tokenTimings.empty() || audioSamples.empty()) return std::nullopt;
    try {
        auto spotted = spotter_.spotKeywordsWithLogProbs(audioSamples, vocabulary_);
        if (spotted.logProbs.empty()) {
            logger().debug("Vocabulary rescoring skipped: no log probs from CTC");
            return std::nullopt;
        }
        auto output = rescorer_.ctcTokenRescore(text, tokenTimings, spotted.logProbs, spotted.frameDuration, vocabSizeConfig_.cbw,
                                                marginSeconds, rescoringMinSimilarity());
        if (!output.wasModified) return std::nullopt;
        const auto lines = appliedLogLines(output);
        // `front()` needs no check, because the list starts with the summary line even when no
        // entry follows.
        logger().info(lines.front());
        for (std::size_t i = 1; i < lines.size(); ++i) logger().debug(lines[i]);
        return output;
    } catch (const std::exception& error) {
        // The try block also spans the building of the log lines, so a failure there discards a
        // finished output too.
        logger().warning(std::string("Vocabulary rescoring failed: ") + error.what());
    } catch (...) {
        // Exceptions not derived from std::exception are caught as well; otherwise they would
        // escape to the recognizer.
        logger().warning("Vocabulary rescoring failed: unknown error");
    }
    return std::nullopt;
}

} // namespace kelvane
