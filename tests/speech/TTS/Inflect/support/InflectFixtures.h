#pragma once

#include "platform/ml/MilProgram.h"
#include "speech/TTS/Inflect/InflectVariant.h"

#include <cstdint>
#include <filesystem>
#include <map>

namespace kelvane::testing {

// Small Inflect bundles with the real names, inputs and outputs, C = 192 (micro) or 128
// (nano) channels.
//
// Encoder: m_p[c × 512 + i] = meanStart + meanStep × (c × 512 + i) and logs_p likewise
// with logScaleStart / logScaleStep, both 0 at positions the mask leaves out; logw[i] is the
// log duration of the id at position i (`logw`, or the entry of `logwById`).
//
// Synthesizer f<F>: audio [1, F × 256], frame u's 256 samples all 0.1 × z_p[0, u] × y_mask[u]
// (plus, with `faultySamples`, NaN at sample 130, +inf at 140 and -inf at 150 of every
// frame).
struct InflectFixtureOptions {
    tolvek::ml::mil::ScalarType encoderOutputType = tolvek::ml::mil::ScalarType::fp32;
    float logw = 0.0f; // exp(0) = 1: one frame per id
    std::map<std::int32_t, float> logwById;
    bool shortLogw = false; // "logw" holds only 4 values
    bool faultySamples = false;
};

inline constexpr float fixtureMeanStart = -0.25f;
inline constexpr float fixtureMeanStep = 1.0e-5f;
inline constexpr float fixtureLogScaleStart = -0.5f;
inline constexpr float fixtureLogScaleStep = 2.0e-6f;
inline constexpr float fixtureAudioGain = 0.1f;

// "encoder.mlmodelc" and the eight "synthesizer_f<F>.mlmodelc" in `folder` (created when
// missing).
void writeInflectFolder(const std::filesystem::path& folder, InflectVariant variant, const InflectFixtureOptions& options = {});

// The fixture encoder's m_p / logs_p for `n` ids (C × 512 values).
std::vector<float> fixtureMeans(InflectVariant variant, std::size_t n);
std::vector<float> fixtureLogScales(InflectVariant variant, std::size_t n);

} // namespace kelvane::testing
