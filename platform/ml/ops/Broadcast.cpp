/*
 * Precomputes per-input strides for broadcasting, so that a row number alone yields each input's
 * offset, in any order of rows.
 */
#include "platform/ml/ops/Broadcast.h"

namespace tolvek::ml::rt {

BroadcastPlan::BroadcastPlan(const std::vector<std::int64_t>& outShape, const std::vector<std::vector<std::int64_t>>& inputShapes) {
    const std::size_t rank = outShape.size();
    inner_ = rank ? outShape[rank - 1] : 1;
    for (std::size_t k = 0; k + 1 < rank; ++k) {
        outer_.push_back(outShape[k]);
        rows_ *= outShape[k];
    }
    for (const auto& shape : inputShapes) {
        // Strides of the input as if it had the output's rank, 0 along broadcast dimensions.
        std::vector<std::int64_t> full(rank, 0);
        std::int64_t running = 1;
        // Shapes align at their last dimension. Input {3, 1} under output {2, 3, 4} gets step 0
        // and outer strides {0, 1}; no input may have more dimensions than the output.
        for (std::size_t k = rank; k-- > 0;) {
            const std::size_t shift = rank - shape.size();
            const std::int64_t d = k >= shift ? shape[k - shift] : 1;
            full[k] = d == 1 ? 0 : running;
            running *= d;
        }
        steps_.push_back(rank ? full[rank - 1] : 0);
        full.resize(rank ? rank - 1 : 0);
        strides_.push_back(std::move(full));
    }
}

std::int64_t BroadcastPlan::offset(std::size_t input, std::int64_t row) const {
    std::int64_t offset = 0;
    const auto& strides = strides_[input];
    // Splits the row number into outer indices, innermost first. In that example row 4 is index
    // {1, 1}, which gives offset 1.
    for (std::size_t k = outer_.size(); k-- > 0;) {
        const std::int64_t d = outer_[k];
        offset += (row % d) * strides[k];
        row /= d;
    }
    return offset;
}

} // namespace tolvek::ml::rt
