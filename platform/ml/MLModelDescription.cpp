/*
 * Answers three questions about a multi-array shape constraint: whether it accepts a given shape,
 * whether one dimension may vary, and how to word the rule in a message. Each answer switches on
 * the constraint's type and reads only the data that goes with that type. Nothing is modified, so
 * the calls need no particular order.
 */
#include "platform/ml/MLModelDescription.h"

namespace tolvek::ml {

// The default shape counts only for the unspecified type; an enumerated or range constraint has to
// admit it by its own entries.
bool MLMultiArrayShapeConstraint::allows(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& defaultShape) const {
    switch (type) {
    case Type::unspecified: return shape == defaultShape;
    case Type::enumerated:
        for (const auto& candidate : enumeratedShapes)
            if (candidate == shape) return true;
        return false;
    case Type::range:
        if (shape.size() != sizeRangeForDimension.size()) return false;
        for (std::size_t k = 0; k < shape.size(); ++k) {
            const auto& range = sizeRangeForDimension[k];
            if (shape[k] < range.lowerBound) return false;
            // A negative upper bound means no limit: bounds 1 and -1 accept 1 and 5000 but refuse
            // 0.
            if (range.upperBound >= 0 && shape[k] > range.upperBound) return false;
        }
        return true;
    }
    return false;
}

bool MLMultiArrayShapeConstraint::isOpen(std::size_t k) const {
    switch (type) {
    case Type::unspecified: return false;
    case Type::enumerated:
        // Sizes are compared with the first shape's: for [1, 4] and [2, 4], dimension 0 is open
        // and dimension 1 is not. A dimension that either shape lacks is skipped.
        for (const auto& s : enumeratedShapes)
            if (k < s.size() && k < enumeratedShapes.front().size() && s[k] != enumeratedShapes.front()[k]) return true;
        return false;
    case Type::range:
        if (k >= sizeRangeForDimension.size()) return false;
        return sizeRangeForDimension[k].upperBound < 0 || sizeRangeForDimension[k].upperBound != sizeRangeForDimension[k].lowerBound;
    }
    return false;
}

std::string MLMultiArrayShapeConstraint::description(const std::vector<std::int64_t>& defaultShape) const {
    switch (type) {
    case Type::unspecified: return "shape " + shapeText(defaultShape);
    case Type::enumerated: {
        std::string text = enumeratedShapes.size() == 1 ? "the shape " : "one of the shapes ";
        for (std::size_t i = 0; i < enumeratedShapes.size(); ++i) text += (i ? ", " : "") + shapeText(enumeratedShapes[i]);
        return text;
    }
    case Type::range: {
        std::string text = "sizes ";
        for (std::size_t k = 0; k < sizeRangeForDimension.size(); ++k) {
            const auto& r = sizeRangeForDimension[k];
            text += k ? " x [" : "[";
            // Bounds 3 and 3 print as "3", 1 and 8 as "1...8", 1 and -1 as "1...".
            if (r.upperBound == r.lowerBound) text += std::to_string(r.lowerBound);
            else text += std::to_string(r.lowerBound) + "..." + (r.upperBound < 0 ? "" : std::to_string(r.upperBound));
            text += "]";
        }
        return text;
    }
    }
    return {};
}

} // namespace tolvek::ml
