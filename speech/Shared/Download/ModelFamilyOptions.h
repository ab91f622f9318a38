#pragma once

// Options of other model families that decide which of their files the catalogue names.
// The families' engines own these choices; the catalogue only maps them to file names.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// Encoder weights of the unified streaming/offline Parakeet model.
enum class UnifiedEncoderPrecision { int8, fp16 };

// "int8" or "fp16".
inline std::string rawValue(UnifiedEncoderPrecision precision) {
    return precision == UnifiedEncoderPrecision::int8 ? "int8" : "fp16";
}
// Exactly "int8" or "fp16"; nothing for any other text.
inline std::optional<UnifiedEncoderPrecision> unifiedEncoderPrecision(std::string_view rawValue) {
    if (rawValue == "int8") return UnifiedEncoderPrecision::int8;
    if (rawValue == "fp16") return UnifiedEncoderPrecision::fp16;
    return std::nullopt;
}
// int8, fp16.
inline constexpr std::array<UnifiedEncoderPrecision, 2> allUnifiedEncoderPrecisions{UnifiedEncoderPrecision::int8,
                                                                                    UnifiedEncoderPrecision::fp16};

// Encoder and decoder weights of the Canary model.
enum class CanaryPrecision { int4, fp16, int8 };

// Weights of the PocketTTS flow model.
enum class PocketTtsPrecision { fp16, int8 };

// Where the PocketTTS stages run, which decides the model files they need.
enum class PocketTtsModelPlacement { gpu, ane, aneState };

} // namespace kelvane
