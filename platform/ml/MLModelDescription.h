#pragma once

#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLMultiArray.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::ml {

// Which shapes a flexible multi-array feature accepts besides its default shape.
struct MLMultiArrayShapeConstraint {
    enum class Type { unspecified, enumerated, range };
    struct SizeRange {
        std::int64_t lowerBound = 0;
        std::int64_t upperBound = -1; // -1: no upper bound
    };
    Type type = Type::unspecified;
    std::vector<std::vector<std::int64_t>> enumeratedShapes;
    std::vector<SizeRange> sizeRangeForDimension;

    bool allows(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& defaultShape) const;
    // Whether dimension k may take more than one size (a range with different bounds, an
    // unbounded range, or sizes that differ between the enumerated shapes).
    bool isOpen(std::size_t k) const;
    // What the constraint accepts, for messages: "shape [1, 4]", "one of the shapes [1, 4],
    // [2, 4]", "sizes [1...8] x [3] x [1...]".
    std::string description(const std::vector<std::int64_t>& defaultShape) const;
};

struct MLMultiArrayConstraint {
    // The declared shape: fixed sizes as they are, 0 for a dimension the constraint leaves
    // open (see MLMultiArrayShapeConstraint::isOpen) or that depends on the data.
    std::vector<std::int64_t> shape;
    // The shape the description names as the default (every dimension fixed, except for
    // outputs whose size depends on the data, which keep 0 there).
    std::vector<std::int64_t> defaultShape;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
    MLMultiArrayShapeConstraint shapeConstraint;
};

struct MLFeatureDescription {
    std::string name;
    MLFeatureType type = MLFeatureType::multiArray;
    bool isOptional = false;
    std::optional<MLMultiArrayConstraint> multiArrayConstraint; // multi-arrays and states
};

struct MLModelDescription {
    std::map<std::string, MLFeatureDescription> inputDescriptionsByName;
    std::map<std::string, MLFeatureDescription> outputDescriptionsByName;
    std::map<std::string, MLFeatureDescription> stateDescriptionsByName;
    // Declared orders (the maps above are sorted by name).
    std::vector<std::string> inputOrder;
    std::vector<std::string> outputOrder;
    // Author, description, version and license texts of the bundle.
    std::map<std::string, std::string> metadata;
    // The creator-defined string entries ("config" and the like); absent when the bundle
    // carries no such map at all, empty when it carries an empty one.
    std::optional<std::map<std::string, std::string>> creatorDefinedMetadata;
    // Names of the functions a multifunction bundle holds, and the one loaded.
    std::vector<std::string> functionNames;
    std::string functionName;
};

} // namespace tolvek::ml
