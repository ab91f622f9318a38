/*
 * Keeps every segmentation setting within its limits by sending the constructor, the setters and
 * validate through the same small checks. Each check returns the value it accepts, so it can sit
 * directly in a member initializer or an assignment and throws before anything is stored. The
 * limits concern single fields, with no check between fields. The rest derives the end-of-speech
 * threshold and writes the settings as text.
 */
#include "speech/VAD/VadSegmentationConfig.h"

#include "platform/text/FloatText.h"

#include <stdexcept>

namespace kelvane {

namespace {

// Each check is written so that NaN fails it.
template <class T>
T atLeastZero(const char* field, T value) {
    // Infinity passes, as there is no upper limit.
    if (!(value >= 0)) throw std::invalid_argument(std::string("VadSegmentationConfig: ") + field + " must be at least 0");
    return value;
}

float probability(const char* field, float value) {
    if (!(value >= 0.0f && value <= 1.0f)) {
        throw std::invalid_argument(std::string("VadSegmentationConfig: ") + field + " must lie in [0, 1]");
    }
    return value;
}

double positive(const char* field, double value) {
    // Infinity passes here too, and detectSpeechSampleRanges takes it as no maximum.
    if (!(value > 0.0)) throw std::invalid_argument(std::string("VadSegmentationConfig: ") + field + " must be greater than 0");
    return value;
}

std::optional<float> optionalProbability(const char* field, std::optional<float> value) {
    // An absent value is valid; the returned number is dropped because the call matters for its
    // throw.
    if (value) probability(field, *value);
    return value;
}

} // namespace

// Members are initialized in the order the class declares them, so with several bad arguments the
// exception names the first in that order: minSpeechDuration -1 with maxSpeechDuration 0 reports
// minSpeechDuration.
VadSegmentationConfig::VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration, double maxSpeechDuration,
                                             double speechPadding, float silenceThresholdForSplit,
                                             std::optional<float> negativeThreshold, float negativeThresholdOffset,
                                             double minSilenceAtMaxSpeech, bool useMaxPossibleSilenceAtMaxSpeech)
    : minSpeechDuration_(atLeastZero("minSpeechDuration", minSpeechDuration)),
      minSilenceDuration_(atLeastZero("minSilenceDuration", minSilenceDuration)),
      maxSpeechDuration_(positive("maxSpeechDuration", maxSpeechDuration)),
      speechPadding_(atLeastZero("speechPadding", speechPadding)),
      silenceThresholdForSplit_(probability("silenceThresholdForSplit", silenceThresholdForSplit)),
      negativeThreshold_(optionalProbability("negativeThreshold", negativeThreshold)),
      negativeThresholdOffset_(atLeastZero("negativeThresholdOffset", negativeThresholdOffset)),
      minSilenceAtMaxSpeech_(atLeastZero("minSilenceAtMaxSpeech", minSilenceAtMaxSpeech)),
      useMaxPossibleSilenceAtMaxSpeech_(useMaxPossibleSilenceAtMaxSpeech) {}

// The check runs before the assignment, so a setter that throws leaves the old value in place.
void VadSegmentationConfig::setMinSpeechDuration(double value) { minSpeechDuration_ = atLeastZero("minSpeechDuration", value); }
void VadSegmentationConfig::setMinSilenceDuration(double value) { minSilenceDuration_ = atLeastZero("minSilenceDuration", value); }
void VadSegmentationConfig::setMaxSpeechDuration(double value) { maxSpeechDuration_ = positive("maxSpeechDuration", value); }
void VadSegmentationConfig::setSpeechPadding(double value) { speechPadding_ = atLeastZero("speechPadding", value); }
void VadSegmentationConfig::setSilenceThresholdForSplit(float value) {
    silenceThresholdForSplit_ = probability("silenceThresholdForSplit", value);
}
// Passing nullopt returns to a threshold derived from the onset and the offset.
void VadSegmentationConfig::setNegativeThreshold(std::optional<float> value) {
    negativeThreshold_ = optionalProbability("negativeThreshold", value);
}
// An offset above 1 is accepted; effectiveNegativeThreshold and onsetThreshold bound their results
// themselves.
void VadSegmentationConfig::setNegativeThresholdOffset(float value) {
    negativeThresholdOffset_ = atLeastZero("negativeThresholdOffset", value);
}
void VadSegmentationConfig::setMinSilenceAtMaxSpeech(double value) {
    minSilenceAtMaxSpeech_ = atLeastZero("minSilenceAtMaxSpeech", value);
}

// Repeats the constructor's checks in the same order and drops the results. A new limited field
// needs its check here, in the constructor and in its setter.
void VadSegmentationConfig::validate() const {
    atLeastZero("minSpeechDuration", minSpeechDuration_);
    atLeastZero("minSilenceDuration", minSilenceDuration_);
    positive("maxSpeechDuration", maxSpeechDuration_);
    atLeastZero("speechPadding", speechPadding_);
    probability("silenceThresholdForSplit", silenceThresholdForSplit_);
    optionalProbability("negativeThreshold", negativeThreshold_);
    atLeastZero("negativeThresholdOffset", negativeThresholdOffset_);
    atLeastZero("minSilenceAtMaxSpeech", minSilenceAtMaxSpeech_);
}

// Onset 0.5 with offset 0.15 gives about 0.35; onset 0.1 would give -0.05 and becomes 0.01.
// Without that floor no probability could fall below the threshold, so silence would not end
// speech. An explicit threshold skips the floor, so a configured 0 has just that effect.
float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
    if (negativeThreshold_) return *negativeThreshold_;
    const float difference = baseThreshold - negativeThresholdOffset_;
    return difference <= 0.01f ? 0.01f : difference;
}

// Fields follow the constructor's order, and nil sets an absent negative threshold apart from a
// configured 0.
std::string VadSegmentationConfig::description() const {
    return "VadSegmentationConfig(minSpeechDuration: " + tolvek::text::swiftText(minSpeechDuration_) +
           ", minSilenceDuration: " + tolvek::text::swiftText(minSilenceDuration_) +
           ", maxSpeechDuration: " + tolvek::text::swiftText(maxSpeechDuration_) +
           ", speechPadding: " + tolvek::text::swiftText(speechPadding_) +
           ", silenceThresholdForSplit: " + tolvek::text::swiftText(silenceThresholdForSplit_) +
           ", negativeThreshold: " + (negativeThreshold_ ? tolvek::text::swiftText(*negativeThreshold_) : std::string("nil")) +
           ", negativeThresholdOffset: " + tolvek::text::swiftText(negativeThresholdOffset_) +
           ", minSilenceAtMaxSpeech: " + tolvek::text::swiftText(minSilenceAtMaxSpeech_) +
           ", useMaxPossibleSilenceAtMaxSpeech: " + (useMaxPossibleSilenceAtMaxSpeech_ ? "true" : "false") + ")";
}

} // namespace kelvane
