#pragma once

#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/Shared/AppLogger.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// What `predict` gives, or nothing when it throws: a network's failure is reported by its
// caller as the caller's own error.
std::optional<tolvek::ml::MLMultiArray> predictedArray(const std::function<std::optional<tolvek::ml::MLMultiArray>()>& predict);

// Greedy decoding from `sequence`: appends the argmax of the last row of the logits
// `logitsOf` gives for the sequence so far, until that is `eosId` (not appended) or
// `maxSteps` steps have run.
// Nothing when a step fails: `logitsOf` throws or gives nothing, the logits have no such
// row, or the id would not fit in 32 bits (logged).
std::optional<std::vector<std::int32_t>> decodeGreedily(
    std::vector<std::int32_t> sequence, std::int64_t eosId, int maxSteps,
    const std::function<std::optional<tolvek::ml::MLMultiArray>(const std::vector<std::int32_t>& decoded)>& logitsOf,
    const AppLogger& logger);

// Whether the process environment holds the variable CI, whatever its value.
bool environmentHasCI();

// Runs `load`. When it throws and the environment holds CI, logs that `model` is unavailable
// (with the length of `word` in characters, never the word, which is user text) and gives
// false; elsewhere the error passes through.
bool loadUnlessCI(const std::function<void()>& load, const std::string& model, const std::string& word, const AppLogger& logger);

// "<file> not found at <path>" for the first of `files` missing from `folder`, else nothing.
std::optional<std::string> missingBundle(const std::filesystem::path& folder, std::initializer_list<std::string> files);

// A compiled model loaded with the compute units restricted to the CPU; load errors pass
// through.
std::shared_ptr<tolvek::ml::MLModel> loadOnCpu(const std::filesystem::path& bundle);

} // namespace kelvane::G2PDecoding
