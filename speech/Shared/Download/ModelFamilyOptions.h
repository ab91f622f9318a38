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
inline std::string rawValue(UnifiedEncoderPrecision precision) { return precision == UnifiedEncoderPrecision::int8 ? "int8" : "fp16"; }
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

// "int4", "fp16" or "int8": also the hub variant of the precision.
inline std::string rawValue(CanaryPrecision precision) {
    return precision == CanaryPrecision::int4 ? "int4" : precision == CanaryPrecision::fp16 ? "fp16" : "int8";
}
// Exactly one of the three raw values (letter case included); nothing for any other text.
inline std::optional<CanaryPrecision> canaryPrecision(std::string_view rawValue) {
    if (rawValue == "int4") return CanaryPrecision::int4;
    if (rawValue == "fp16") return CanaryPrecision::fp16;
    if (rawValue == "int8") return CanaryPrecision::int8;
    return std::nullopt;
}
// int4, fp16, int8.
inline constexpr std::array<CanaryPrecision, 3> allCanaryPrecisions{CanaryPrecision::int4, CanaryPrecision::fp16,
                                                                    CanaryPrecision::int8};

// Weights of the PocketTTS flow model: for the gpu placement fp16 selects the plain flow-step
// model and int8 its second version; the other placements ignore it.
enum class PocketTtsPrecision { fp16, int8 };

// Where the PocketTTS stages run, which decides the model files they need.
enum class PocketTtsModelPlacement { gpu, ane, aneState };

// "gpu", "ane" or "ane-state".
inline std::string rawValue(PocketTtsModelPlacement placement) {
    return placement == PocketTtsModelPlacement::gpu ? "gpu" : placement == PocketTtsModelPlacement::ane ? "ane" : "ane-state";
}
// Exactly one of the three raw values; nothing for any other text.
inline std::optional<PocketTtsModelPlacement> pocketTtsModelPlacement(std::string_view rawValue) {
    if (rawValue == "gpu") return PocketTtsModelPlacement::gpu;
    if (rawValue == "ane") return PocketTtsModelPlacement::ane;
    if (rawValue == "ane-state") return PocketTtsModelPlacement::aneState;
    return std::nullopt;
}

} // namespace kelvane
