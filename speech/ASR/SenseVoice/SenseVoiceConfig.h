#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// The fixed numbers of the SenseVoice-small model family.
struct SenseVoiceConfig {
    SenseVoiceConfig() = delete;

    static constexpr int featureDim = 560;              // values per feature frame
    static constexpr int numQueryTokens = 4;            // encoder output frames besides the speech frames
    static constexpr int blankId = 0;                   // CTC blank
    static constexpr std::int32_t defaultLanguage = 0;  // "language" query of a loaded recognizer
    static constexpr std::int32_t defaultTextNorm = 15; // "textnorm" query of a loaded recognizer
    static constexpr int sampleRate = 16000;            // Hz
    static constexpr float waveformScale = 32768.0f;    // samples in -1 ... 1 are scaled by this for the preprocessor
    static constexpr int maxFrames = 1800;              // most feature frames the encoder takes
    static constexpr std::array<int, 5> buckets{128, 256, 512, 1024, 1800};

    // The first bucket that holds `frames`; 1800 when none does.
    static int pickBucket(int frames);
};

// Weights of the SenseVoice encoder.
enum class SenseVoiceEncoderPrecision { fp16, int8, fp32 };

inline std::string rawValue(SenseVoiceEncoderPrecision precision) {
    switch (precision) {
    case SenseVoiceEncoderPrecision::fp16: return "fp16";
    case SenseVoiceEncoderPrecision::int8: return "int8";
    case SenseVoiceEncoderPrecision::fp32: return "fp32";
    }
    return "fp16";
}

inline std::optional<SenseVoiceEncoderPrecision> senseVoiceEncoderPrecision(std::string_view rawValue) {
    if (rawValue == "fp16") return SenseVoiceEncoderPrecision::fp16;
    if (rawValue == "int8") return SenseVoiceEncoderPrecision::int8;
    if (rawValue == "fp32") return SenseVoiceEncoderPrecision::fp32;
    return std::nullopt;
}

inline constexpr std::array<SenseVoiceEncoderPrecision, 3> allSenseVoiceEncoderPrecisions{
    SenseVoiceEncoderPrecision::fp16, SenseVoiceEncoderPrecision::int8, SenseVoiceEncoderPrecision::fp32};

} // namespace kelvane
