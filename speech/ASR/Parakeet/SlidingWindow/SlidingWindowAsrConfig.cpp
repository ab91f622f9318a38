/*
 * Turns durations in seconds into the sample counts that windows are cut by, and rejects
 * combinations the model cannot take. The presets and the two copying setters only produce values,
 * so a bad duration travels unnoticed until validate() throws. Every duration reaches the integer
 * domain through samples(), which saturates instead of overflowing. This lets windowSamples() and
 * validate() work on any input, NaN included. asrConfig() passes on the part that the offline
 * recognizer needs.
 */
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.h"

#include "platform/text/FloatText.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.h"

#include <cmath>
#include <limits>

namespace kelvane {

using tolvek::text::swiftText;

namespace {

// Largest seconds value whose sample count still fits a signed 64-bit integer.
constexpr double maxConvertibleSeconds = 9.2e18 / SlidingWindowAsrConfig::sampleRate;

// The limit is 9.2e18 / 16000 = 5.75e14 seconds, a little under what 64 bits hold, so rounding in
// the product cannot push a count over. NaN and infinities fail; negative durations of ordinary
// size pass.
bool isConvertible(double seconds) { return std::isfinite(seconds) && std::fabs(seconds) < maxConvertibleSeconds; }

} // namespace

// Values follow the field order of the struct, so reordering fields there silently changes the
// presets. The contexts and centre add up to 2 + 11 + 2 = 15 s, exactly the model's limit.
SlidingWindowAsrConfig SlidingWindowAsrConfig::defaultConfig() {
    return {11.0, 2.0, 2.0, 2.0, 10.0, 0.85, std::nullopt, std::nullopt};
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::streaming() { return {11.0, 1.0, 2.0, 2.0, 10.0, 0.8, std::nullopt, std::nullopt}; }

SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
    const double half = chunkDuration * 0.5;
    // std::min(NaN, 1.0) would return NaN, hence the separate test. A chunk of 11 s gives min(5.5,
    // 1) = 1 and one of 1.2 s gives 0.6. A NaN chunkDuration itself is still stored, for
    // validate() to reject.
    const double hypothesis = std::isnan(half) ? 1.0 : std::min(half, 1.0);
    return {chunkDuration, hypothesis, 2.0, 2.0, 10.0, confirmationThreshold, std::nullopt, std::nullopt};
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(TdtConfig settings) const {
    SlidingWindowAsrConfig copy = *this;
    copy.tdtConfig = std::move(settings);
    return copy;
}

// Passing nullopt clears a hint set earlier; the object called on stays as it was.
SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(std::optional<Language> hint) const {
    SlidingWindowAsrConfig copy = *this;
    copy.language = hint;
    return copy;
}

std::int64_t SlidingWindowAsrConfig::samples(double seconds) {
    const double count = seconds * static_cast<double>(sampleRate);
    // Casting a double outside the 64-bit range is undefined behaviour, so such values saturate by
    // sign: +infinity gives the maximum, while -infinity and NaN, for which count > 0 is false,
    // give the minimum.
    if (!isConvertible(seconds))
        return count > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(count);
}

std::int64_t SlidingWindowAsrConfig::windowSamples() const {
    // Each count fits 64 bits once convertible; their sum may not: add wider, saturate.
    const __int128 sum = static_cast<__int128>(leftContextSamples()) + chunkSamples() + rightContextSamples();
    // Two contexts of 5e14 s are 8e18 samples each and add up to 1.6e19, beyond 64 bits. The
    // saturated result still compares as too long in validate().
    if (sum > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (sum < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(sum);
}

void SlidingWindowAsrConfig::validate() const {
    const struct {
        const char* name;
        double seconds;
    } durations[] = {
        {"leftContextSeconds", leftContextSeconds}, {"chunkSeconds", chunkSeconds}, {"rightContextSeconds", rightContextSeconds}};
    // Runs before the sum is looked at, because a saturated count would make the later messages
    // misleading. The first bad duration is the one reported.
    for (const auto& duration : durations) {
        if (!isConvertible(duration.seconds))
            throw SlidingWindowAsrError::invalidConfiguration(std::string(duration.name) + " = " + swiftText(duration.seconds) +
                                                              "s is not a number of samples at 16 kHz");
    }
    const std::int64_t n = windowSamples();
    // Exactly 240000 is accepted: the default gives 32000 + 176000 + 32000. A 12 s centre with the
    // same contexts gives 256000 and throws.
    if (n > maxWindowSamples) {
        const double total = leftContextSeconds + chunkSeconds + rightContextSeconds;
        const double maxSeconds = static_cast<double>(maxWindowSamples) / static_cast<double>(sampleRate);
        throw SlidingWindowAsrError::invalidConfiguration(
            "leftContextSeconds + chunkSeconds + rightContextSeconds = " + swiftText(total) + "s (" + std::to_string(n) +
            " samples) exceeds the model's maximum input of " + swiftText(maxSeconds) + "s (" + std::to_string(maxWindowSamples) +
            " samples at 16 kHz)");
    }
    // Tests the truncated count, not the seconds: 0.00005 s is positive but is 0.8 of a sample,
    // which becomes 0.
    if (chunkSamples() < 1)
        throw SlidingWindowAsrError::invalidConfiguration("chunkSeconds = " + swiftText(chunkSeconds) +
                                                          "s holds no sample at 16 kHz, so no window could follow another");
}

// Absent decoder settings become a default TdtConfig here. The language is not part of this
// result, and the ASRConfig is validated before it is returned.
ASRConfig SlidingWindowAsrConfig::asrConfig() const {
    ASRConfig config({.sampleRate = static_cast<int>(sampleRate), .tdtConfig = tdtConfig.value_or(TdtConfig())});
    config.validate();
    return config;
}

std::string SlidingWindowAsrConfig::description() const {
    return "SlidingWindowAsrConfig(chunkSeconds: " + swiftText(chunkSeconds) +
           ", hypothesisChunkSeconds: " + swiftText(hypothesisChunkSeconds) +
           ", leftContextSeconds: " + swiftText(leftContextSeconds) + ", rightContextSeconds: " + swiftText(rightContextSeconds) +
           ", minContextForConfirmation: " + swiftText(minContextForConfirmation) +
           ", confirmationThreshold: " + swiftText(confirmationThreshold) +
           ", tdtConfig: " + (tdtConfig ? tdtConfig->description() : std::string("default")) +
           ", language: " + (language ? std::string(LanguageInfo::rawValue(*language)) : std::string("nil")) + ")";
}

} // namespace kelvane
