#pragma once

#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/Shared/AppLogger.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

// Pieces shared by the two grapheme-to-phoneme networks, which both decode greedily by
// running their whole decoder again on the growing sequence.
namespace kelvane::G2PDecoding {

// A [1, n] int32 array holding `ids` in order.
tolvek::ml::MLMultiArray int32Row(std::span<const std::int32_t> ids);

// The named output when it holds a multi-array, else nothing.
std::optional<tolvek::ml::MLMultiArray> outputArray(const tolvek::ml::MLFeatureProvider& output, const std::string& name);

// The index of the greatest of logits[0, row, 0..V-1], V being the last dimension: scanning
// upwards from -infinity, only a strictly greater value wins, so the lowest index wins ties
// and NaN never does; 0 when V is 0. A model is outside input, so the shape is checked
// before anything is read: logits that are not [>= 1, > row, V] give nothing, after an
// error line (sizes only) on `logger`.
std::optional<std::int64_t> rowArgmax(const tolvek::ml::MLMultiArray& logits, std::int64_t row, const AppLogger& logger);

// Whether the process environment holds the variable CI, whatever its value.
bool environmentHasCI();

// A compiled model loaded with the compute units restricted to the CPU; load errors pass
// through.
std::shared_ptr<tolvek::ml::MLModel> loadOnCpu(const std::filesystem::path& bundle);

} // namespace kelvane::G2PDecoding
