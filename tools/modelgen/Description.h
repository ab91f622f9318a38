#pragma once

#include "tools/modelgen/ModelBuilder.h"

#include <filesystem>
#include <string>

namespace tolvek::modelgen {

// Builds a model from a small JSON description (the CLI's input):
//   {"inputs":  [{"name": "x", "dataType": "float32", "shape": [1, 4],
//                 "enumeratedShapes": [[1, 4], [2, 4]] | "shapeRanges": [[1, 8], [4, 4]]}],
//    "states":  [{"name": "s", "dataType": "float16", "shape": [1, 4]}],
//    "constants": [{"name": "w", "shape": [4, 4], "values": [...] | "random": {"seed": 1, "low": -1, "high": 1},
//                   "storage": "fp32" | "fp16" | "int8" | "palettized4" | "literal"}
//                  | {"name": "i", "type": "int32", "shape": [2], "values": [0, 1]} (written into model.mil)],
//    "ops": [{"op": "linear", "args": {"x": "x", "weight": "w", "values": ["a", "b"]},
//             "params": {"axis": {"int": 1}, "perm": {"ints": [1, 0]}, "epsilon": {"float": 1e-5},
//                        "keep_dims": {"bool": true}, "pad_type": {"string": "same"}},
//             "outputs": [{"name": "y", "type": "fp32", "shape": [1, 4]}]}],
//    "outputs": [{"name": "y", "paddedRows": false, "transposed": false}],
//    "metadata": {"author": "..."}, "creatorDefined": {"config": "..."} (null: left out),
//    "flexibleShapeMarker": true}
// or a preset: {"preset": "conformer-encoder", "config": {"layers": 2, "dModel": 64, ...}}.
// Throws std::runtime_error naming the first fault.
ModelBuilder buildFromDescription(const std::string& json);

BundleFault faultFromName(const std::string& name);

} // namespace tolvek::modelgen
