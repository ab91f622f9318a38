#pragma once

#include "platform/ml/MLModelConfiguration.h"

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// Where a synthesizer's models run, as offered to the package's users:
//
//   case        rawValue      cliValue        also accepted on the command line   uniformUnits
//   default_    "default"     "default"                                           none
//   allAne      "allAne"      "all-ane"       "ane", "neural-engine"              cpuAndNeuralEngine
//   cpuAndGpu   "cpuAndGpu"   "cpu-and-gpu"   "cpuandgpu", "gpu"                  cpuAndGPU
//   cpuOnly     "cpuOnly"     "cpu-only"      "cpu", "cpuonly"                    cpuOnly
//   aneTailGpu  "aneTailGpu"  "ane-tail-gpu"  "anetailgpu", "m5"                  none
//
// (`default_` carries a trailing underscore only because `default` is a C++ keyword.) The
// units are stored and logged; execution is on the CPU whatever they say.
class TtsComputeUnitPreset {
public:
    enum Case : int { default_, allAne, cpuAndGpu, cpuOnly, aneTailGpu };
    static constexpr std::size_t caseCount = 5;

    constexpr TtsComputeUnitPreset(Case value) : value_(value) {}
    constexpr Case value() const { return value_; }
    constexpr operator Case() const { return value_; }

    // Exactly one of the five raw texts (case matters).
    static std::optional<TtsComputeUnitPreset> fromRawValue(std::string_view rawValue);
    // A command-line form, in any letter case (full Unicode lower-casing, no trimming).
    static std::optional<TtsComputeUnitPreset> fromCliValue(std::string_view cliValue);
    static const std::array<TtsComputeUnitPreset, caseCount>& allCases();

    std::string rawValue() const;
    std::string cliValue() const;
    // Nothing for the presets that do not put every model on one kind of unit.
    std::optional<tolvek::ml::MLComputeUnits> uniformUnits() const;

private:
    Case value_;
};

// How the synthesizers log compute units: "cpuOnly", "cpuAndGPU", "all",
// "cpuAndNeuralEngine", or "unknown" for any other value.
std::string ttsComputeUnitsName(tolvek::ml::MLComputeUnits units);

} // namespace kelvane

template <>
struct std::hash<kelvane::TtsComputeUnitPreset> {
    std::size_t operator()(kelvane::TtsComputeUnitPreset preset) const { return std::hash<int>()(preset.value()); }
};
