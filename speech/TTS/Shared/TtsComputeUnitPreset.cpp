/*
 * Translates compute unit presets to and from text, and to the units they stand for. One table
 * serves both directions: parsing walks its rows, printing indexes it by the enum value. A new
 * preset therefore needs a row at its enum position, a place in allCases with caseCount raised,
 * and a case in uniformUnits.
 */
#include "speech/TTS/Shared/TtsComputeUnitPreset.h"

#include "platform/text/UnicodeText.h"

#include <initializer_list>

namespace kelvane {

namespace {

struct PresetRow {
    TtsComputeUnitPreset::Case preset;
    const char* rawValue;
    // An initializer_list only points at its array. Here that array lives as long as the
    // namespace-scope table; the list of a row built inside a function would not outlive that row.
    std::initializer_list<const char*> cliForms; // the canonical form first
};

// In the order in which command-line forms are tried.
const PresetRow presetRows[] = {
    {TtsComputeUnitPreset::default_, "default", {"default"}},
    {TtsComputeUnitPreset::allAne, "allAne", {"all-ane", "ane", "neural-engine"}},
    {TtsComputeUnitPreset::cpuAndGpu, "cpuAndGpu", {"cpu-and-gpu", "cpuandgpu", "gpu"}},
    {TtsComputeUnitPreset::cpuOnly, "cpuOnly", {"cpu-only", "cpu", "cpuonly"}},
    {TtsComputeUnitPreset::aneTailGpu, "aneTailGpu", {"ane-tail-gpu", "anetailgpu", "m5"}},
};

// The enum value is the index, unchecked: cpuOnly is 3 and reaches the fourth row. Reordering the
// rows alone would make presets print each other's names.
const PresetRow& rowOf(TtsComputeUnitPreset::Case preset) { return presetRows[static_cast<int>(preset)]; }

} // namespace

std::optional<TtsComputeUnitPreset> TtsComputeUnitPreset::fromRawValue(std::string_view rawValue) {
    for (const PresetRow& row : presetRows) {
        if (rawValue == row.rawValue) return row.preset;
    }
    return std::nullopt;
}

std::optional<TtsComputeUnitPreset> TtsComputeUnitPreset::fromCliValue(std::string_view cliValue) {
    // Only the input is lowered, so the forms in the table must be lower case. "M5" becomes "m5"
    // and gives aneTailGpu, while the raw value "allAne" becomes "allane", which is no form of any
    // row.
    const std::string lowered = tolvek::text::unicodeLowercased(cliValue);
    for (const PresetRow& row : presetRows) {
        for (const char* form : row.cliForms) {
            if (lowered == form) return row.preset;
        }
    }
    return std::nullopt;
}

const std::array<TtsComputeUnitPreset, TtsComputeUnitPreset::caseCount>& TtsComputeUnitPreset::allCases() {
    static const std::array<TtsComputeUnitPreset, caseCount> cases = {default_, allAne, cpuAndGpu, cpuOnly, aneTailGpu};
    return cases;
}

std::string TtsComputeUnitPreset::rawValue() const { return rowOf(value_).rawValue; }

// Each row needs at least one form, as the first is read without a check.
std::string TtsComputeUnitPreset::cliValue() const { return *rowOf(value_).cliForms.begin(); }

std::optional<tolvek::ml::MLComputeUnits> TtsComputeUnitPreset::uniformUnits() const {
    switch (value_) {
    case allAne: return tolvek::ml::MLComputeUnits::cpuAndNeuralEngine;
    case cpuAndGpu: return tolvek::ml::MLComputeUnits::cpuAndGPU;
    case cpuOnly: return tolvek::ml::MLComputeUnits::cpuOnly;
    // Listed by name, with no default label, so that a compiler that checks switches over enums
    // can point out a preset added later.
    case default_:
    case aneTailGpu: break;
    }
    return std::nullopt;
}

std::string ttsComputeUnitsName(tolvek::ml::MLComputeUnits units) {
    switch (units) {
    case tolvek::ml::MLComputeUnits::cpuOnly: return "cpuOnly";
    case tolvek::ml::MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case tolvek::ml::MLComputeUnits::all: return "all";
    case tolvek::ml::MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return "unknown";
}

} // namespace kelvane
