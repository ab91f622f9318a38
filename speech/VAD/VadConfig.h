#pragma once

#include "platform/ml/MLModelConfiguration.h"

namespace kelvane {

// Settings of the Silero detector. Nothing is checked.
struct VadConfig {
    // Speech probability at or above which a chunk counts as voice; also the onset threshold
    // of segmentation and streaming when no negative threshold is configured.
    float defaultThreshold = 0.85f;
    // Stored and handed back with the configuration; no operation reads it.
    bool debugMode = false;
    tolvek::ml::MLComputeUnits computeUnits = tolvek::ml::MLComputeUnits::cpuAndNeuralEngine;

    static VadConfig defaultConfig() { return {}; }

    friend bool operator==(const VadConfig&, const VadConfig&) = default;
};

} // namespace kelvane
