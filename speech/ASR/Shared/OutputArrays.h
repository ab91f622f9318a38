#pragma once

#include "platform/ml/MLMultiArray.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kelvane {

// Reads the elements of a model output as 32-bit floats by storage offset: float16 and
// float32 straight from the raw buffer (float16 widened exactly, infinities, NaN and
// subnormals included), any other element type through the array's value access.
class FloatReader {
public:
    explicit FloatReader(const tolvek::ml::MLMultiArray& array);
    float operator()(std::int64_t offset) const;

private:
    const tolvek::ml::MLMultiArray* array_;
    const void* data_;
    tolvek::ml::MLMultiArrayDataType type_;
};

// The index of the largest element of the whole array, in row-major order: the first of
// equal maxima wins, NaN never does, and an empty array or one without a value above the
// lowest finite float gives 0.
int argmaxOfArray(const tolvek::ml::MLMultiArray& array);

// Whether an output can be read as `minimum` says: the same rank, every dimension at least
// the minimum's (0 there: any size) and strides that are not negative.
bool outputCovers(const tolvek::ml::MLMultiArray& array, const std::vector<std::int64_t>& minimum);

// "<name> has shape [..]" for messages about an output that was refused.
std::string outputShapeText(const std::string& name, const tolvek::ml::MLMultiArray& array);

} // namespace kelvane
