#pragma once

#include "speech/VAD/VadSegmentationConfig.h"
#include "speech/VAD/VadStream.h"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kelvane {

// The decisions of the Silero detector's segmentation and streaming, over probabilities
// alone (the manager runs the model and hands them in). Positions are samples at 16 kHz;
// probability i belongs to the 4096-sample chunk starting at i × 4096.
namespace VadSegmentation {

// A speech range [start, end) in samples.
using SampleRange = std::pair<std::int64_t, std::int64_t>;

// seconds × 16000 truncated toward zero, held within ±2^62 (NaN gives 0).
std::int64_t samplesOf(double seconds);

// The onset threshold: `defaultThreshold` without a negative threshold, else
// min(negativeThreshold + negativeThresholdOffset, 1).
float onsetThreshold(const VadSegmentationConfig& config, float defaultThreshold);

// Speech ranges with hysteresis between the onset `threshold` and
// config.effectiveNegativeThreshold(threshold), minimum speech and silence, maximum speech
// split at the best remembered silence, padding (gaps shared by two ranges split in half),
// clamped to [0, audioLengthSamples] with empty ranges dropped.
std::vector<SampleRange> detectSpeechSampleRanges(std::span<const float> probabilities, std::int64_t audioLengthSamples,
                                                  float threshold, const VadSegmentationConfig& config);

// One step of the streaming decision: the chunk held `count` samples (before any padding)
// and had speech probability `probability`; `state` is updated in place (all but its model
// state) and the event, if any, returned.
std::optional<VadStreamEvent> streamingStep(VadStreamState& state, float probability, std::int64_t count,
                                            const VadSegmentationConfig& config, float defaultThreshold, bool returnSeconds,
                                            int timeResolution);

} // namespace VadSegmentation

} // namespace kelvane
