#pragma once

#include "platform/ml/MLMultiArray.h"

#include <functional>
#include <map>
#include <string>

namespace tolvek::ml {

// Where a model would run on the original platform. Stored, compared and logged with these
// raw values; execution here is always on the CPU.
enum class MLComputeUnits : int { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

struct MLModelConfiguration {
    MLComputeUnits computeUnits = MLComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
    // Function of a multifunction bundle to load; empty means the bundle's default.
    std::string functionName;
};

// Options of one prediction. `outputBackings` names caller arrays that receive outputs:
// they must have the output's shape (any of the four element types); the result then holds
// that very array. A backing may be one of the prediction's own inputs.
//
// `cancellationCheck`, when set, is called on the predicting thread before each operation
// of the program; once it answers true the prediction stops with MLModelError code
// `cancelled` (nothing is written to the backings; a state may hold part of the step).
struct MLPredictionOptions {
    std::map<std::string, MLMultiArray> outputBackings;
    std::function<bool()> cancellationCheck;
};

} // namespace tolvek::ml
