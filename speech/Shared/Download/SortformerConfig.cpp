/*
 * Builds streaming diarizer settings in two ways and derives frame counts from them. A named
 * preset starts from the members' default values and overwrites the variant and four sizes; it is
 * built once, on first use, and shared by const reference. The long constructor instead adjusts
 * the caller's sizes to fit each other and then runs validate(), so a configuration whose cache
 * indices would grow too large is never constructed. The derived sizes and the compatibility test
 * read the current members on each call, so they follow later changes to the public fields.
 */
#include "speech/Shared/Download/SortformerConfig.h"

#include "speech/Diarizer/Sortformer/SortformerError.h"

#include <algorithm>

namespace kelvane {

namespace {

using Variant = ModelNames::Sortformer::Variant;

// Presets are stored as given, without the initialiser's clamping.
SortformerConfig preset(std::optional<Variant> variant, int64_t chunkLen, int64_t chunkRightContext, int64_t fifoLen,
                        int64_t spkcacheUpdatePeriod) {
    // Settings not passed in keep their member defaults, so a preset has a left context of 1 and a
    // cache of 188 frames.
    SortformerConfig config;
    config.modelVariant = variant;
    config.chunkLen = chunkLen;
    config.chunkRightContext = chunkRightContext;
    config.fifoLen = fifoLen;
    config.spkcacheUpdatePeriod = spkcacheUpdatePeriod;
    return config;
}

} // namespace

SortformerConfig::SortformerConfig() : modelVariant(Variant::fastV2_1) {}

SortformerConfig::SortformerConfig(std::optional<Variant> modelVariant_, ModelNames::Sortformer::ModelPrecision precision_,
                                   int64_t chunkLen_, int64_t chunkLeftContext_, int64_t chunkRightContext_, int64_t fifoLen_,
                                   int64_t spkcacheLen_, int64_t spkcacheUpdatePeriod_, float silenceThreshold_,
                                   int64_t spkcacheSilFramesPerSpk_, float predScoreThreshold_, float scoresBoostLatest_,
                                   float strongBoostRate_, float weakBoostRate_, float minPosScoresRate_, bool debugMode_)
    : modelVariant(modelVariant_), precision(precision_), chunkLeftContext(chunkLeftContext_), chunkRightContext(chunkRightContext_),
      fifoLen(fifoLen_), spkcacheSilFramesPerSpk(spkcacheSilFramesPerSpk_), debugMode(debugMode_), silenceThreshold(silenceThreshold_),
      predScoreThreshold(predScoreThreshold_), scoresBoostLatest(scoresBoostLatest_), strongBoostRate(strongBoostRate_),
      weakBoostRate(weakBoostRate_), minPosScoresRate(minPosScoresRate_) {
    // This comes first because the update period below is bounded by the adjusted chunkLen.
    chunkLen = std::max<int64_t>(chunkLen_, 1);
    // With 3 silence frames per speaker the floor is 4 * (3 + 1) = 16 frames, which leaves each
    // speaker at least one frame that is not silence.
    spkcacheLen = std::max(spkcacheLen_, numSpeakers * (spkcacheSilFramesPerSpk + 1));
    // With a chunk of 6 and a FIFO of 40, a period of 100 becomes 46 and a period of 2 becomes 6.
    // The outer max lets the lower bound win if the two bounds ever cross.
    spkcacheUpdatePeriod = std::max(std::min(spkcacheUpdatePeriod_, fifoLen + chunkLen), chunkLen);
    // Runs last, since it must judge the adjusted sizes and not the arguments.
    validate();
}

const SortformerConfig& SortformerConfig::defaultConfig() {
    static const SortformerConfig config = preset(Variant::fastV2_1, 6, 7, 40, 31);
    return config;
}

const SortformerConfig& SortformerConfig::fastV2() {
    static const SortformerConfig config = preset(Variant::fastV2, 6, 7, 40, 31);
    return config;
}

const SortformerConfig& SortformerConfig::fastV2_1() {
    static const SortformerConfig config = preset(Variant::fastV2_1, 6, 7, 40, 31);
    return config;
}

const SortformerConfig& SortformerConfig::balancedV2() {
    static const SortformerConfig config = preset(Variant::balancedV2, 6, 7, 188, 144);
    return config;
}

const SortformerConfig& SortformerConfig::balancedV2_1() {
    static const SortformerConfig config = preset(Variant::balancedV2_1, 6, 7, 188, 144);
    return config;
}

const SortformerConfig& SortformerConfig::highContextV2() {
    // The period of 340 equals the chunk length, the lowest value the long constructor would allow
    // for this chunk.
    static const SortformerConfig config = preset(Variant::highContextV2, 340, 40, 40, 340);
    return config;
}

const SortformerConfig& SortformerConfig::highContextV2_1() {
    static const SortformerConfig config = preset(Variant::highContextV2_1, 340, 40, 40, 340);
    return config;
}

const SortformerConfig& SortformerConfig::efficientV2_1() {
    static const SortformerConfig config = preset(Variant::efficientV2_1, 25, 7, 40, 31);
    return config;
}

float SortformerConfig::frameDurationSeconds() const {
    // The casts come before the division because 8 * 160 / 16000 in integers would give 0.
    return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
}

int64_t SortformerConfig::chunkMelFrames() const { return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor; }

int64_t SortformerConfig::coreFrames() const { return subsamplingFactor * chunkLen; }

bool SortformerConfig::isCompatible(const SortformerConfig& other) const {
    // Only the sum of chunk and contexts counts, not its split: 6 + 1 + 7 and 7 + 1 + 6 both give
    // 112 mel frames and match. Variant, precision and score settings are not compared, so fastV2
    // and fastV2_1 are compatible, while balancedV2 differs from both by its FIFO of 188.
    return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen && spkcacheLen == other.spkcacheLen;
}

void SortformerConfig::validate() const {
    // Frames a compression can score: the whole cache after the largest move from the FIFO
    // (at most the FIFO plus one chunk with its contexts), plus the silence frames.
    const int64_t frames = spkcacheLen + fifoLen + (chunkLen + chunkLeftContext + chunkRightContext) + spkcacheSilFramesPerSpk;
    // The defaults give (188 + 40 + 14 + 3) * 4 = 980, far below the limit. With four speakers,
    // 24999 frames still pass (99996) and 25000 throw (100000).
    if (frames * numSpeakers >= maxIndex)
        throw SortformerError::configurationError("speaker-cache selection indices reach the placeholder " + std::to_string(maxIndex) +
                                                  ": (spkcacheLen " + std::to_string(spkcacheLen) + " + fifoLen " +
                                                  std::to_string(fifoLen) + " + chunk frames " +
                                                  std::to_string(chunkLen + chunkLeftContext + chunkRightContext) +
                                                  " + silence frames " + std::to_string(spkcacheSilFramesPerSpk) + ") x " +
                                                  std::to_string(numSpeakers) + " speakers = " + std::to_string(frames * numSpeakers));
}

std::string SortformerConfig::description() const {
    return "SortformerConfig(variant=" + (modelVariant ? modelVariant->name() : std::string("none")) +
           ", precision=" + precision.rawValue() + ", chunkLen=" + std::to_string(chunkLen) +
           ", leftCtx=" + std::to_string(chunkLeftContext) + ", rightCtx=" + std::to_string(chunkRightContext) +
           ", fifoLen=" + std::to_string(fifoLen) + ", spkcacheLen=" + std::to_string(spkcacheLen) +
           ", updatePeriod=" + std::to_string(spkcacheUpdatePeriod) + ")";
}

} // namespace kelvane
