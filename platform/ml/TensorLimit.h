#pragma once

#include "platform/ml/MLModelError.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The largest tensor the runtime makes. A model's shapes come from its bundle, which may
// be hostile: a declared input of 400 million elements, or an operation asked for a
// tensor of gigabytes, is refused with an error instead of exhausting memory. Shapes that
// are fixed in the bundle are checked when it loads; shapes known only while predicting
// are checked before their memory is allocated.
namespace tolvek::ml {

// The environment variable's value when it is a positive whole number, else `fallback`.
std::uint64_t byteLimitFromEnvironment(const char* variable, std::uint64_t fallback);

// TOLVEK_ML_MAX_TENSOR_BYTES when it is a positive whole number, else 2 GiB.
std::uint64_t maxTensorBytes();

// Why a tensor of `shape` with elements of `elementBytes` bytes may not be made ("of shape
// [1, 400000000] needs 1600000000 bytes, more than the limit of 1073741824"), or nothing
// when it may. Negative (flexible) dimensions count as 1.
std::optional<std::string> tensorSizeProblem(const std::vector<std::int64_t>& shape, std::size_t elementBytes);

// A tensor refused while predicting; the interpreter names the operation that asked for it.
class TensorTooLarge : public MLModelError {
public:
    explicit TensorTooLarge(const std::string& message) : MLModelError(Code::predictionFailed, message) {}
};

// Throws TensorTooLarge ("tensor " + the problem) when tensorSizeProblem finds one.
void checkTensorSize(const std::vector<std::int64_t>& shape, std::size_t elementBytes);

} // namespace tolvek::ml
