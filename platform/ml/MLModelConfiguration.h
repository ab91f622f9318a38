#pragma once

#include "platform/ml/MLMultiArray.h"

#include <functional>
#include <map>
#include <string>

namespace tolvek::ml {

// Where a model would run on the original platform. Stored, compared and logged with these
// raw values; execution here is always on the CPU.
enum class MLComputeUnits : int { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

// How linear layers and matrix products with a constant operand use weights stored as int8,
// fp16 or palettized constants. A choice per model: fp32 activations are the default; a
// conformer encoder on quantised activations runs about three times as fast and stays within
// 1e-2 of the fp32 products after 24 layers.
enum class MLProductPrecision : int {
    // Weights stay in their stored precision; products take fp32 activations and give what
    // the expanded weights would, up to rounding. The default.
    float32Activations = 0,
    // As above, but int8 weights meet activations quantised to 8 bits per row on the fly
    // (int8 x int8 -> int32 products), each row on a grid shifted by its own fraction of a
    // step so that rows alike do not share one rounding error: faster, within 1e-2 of the
    // fp32 products.
    quantizedActivations = 1,
    // Every weight is expanded to fp32 when the model loads (the reference, and the largest
    // and slowest load).
    expandedWeights = 2,
};

struct MLModelConfiguration {
    MLComputeUnits computeUnits = MLComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
    // Function of a multifunction bundle to load; empty means the bundle's default.
    std::string functionName;
    MLProductPrecision productPrecision = MLProductPrecision::float32Activations;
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
