/*
 * Builds and checks the settings of the offline diarization pipeline and turns them into sample
 * counts. flat() fills the nested groups through the flat accessors, the two withSpeakers forms
 * return altered copies, and validate() throws at the first broken rule. None of the builders
 * calls validate(), so a configuration may hold unchecked values until its user does.
 * samplesPerStep() is computed from samplesPerWindow(), and both use one saturating conversion, so
 * even unchecked values give a defined result.
 */
#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"

#include "platform/text/FloatText.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"

#include <cmath>
#include <limits>

namespace kelvane {

namespace {

using tolvek::text::swiftText;

[[noreturn]] void invalid(std::string message) { throw OfflineDiarizationError::invalidConfiguration(std::move(message)); }

// Casting a double outside the int64_t range is undefined behaviour, so such values are answered
// before the cast. NaN needs its own test because both range comparisons are false for it and it
// would reach the cast. The cast drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
int64_t truncatedToInt64(double value) {
    if (std::isnan(value)) return 0;
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    // -2^63 is itself a valid int64_t, so this comparison is strict, unlike the upper one.
    if (value < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

} // namespace

// Starts from the group defaults, so a field without a parameter keeps its default. Many
// neighbouring parameters are doubles, and swapped arguments would still compile; keep the order
// identical to the declaration.
OfflineDiarizerConfig OfflineDiarizerConfig::flat(double clusteringThreshold, double Fa, double Fb, double windowDuration,
                                                  int64_t sampleRate, double segmentationStepRatio, int64_t embeddingBatchSize,
                                                  bool embeddingExcludeOverlap, EmbeddingSkipStrategy embeddingSkipStrategy,
                                                  double minSegmentDuration, double minGapDuration, bool exclusiveSegments,
                                                  float speechOnsetThreshold, float speechOffsetThreshold,
                                                  double segmentationMinDurationOn, double segmentationMinDurationOff,
                                                  int64_t maxVBxIterations, double convergenceTolerance,
                                                  std::optional<std::string> embeddingExportPath) {
    OfflineDiarizerConfig config;
    // The non-const accessors return references into the groups, so each assignment here writes
    // the nested field.
    config.clusteringThreshold() = clusteringThreshold;
    config.Fa() = Fa;
    config.Fb() = Fb;
    config.windowDuration() = windowDuration;
    config.sampleRate() = sampleRate;
    config.segmentationStepRatio() = segmentationStepRatio;
    config.embeddingBatchSize() = embeddingBatchSize;
    config.embeddingExcludeOverlap() = embeddingExcludeOverlap;
    config.embeddingSkipStrategy() = embeddingSkipStrategy;
    config.minSegmentDuration() = minSegmentDuration;
    config.minGapDuration() = minGapDuration;
    config.exclusiveSegments() = exclusiveSegments;
    config.speechOnsetThreshold() = speechOnsetThreshold;
    config.speechOffsetThreshold() = speechOffsetThreshold;
    config.segmentationMinDurationOn() = segmentationMinDurationOn;
    config.segmentationMinDurationOff() = segmentationMinDurationOff;
    config.maxVBxIterations() = maxVBxIterations;
    config.convergenceTolerance() = convergenceTolerance;
    config.embeddingExportPath() = std::move(embeddingExportPath);
    return config;
}

// The checks run in a fixed order and the first failure throws, so one call reports one problem
// even if several exist. The two batch size rules have their own error kind; the others raise
// invalidConfiguration.
void OfflineDiarizerConfig::validate() const {
    // Every comparison is written so that a NaN fails it.
    const double threshold = clustering.threshold;
    // Zero is excluded and 2 is allowed: 0.6 passes, 0 and 2.1 throw. Rewriting this as `threshold
    // <= 0 || threshold > 2` would let NaN through, since both of those comparisons are false for
    // it.
    if (!(threshold > 0 && threshold <= 2)) invalid("clustering.threshold must be within (0, 2], got " + swiftText(threshold));
    if (!(clustering.warmStartFa > 0 && clustering.warmStartFb > 0)) {
        invalid("clustering warm-start Fa/Fb must be positive (Fa=" + swiftText(clustering.warmStartFa) +
                ", Fb=" + swiftText(clustering.warmStartFb) + ")");
    }
    if (!(segmentation.windowDurationSeconds > 0)) {
        invalid("segmentation.windowDurationSeconds must be positive, got " + swiftText(segmentation.windowDurationSeconds));
    }
    if (!(segmentation.sampleRate >= 1)) invalid("sampleRate must be positive");
    // A ratio above 1 would make the hop longer than the window and leave samples between windows
    // uncovered. Exactly 1 places the windows side by side.
    if (!(segmentation.stepRatio > 0 && segmentation.stepRatio <= 1)) {
        invalid("segmentation.stepRatio must be within (0, 1], got " + swiftText(segmentation.stepRatio));
    }
    if (!(embedding.batchSize >= 1)) throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be > 0");
    if (!(embedding.batchSize <= 32)) {
        throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
    }
    if (!(vbx.maxIterations >= 1)) invalid("maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
    if (!(vbx.convergenceTolerance > 0)) invalid("convergenceTolerance must be positive");
    if (!(embedding.minSegmentDurationSeconds >= 0)) invalid("embedding.minSegmentDuration must be >= 0");
    if (!(postProcessing.minGapDurationSeconds >= 0)) invalid("minGapDuration must be >= 0");
    if (!(zeroVoteReembed.minDurationSeconds >= 0)) {
        invalid("zeroVoteReembed.minDurationSeconds must be >= 0, got " + swiftText(zeroVoteReembed.minDurationSeconds));
    }
    if (!(segmentation.minDurationOn >= 0)) invalid("segmentation.minDurationOn must be >= 0");
    if (!(segmentation.minDurationOff >= 0)) invalid("segmentation.minDurationOff must be >= 0");
    // The onset is checked first because it is the upper bound of the offset. Lowering only the
    // onset from its default 0.5 to 0.4 fails at the offset check, since the offset is still 0.5;
    // both have to be lowered together.
    const float onset = segmentation.speechOnsetThreshold;
    if (!(onset >= 0 && onset <= 1)) invalid("speechOnsetThreshold must be within [0, 1], got " + swiftText(onset));
    const float offset = segmentation.speechOffsetThreshold;
    if (!(offset >= 0 && offset <= onset)) {
        invalid("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " + swiftText(offset));
    }
}

// Replaces the whole speaker constraint: an empty argument clears the earlier bound, and an exact
// count is dropped so that it cannot coexist with the range.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<int64_t> min, std::optional<int64_t> max) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.minSpeakers = min;
    copy.clustering.maxSpeakers = max;
    copy.clustering.numSpeakers.reset();
    return copy;
}

// Counterpart of withSpeakers(): the exact count displaces the range, so the later of two chained
// calls wins.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakersExactly(int64_t count) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.numSpeakers = count;
    copy.clustering.minSpeakers.reset();
    copy.clustering.maxSpeakers.reset();
    return copy;
}

// The defaults give 10.0 s × 16000 Hz = 160000 samples.
int64_t OfflineDiarizerConfig::samplesPerWindow() const {
    return truncatedToInt64(segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate));
}

// Takes the fraction of the already truncated window: 0.2 × 160000 gives 32000. The lower bound of
// 1 keeps a loop that advances by the step moving; 0.2 of a 4-sample window is 0.8, which
// truncates to 0 and becomes 1.
int64_t OfflineDiarizerConfig::samplesPerStep() const {
    int64_t step = truncatedToInt64(segmentation.stepRatio * static_cast<double>(samplesPerWindow()));
    return step < 1 ? 1 : step;
}

// Speaker counts print as exact/min...max with nil for an unset one, so withSpeakersExactly(2)
// shows speakers=2/nil...nil. Only a selection of the settings appears, so different
// configurations can print the same line.
std::string OfflineDiarizerConfig::description() const {
    auto count = [](const std::optional<int64_t>& value) { return value ? std::to_string(*value) : std::string("nil"); };
    return "OfflineDiarizerConfig(window=" + swiftText(segmentation.windowDurationSeconds) +
           "s, sampleRate=" + std::to_string(segmentation.sampleRate) + ", stepRatio=" + swiftText(segmentation.stepRatio) +
           ", threshold=" + swiftText(clustering.threshold) + ", Fa=" + swiftText(clustering.warmStartFa) +
           ", Fb=" + swiftText(clustering.warmStartFb) + ", speakers=" + count(clustering.numSpeakers) + "/" +
           count(clustering.minSpeakers) + "..." + count(clustering.maxSpeakers) + ", batch=" + std::to_string(embedding.batchSize) +
           ", vbxIterations=" + std::to_string(vbx.maxIterations) + ", zeroVoteReembed=" + (zeroVoteReembed.enabled ? "on" : "off") +
           ")";
}

} // namespace kelvane
