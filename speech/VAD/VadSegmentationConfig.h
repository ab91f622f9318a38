#pragma once

#include <optional>
#include <string>

namespace kelvane {

// Settings of speech segmentation and of the streaming decision. Durations in seconds,
// thresholds as probabilities. Every way of making or changing one checks its limits and
// throws std::invalid_argument naming the field, so an invalid configuration never exists:
//   silenceThresholdForSplit in [0, 1]; negativeThreshold absent or in [0, 1];
//   minSpeechDuration, minSilenceDuration, speechPadding, negativeThresholdOffset and
//   minSilenceAtMaxSpeech at least 0; maxSpeechDuration above 0 (infinity: no limit).
// NaN fails every check.
class VadSegmentationConfig {
public:
    explicit VadSegmentationConfig(double minSpeechDuration = 0.15, double minSilenceDuration = 0.75, double maxSpeechDuration = 14.0,
                                   double speechPadding = 0.1, float silenceThresholdForSplit = 0.3f,
                                   std::optional<float> negativeThreshold = std::nullopt, float negativeThresholdOffset = 0.15f,
                                   double minSilenceAtMaxSpeech = 0.098, bool useMaxPossibleSilenceAtMaxSpeech = true);

    static VadSegmentationConfig defaultConfig() { return VadSegmentationConfig(); }

    // Shortest speech run that is reported.
    double minSpeechDuration() const { return minSpeechDuration_; }
    // Silence needed to end a speech run.
    double minSilenceDuration() const { return minSilenceDuration_; }
    // Longest speech run before it is split.
    double maxSpeechDuration() const { return maxSpeechDuration_; }
    // Padding added around each speech run.
    double speechPadding() const { return speechPadding_; }
    // A silence is a preferred split point when its lowest probability is at or below this.
    float silenceThresholdForSplit() const { return silenceThresholdForSplit_; }
    // Explicit end-of-speech threshold.
    std::optional<float> negativeThreshold() const { return negativeThreshold_; }
    // Distance between the onset and the end-of-speech thresholds.
    float negativeThresholdOffset() const { return negativeThresholdOffset_; }
    // A silence inside speech becomes a split candidate only when longer than this.
    double minSilenceAtMaxSpeech() const { return minSilenceAtMaxSpeech_; }
    // At a forced split without a preferred candidate: the longest remembered silence
    // (true) or the most recent one (false).
    bool useMaxPossibleSilenceAtMaxSpeech() const { return useMaxPossibleSilenceAtMaxSpeech_; }

    void setMinSpeechDuration(double value);
    void setMinSilenceDuration(double value);
    void setMaxSpeechDuration(double value);
    void setSpeechPadding(double value);
    void setSilenceThresholdForSplit(float value);
    void setNegativeThreshold(std::optional<float> value);
    void setNegativeThresholdOffset(float value);
    void setMinSilenceAtMaxSpeech(double value);
    void setUseMaxPossibleSilenceAtMaxSpeech(bool value) { useMaxPossibleSilenceAtMaxSpeech_ = value; }

    // The end-of-speech threshold for an onset threshold: the configured negative threshold,
    // else baseThreshold − negativeThresholdOffset (32-bit arithmetic), raised to 0.01 when
    // at or below 0.01.
    float effectiveNegativeThreshold(float baseThreshold) const;

    // The limits above, checked again (they hold for every value of this class); throws
    // std::invalid_argument naming the first field outside them.
    void validate() const;

    // "VadSegmentationConfig(minSpeechDuration: 0.15, ...)", for logs.
    std::string description() const;

    friend bool operator==(const VadSegmentationConfig&, const VadSegmentationConfig&) = default;

private:
    double minSpeechDuration_;
    double minSilenceDuration_;
    double maxSpeechDuration_;
    double speechPadding_;
    float silenceThresholdForSplit_;
    std::optional<float> negativeThreshold_;
    float negativeThresholdOffset_;
    double minSilenceAtMaxSpeech_;
    bool useMaxPossibleSilenceAtMaxSpeech_;
};

} // namespace kelvane
