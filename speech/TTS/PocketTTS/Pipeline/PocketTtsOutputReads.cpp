/*
 * Copies the leading values of a model output into a plain float vector, choosing a bulk copy or
 * an element-by-element read by the array's layout and type.
 */
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsOutputReads.h"

#include "platform/ml/Float16.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"

#include <cstring>
#include <string>

namespace kelvane::PocketTtsSynthesizer {

using tolvek::ml::MLMultiArrayDataType;

std::vector<float> readOutputFloats(const tolvek::ml::MLMultiArray& array, std::int64_t count, std::string_view outputName) {
    // A count of zero or less gives an empty vector, even for a null array.
    if (count <= 0) return {};
    if (array.isNull() || array.count() < count)
        throw PocketTTSError::processingFailed(std::string(outputName) + " output holds " +
                                               std::to_string(array.isNull() ? 0 : array.count()) + " values, needs " +
                                               std::to_string(count));
    std::vector<float> values(static_cast<std::size_t>(count));
    // Without gaps between elements, memory order equals logical order, so one block copy is
    // enough.
    if (array.isContiguous() && array.dataType() == MLMultiArrayDataType::float32) {
        std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
    } else if (array.isContiguous() && array.dataType() == MLMultiArrayDataType::float16) {
        tolvek::ml::halvesToFloats(static_cast<const std::uint16_t*>(array.dataPointer()), values.data(), values.size());
    } else {
        // Padded arrays and other element types go through storageOffset, which maps each logical
        // index to its place in storage.
        for (std::int64_t i = 0; i < count; ++i)
            values[static_cast<std::size_t>(i)] = static_cast<float>(array.valueAtOffset(array.storageOffset(i)));
    }
    return values;
}

} // namespace kelvane::PocketTtsSynthesizer
