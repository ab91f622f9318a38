#pragma once

#include "platform/ml/Ops.h"

#include <cstdint>
#include <vector>

namespace tolvek::ml::rt {

// Walks an output shape row by row (a row = the innermost dimension) and gives, for each
// input, the element offset of the row's start and the step along the row (0 when the
// input is broadcast along it).
class BroadcastPlan {
public:
    BroadcastPlan(const std::vector<std::int64_t>& outShape, const std::vector<std::vector<std::int64_t>>& inputShapes);
    std::int64_t rows() const { return rows_; }
    std::int64_t inner() const { return inner_; }
    std::int64_t step(std::size_t input) const { return steps_[input]; }
    std::int64_t offset(std::size_t input, std::int64_t row) const;

private:
    std::vector<std::int64_t> outer_;                // output dims except the innermost
    std::vector<std::vector<std::int64_t>> strides_; // per input, per outer dim
    std::vector<std::int64_t> steps_;
    std::int64_t rows_ = 1;
    std::int64_t inner_ = 1;
};

} // namespace tolvek::ml::rt
