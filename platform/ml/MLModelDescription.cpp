#include "platform/ml/MLModelDescription.h"

namespace tolvek::ml {

bool MLMultiArrayShapeConstraint::allows(const std::vector<std::int64_t>& shape,
                                         const std::vector<std::int64_t>& defaultShape) const {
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
            if (range.upperBound >= 0 && shape[k] > range.upperBound) return false;
        }
        return true;
    }
    return false;
}

} // namespace tolvek::ml
