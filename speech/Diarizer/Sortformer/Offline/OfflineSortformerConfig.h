#pragma once

#include "speech/Shared/Download/ModelNames.h"

#include <cstdint>

namespace kelvane {

// Geometry of the offline Sortformer model: windows of 384 output frames (3072 mel frames,
// 30.72 s) that share `overlapOutputFrames` frames with the next one.
struct OfflineSortformerConfig {
    ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
    static constexpr int64_t windowOutputFrames = 384; // frames
    static constexpr int64_t subsamplingFactor = 8;    // mel frames per output frame
    static constexpr int64_t numSpeakers = 4;
    static constexpr int64_t melFeatures = 128;
    static constexpr int64_t sampleRate = 16000; // Hz
    static constexpr int64_t melWindow = 400;    // samples
    static constexpr int64_t melStride = 160;    // samples
    int64_t overlapOutputFrames = 100;           // frames

    OfflineSortformerConfig(ModelNames::Sortformer::ModelPrecision precision, int64_t overlapOutputFrames)
        : precision(precision), overlapOutputFrames(overlapOutputFrames) {}

    static const OfflineSortformerConfig& offlineV2_1() {
        static const OfflineSortformerConfig config(ModelNames::Sortformer::ModelPrecision::fp16, 100);
        return config;
    }

    int64_t windowMelFrames() const { return windowOutputFrames * subsamplingFactor; }
    float frameDurationSeconds() const {
        return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
    }
};

} // namespace kelvane
