#include "platform/ml/TensorLimit.h"

#include "platform/ml/MLMultiArray.h"

#include <cerrno>
#include <cstdlib>

namespace tolvek::ml {

std::uint64_t byteLimitFromEnvironment(const char* variable, std::uint64_t fallback) {
    const char* text = std::getenv(variable);
    if (!text || *text < '0' || *text > '9') return fallback;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value == 0) return fallback;
    return value;
}

std::uint64_t maxTensorBytes() {
    // Read on every use: it costs nothing next to the tensor it guards.
    return byteLimitFromEnvironment("TOLVEK_ML_MAX_TENSOR_BYTES", std::uint64_t{2} << 30);
}

std::optional<std::string> tensorSizeProblem(const std::vector<std::int64_t>& shape, std::size_t elementBytes) {
    const std::uint64_t limit = maxTensorBytes();
    // The byte count in whole numbers; past 2^64 it is only known to be too large.
    std::uint64_t bytes = elementBytes;
    bool overflows = false;
    for (std::int64_t d : shape) {
        const auto n = static_cast<std::uint64_t>(d < 0 ? 1 : d);
        if (n == 0) return std::nullopt; // an empty tensor takes no memory
        if (!overflows && bytes > UINT64_MAX / n) overflows = true;
        if (!overflows) bytes *= n;
    }
    if (!overflows && bytes <= limit) return std::nullopt;
    const std::string needs = overflows ? "more than 2^64 bytes" : std::to_string(bytes) + " bytes";
    return "of shape " + shapeText(shape) + " needs " + needs + ", more than the limit of " + std::to_string(limit);
}

void checkTensorSize(const std::vector<std::int64_t>& shape, std::size_t elementBytes) {
    if (auto problem = tensorSizeProblem(shape, elementBytes)) throw TensorTooLarge("tensor " + *problem);
}

} // namespace tolvek::ml
