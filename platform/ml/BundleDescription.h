#pragma once

#include "platform/ml/MLModelDescription.h"
#include "platform/ml/OutputLayout.h"

#include <map>
#include <string>
#include <string_view>

namespace tolvek::ml {

// What a bundle's metadata.json says about one of its functions: the model description
// (inputs, outputs and states with their constraints, metadata texts, creator-defined
// strings, function names) and the layout of each output.
struct BundleDescription {
    MLModelDescription description;
    std::map<std::string, OutputLayout> outputLayouts;
};

// Parses metadata.json for `functionName` (empty: the bundle's default function). The text
// is outside input: every field is checked, and a fault is an MLModelError (code io) whose
// message starts "metadata.json". The functions of one bundle must declare the same states.
// Shapes are taken as written: `shape` and `defaultShape` both hold the declared default
// here, with open input dimensions already set to 0 in `shape`; the loader refines the
// outputs' `shape` from the program.
BundleDescription parseBundleDescription(std::string_view text, const std::string& functionName);

} // namespace tolvek::ml
