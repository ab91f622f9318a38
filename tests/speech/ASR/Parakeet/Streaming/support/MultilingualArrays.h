#pragma once

// Arrays for the multilingual recognizer's tests: any element type, rows padded or not.
#include "platform/ml/MLMultiArray.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace kelvane::multilingual_arrays {

// An array of `shape` and `type` whose innermost rows are followed by `pad` unused
// elements (holding 999), element [i...] = value(i...).
inline tolvek::ml::MLMultiArray stridedArray(const std::vector<std::int64_t>& shape, tolvek::ml::MLMultiArrayDataType type,
                                             std::int64_t pad, const std::function<float(const std::vector<std::int64_t>&)>& value) {
    std::vector<std::int64_t> strides(shape.size(), 1);
    for (std::size_t k = shape.size(); k-- > 1;) strides[k - 1] = strides[k] * (shape[k] + (k + 1 == shape.size() ? pad : 0));
    const std::int64_t extent = shape.empty() ? 1 : strides[0] * shape[0];
    tolvek::ml::MLMultiArray owner({std::max<std::int64_t>(extent, 1)}, type);
    for (std::int64_t k = 0; k < owner.count(); ++k) owner.set(k, 999.0);
    tolvek::ml::MLMultiArray array = tolvek::ml::MLMultiArray::view(owner, owner.dataPointer(), shape, strides);
    std::vector<std::int64_t> index(shape.size(), 0);
    for (std::int64_t linear = 0; linear < array.count(); ++linear) {
        std::int64_t rest = linear;
        for (std::size_t k = shape.size(); k-- > 0;) index[k] = rest % shape[k], rest /= shape[k];
        array.set(index, value(index));
    }
    return array;
}

// "encoded" [1, width, codes] with each frame's code in channel 0 and 0.5 + channel / 64
// elsewhere; "encoder_proj" [1, codes, width] with the code in feature 0.
inline tolvek::ml::MLMultiArray encodedOf(const std::vector<int>& codes, std::int64_t width,
                                          tolvek::ml::MLMultiArrayDataType type = tolvek::ml::MLMultiArrayDataType::float32,
                                          std::int64_t pad = 0) {
    return stridedArray({1, width, static_cast<std::int64_t>(codes.size())}, type, pad, [&](const std::vector<std::int64_t>& i) {
        return i[1] == 0 ? static_cast<float>(codes[static_cast<std::size_t>(i[2])]) : 0.5f + static_cast<float>(i[1]) / 64.0f;
    });
}
inline tolvek::ml::MLMultiArray projectionOf(const std::vector<int>& codes, std::int64_t width = 640,
                                             tolvek::ml::MLMultiArrayDataType type = tolvek::ml::MLMultiArrayDataType::float32,
                                             std::int64_t pad = 0) {
    return stridedArray({1, static_cast<std::int64_t>(codes.size()), width}, type, pad, [&](const std::vector<std::int64_t>& i) {
        return i[2] == 0 ? static_cast<float>(codes[static_cast<std::size_t>(i[1])]) : 0.25f + static_cast<float>(i[2] % 8) / 8.0f;
    });
}

} // namespace kelvane::multilingual_arrays
