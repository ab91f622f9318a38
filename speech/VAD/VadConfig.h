#pragma once

#include "platform/ml/MLModelConfiguration.h"

#include <string>

namespace kelvane {

// Settings of the Silero detector. A plain value; validate() checks it.
struct VadConfig {
    // Speech probability at or above which a chunk counts as voice; also the onset threshold
    // of segmentation and streaming when no negative threshold is configured. 0...1.
    float defaultThreshold = 0.85f;
    // Stored and handed back with the configuration; no operation reads it.
    bool debugMode = false;
    tolvek::ml::MLComputeUnits computeUnits = tolvek::ml::MLComputeUnits::cpuAndNeuralEngine;

    static VadConfig defaultConfig() { return {}; }

    // Throws std::invalid_argument naming defaultThreshold when it is not a probability
    // (NaN included).
    void validate() const;
    // One line for logs; computeUnits as its raw value.
    std::string description() const;

    friend bool operator==(const VadConfig&, const VadConfig&) = default;
};

} // namespace kelvane
