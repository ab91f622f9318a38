/*
 * Builds and checks the settings of a diarizer timeline and converts durations between seconds and
 * whole frames. The seconds constructor delegates to the frame-count one, which fills in defaults
 * and validates, and then passes each duration through its setter. Only frame counts are stored,
 * and the seconds getters compute their result on each call. Changing the frame duration later
 * therefore changes what the getters return but leaves the counts as they were.
 */
#include "speech/Diarizer/DiarizerTimelineConfig.h"

#include "platform/text/FloatText.h"
#include "speech/Diarizer/DiarizerTimelineError.h"

#include <cmath>

namespace kelvane {

namespace {

constexpr float kDefaultFrameDurationSeconds = 0.08f;

// The minimum itself passes, so 0 is a valid pad and 1 a valid speaker count.
void requireAtLeast(const char* field, int64_t value, int64_t minimum) {
    if (value < minimum) {
        throw DiarizerTimelineError::invalidConfiguration(field, value, "at least " + std::to_string(minimum));
    }
}

// The frame count of `seconds`, refused when negative; `frames` is written only on success.
void setFramesFromSeconds(int64_t& frames, const char* framesField, const char* secondsField, float seconds,
                          float frameDurationSeconds) {
    // An unrepresentable duration is reported under the seconds name, a negative count under the
    // frames name. The sign is tested after rounding: at 0.08 s per frame, -0.03 s is -0.375
    // frames, rounds to zero and is accepted, while -0.08 s gives -1 and is refused.
    const int64_t converted = diarizerFrameCount(secondsField, seconds, frameDurationSeconds);
    requireAtLeast(framesField, converted, 0);
    frames = converted;
}

} // namespace

int64_t diarizerFrameCount(const std::string& field, float seconds, float frameDurationSeconds) {
    // For example, 0.25 s at 0.08 s per frame is 3.125 and becomes 3 frames. A frame duration of
    // zero gives an infinity or NaN here, which the check below turns into an error.
    const float quotient = std::round(seconds / frameDurationSeconds);
    // 2^63 is exact in a float; every finite float below it and at or above −2^63 converts.
    constexpr float limit = 9223372036854775808.0f;
    // This must come before the cast, because converting a float outside the integer's range is
    // undefined behaviour. NaN makes both comparisons false, so it needs the isfinite test. The
    // upper bound is refused because the largest int64_t is 2^63 - 1, whereas -2^63 itself fits.
    if (!std::isfinite(quotient) || quotient >= limit || quotient < -limit) {
        throw DiarizerTimelineError::unrepresentableSeconds(field, seconds, frameDurationSeconds);
    }
    return static_cast<int64_t>(quotient);
}

DiarizerTimelineConfig::DiarizerTimelineConfig(std::optional<int64_t> numSpeakers, std::optional<float> frameDurationSeconds,
                                               float onsetThreshold, float offsetThreshold, int64_t onsetPadFrames,
                                               int64_t offsetPadFrames, int64_t minFramesOn, int64_t minFramesOff,
                                               DiarizerActivityType activityType, std::optional<int64_t> maxStoredFrames,
                                               bool storeSegments)
    : numSpeakers(numSpeakers.value_or(1)), frameDurationSeconds(frameDurationSeconds.value_or(kDefaultFrameDurationSeconds)),
      onsetThreshold(onsetThreshold), offsetThreshold(offsetThreshold), onsetPadFrames(onsetPadFrames),
      offsetPadFrames(offsetPadFrames), minFramesOn(minFramesOn), minFramesOff(minFramesOff), maxStoredFrames(maxStoredFrames),
      activityType(activityType), storeSegments(storeSegments) {
    // Runs once all members are set; a throw here means no object comes into being.
    validate();
}

DiarizerTimelineConfig::DiarizerTimelineConfig(InSeconds, std::optional<int64_t> numSpeakers,
                                               std::optional<float> frameDurationSeconds, float onsetThreshold, float offsetThreshold,
                                               float onsetPadSeconds, float offsetPadSeconds, float minDurationOn,
                                               float minDurationOff, DiarizerActivityType activityType,
                                               std::optional<int64_t> maxStoredFrames, bool storeSegments)
    : DiarizerTimelineConfig(numSpeakers, frameDurationSeconds, onsetThreshold, offsetThreshold, 0, 0, 0, 0, activityType,
                             maxStoredFrames, storeSegments) {
    // The delegated constructor has already resolved frameDurationSeconds, which the setters
    // divide by; the zeros it was given are placeholders that pass validation. The first duration
    // that fails decides which error the caller sees.
    setOnsetPadSeconds(onsetPadSeconds);
    setOffsetPadSeconds(offsetPadSeconds);
    setMinDurationOn(minDurationOn);
    setMinDurationOff(minDurationOff);
}

DiarizerTimelineConfig DiarizerTimelineConfig::defaultConfig(int64_t numSpeakers, float frameDurationSeconds) {
    // The remaining settings come from the constructor's default arguments, so changing those also
    // changes sortformerDefault().
    return DiarizerTimelineConfig(numSpeakers, frameDurationSeconds);
}

const DiarizerTimelineConfig& DiarizerTimelineConfig::sortformerDefault() {
    // Initialised on the first call, safely even when threads race, and shared by all callers;
    // copy it to alter a setting.
    static const DiarizerTimelineConfig config = defaultConfig(4, 0.08f);
    return config;
}

// Reading may not return the seconds that were set: 0.25 s is stored as 3 frames of 0.08 s and
// reads back as about 0.24.
float DiarizerTimelineConfig::onsetPadSeconds() const { return frameDurationSeconds * static_cast<float>(onsetPadFrames); }
float DiarizerTimelineConfig::offsetPadSeconds() const { return frameDurationSeconds * static_cast<float>(offsetPadFrames); }
float DiarizerTimelineConfig::minDurationOn() const { return frameDurationSeconds * static_cast<float>(minFramesOn); }
float DiarizerTimelineConfig::minDurationOff() const { return frameDurationSeconds * static_cast<float>(minFramesOff); }

void DiarizerTimelineConfig::setOnsetPadSeconds(float seconds) {
    setFramesFromSeconds(onsetPadFrames, "onsetPadFrames", "onsetPadSeconds", seconds, frameDurationSeconds);
}
void DiarizerTimelineConfig::setOffsetPadSeconds(float seconds) {
    setFramesFromSeconds(offsetPadFrames, "offsetPadFrames", "offsetPadSeconds", seconds, frameDurationSeconds);
}
void DiarizerTimelineConfig::setMinDurationOn(float seconds) {
    setFramesFromSeconds(minFramesOn, "minFramesOn", "minDurationOn", seconds, frameDurationSeconds);
}
void DiarizerTimelineConfig::setMinDurationOff(float seconds) {
    setFramesFromSeconds(minFramesOff, "minFramesOff", "minDurationOff", seconds, frameDurationSeconds);
}

// Stops at the first count out of range, so the error names one field even when several are wrong.
void DiarizerTimelineConfig::validate() const {
    requireAtLeast("numSpeakers", numSpeakers, 1);
    requireAtLeast("onsetPadFrames", onsetPadFrames, 0);
    requireAtLeast("offsetPadFrames", offsetPadFrames, 0);
    requireAtLeast("minFramesOn", minFramesOn, 0);
    requireAtLeast("minFramesOff", minFramesOff, 0);
    // An absent limit skips the check, while a limit of 0 is valid and distinct from having none.
    if (maxStoredFrames) requireAtLeast("maxStoredFrames", *maxStoredFrames, 0);
}

std::string DiarizerTimelineConfig::description() const {
    using tolvek::text::swiftText;
    // An absent maxStoredFrames prints as nil, which keeps it apart from a limit of 0.
    return "DiarizerTimelineConfig(numSpeakers: " + std::to_string(numSpeakers) +
           ", frameDurationSeconds: " + swiftText(frameDurationSeconds) + ", onsetThreshold: " + swiftText(onsetThreshold) +
           ", offsetThreshold: " + swiftText(offsetThreshold) + ", onsetPadFrames: " + std::to_string(onsetPadFrames) +
           ", offsetPadFrames: " + std::to_string(offsetPadFrames) + ", minFramesOn: " + std::to_string(minFramesOn) +
           ", minFramesOff: " + std::to_string(minFramesOff) +
           ", maxStoredFrames: " + (maxStoredFrames ? std::to_string(*maxStoredFrames) : std::string("nil")) +
           ", activityType: " + (activityType == DiarizerActivityType::logits ? "logits" : "sigmoids") +
           ", storeSegments: " + (storeSegments ? "true" : "false") + ")";
}

} // namespace kelvane
