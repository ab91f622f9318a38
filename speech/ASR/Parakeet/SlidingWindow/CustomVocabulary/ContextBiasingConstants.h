#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvane {

// The tuning values of context biasing: the thresholds and weights with which the keyword
// spotter, the vocabulary rescorer and the boosting session decide whether a vocabulary
// term replaces transcript words. Nothing here holds state.
//
// Five values can be overridden through the environment. They are read again on every
// access, so a change of the environment is seen by the next read; a value that does not
// parse (strictly, below) leaves the default in place.
struct ContextBiasingConstants {
    ContextBiasingConstants() = delete;

    static constexpr std::int64_t wildcardTokenId = -1;               // matches any token of a keyword
    static constexpr std::int64_t defaultBlankId = 1024;              // the CTC blank of the published models
    static constexpr float defaultMinSpotterScore = -15.0f;           // spotter threshold when the caller gives none
    static constexpr float defaultMinVocabCtcScore = -12.0f;          // a vocabulary's `minCtcScore`
    static constexpr float ctcTemperature = 1.0f;                     // divisor of CTC scores before normalisation
    static constexpr float blankBias = 0.0f;                          // subtracted from the blank after normalisation
    static constexpr float minSimilarityFloor = 0.5f;                 // lower bound of similarity thresholds
    static constexpr float defaultMinSimilarity = 0.52f;              // a vocabulary's `minSimilarity`
    static constexpr float defaultMinCombinedConfidence = 0.54f;      // a vocabulary's `minCombinedConfidence`
    static constexpr float lengthRatioThreshold = 0.75f;              // word to term length ratio of the rescorer
    static constexpr float shortWordSimilarity = 0.8f;                // similarity demanded of short words
    static constexpr float stopwordSpanSimilarity = 0.85f;            // similarity demanded of a span with a stop word
    static constexpr float defaultCbw = 3.0f;                         // context-biasing weight
    static constexpr float defaultAlpha = 0.5f;                       // a vocabulary's `alpha`
    static constexpr double defaultMarginSeconds = 0.1;               // seconds around a word's time span
    static constexpr std::int64_t largeVocabThreshold = 10;           // more terms: a large vocabulary
    static constexpr std::int64_t extraLargeVocabThreshold = 100;     // more terms: an extra-large vocabulary
    static constexpr std::int64_t baselineTokenCountForThreshold = 3; // keywords up to this many tokens keep the threshold
    static constexpr float thresholdRelaxationPerToken = 1.0f;        // threshold lowered per token beyond the baseline
    static constexpr std::int64_t defaultReferenceTokenCount = 3;
    static constexpr bool defaultUseAdaptiveThresholds = true;
    static constexpr std::int64_t shortWordMaxLength = 4; // characters of a short word
    static constexpr bool useBkTree = false;              // the rescorer's candidate search uses the BK-tree
    static constexpr std::int64_t bkTreeMaxDistance = 3;  // largest edit distance of a BK-tree search

    // Environment-backed defaults of the rescorer's configuration.
    // KELV_CBW_TAPER_PIVOT (an integer, at least 1), default 1.
    static std::int64_t defaultShortTermCbwTaperPivot();
    // KELV_CBW_TAPER_EXP (a finite float, not negative), default 2.0.
    static float defaultShortTermCbwTaperExponent();
    // KELV_SPOTTER_MIN_SIM, default 0.0.
    static float defaultSpotterRescueMinSimilarity();
    // KELV_SPOTTER_MIN_SIM_MULTI, default 0.0.
    static float defaultSpotterRescueMultiWordMinSimilarity();
    // KELV_SPOTTER_RESCUE, default true.
    static bool defaultSpotterRescueEnabled();

    // The rescoring threshold and weight for a vocabulary of a given size.
    struct VocabSizeConfig {
        float minSimilarity;
        float cbw;
    };
    static VocabSizeConfig rescorerConfig(std::int64_t vocabSize);

    // The strict readers of environment values, on the value text itself (no variable set
    // is a missing value, handled by the callers).
    // An optional "+" or "-" and ASCII digits, within the signed 64-bit range.
    static std::optional<std::int64_t> parseInt(std::string_view value);
    // What the C library's strtof reads in the C locale (decimal and hexadecimal forms,
    // inf, infinity and nan in any case), consuming the whole value; a value that is empty
    // or starts with white space is refused.
    static std::optional<float> parseFloat(std::string_view value);
    // "1", "true", "yes", "on" and "0", "false", "no", "off" in any case.
    static std::optional<bool> parseBool(std::string_view value);

    // The same on the process environment, looked up by exact name.
    static std::optional<std::int64_t> envInt(const char* name);
    static std::optional<float> envFloat(const char* name);
    static std::optional<bool> envBool(const char* name);
};

} // namespace kelvane
