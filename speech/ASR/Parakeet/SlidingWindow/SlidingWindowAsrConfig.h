#pragma once

#include "speech/ASR/Parakeet/ASRConfig.h"
#include "speech/Shared/Language.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kelvane {

// How the sliding-window recognizer cuts a live stream into model windows, when a window's
// text counts as confirmed, and what the offline recognizer under it is given. A plain
// value; nothing is checked until validate(), which the recognizer runs when a stream starts.
struct SlidingWindowAsrConfig {
    double chunkSeconds = 11.0;              // seconds: the new audio of one window, and the stride
    double hypothesisChunkSeconds = 2.0;     // seconds: carried with the settings, read by nothing
    double leftContextSeconds = 2.0;         // seconds repeated from the previous window
    double rightContextSeconds = 2.0;        // seconds after the centre while streaming
    double minContextForConfirmation = 10.0; // seconds received before any text is confirmed
    double confirmationThreshold = 0.85;     // 0...1: least window confidence that confirms
    std::optional<TdtConfig> tdtConfig;      // decoder settings; the defaults when absent
    std::optional<Language> language;        // handed to the decoder with every window

    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t maxWindowSamples = 240000; // the model's input: 15 s

    static SlidingWindowAsrConfig defaultConfig();
    static SlidingWindowAsrConfig streaming();
    // Window centre `chunkDuration`, hypothesis chunk min(chunkDuration / 2, 1), contexts of
    // 2 s, 10 s before confirmation.
    static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);
    static SlidingWindowAsrConfig withThreshold(double confirmationThreshold, double chunkDuration) {
        return custom(chunkDuration, confirmationThreshold);
    }

    SlidingWindowAsrConfig applying(TdtConfig tdtConfig) const;
    SlidingWindowAsrConfig applying(std::optional<Language> language) const;

    // Seconds as whole samples, truncated toward zero.
    static std::int64_t samples(double seconds);
    std::int64_t chunkSamples() const { return samples(chunkSeconds); }
    std::int64_t leftContextSamples() const { return samples(leftContextSeconds); }
    std::int64_t rightContextSamples() const { return samples(rightContextSeconds); }
    // Samples of a full streaming window: left context + centre + right context.
    std::int64_t windowSamples() const;

    // Throws SlidingWindowAsrError::invalidConfiguration when a window would exceed the
    // model's input, when a duration is no number of samples at all (not finite, or beyond
    // 64-bit sample counts), or when the centre holds no sample (the schedule could never
    // move on).
    void validate() const;
    // One line for logs.
    std::string description() const;

    // The settings of the offline recognizer the windows are decoded with.
    ASRConfig asrConfig() const;
};

} // namespace kelvane
