#include "speech/TTS/G2P/G2PDecoding.h"

#include "platform/ml/MLModelConfiguration.h"

#include <cstdlib>
#include <limits>

namespace kelvane::G2PDecoding {

using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

MLMultiArray int32Row(std::span<const std::int32_t> ids) {
    MLMultiArray array({1, static_cast<std::int64_t>(ids.size())}, MLMultiArrayDataType::int32);
    auto* data = static_cast<std::int32_t*>(array.dataPointer());
    for (std::size_t i = 0; i < ids.size(); ++i) data[i] = ids[i];
    return array;
}

std::optional<MLMultiArray> outputArray(const tolvek::ml::MLFeatureProvider& output, const std::string& name) {
    const auto value = output.featureValue(name);
    if (!value) return std::nullopt;
    return value->multiArrayValue();
}

std::optional<std::int64_t> rowArgmax(const MLMultiArray& logits, std::int64_t row, const AppLogger& logger) {
    const auto& shape = logits.shape();
    if (shape.size() != 3 || shape[0] < 1 || shape[1] <= row) {
        logger.error("Decoder logits of shape " + tolvek::ml::shapeText(shape) + " hold no row " + std::to_string(row) +
                     " (" + std::to_string(row + 1) + " rows needed)");
        return std::nullopt;
    }
    const auto& strides = logits.strides();
    const std::int64_t base = row * strides[1];
    std::int64_t best = 0;
    double bestValue = -std::numeric_limits<double>::infinity();
    for (std::int64_t v = 0; v < shape[2]; ++v) {
        const double value = logits.valueAtOffset(base + v * strides[2]);
        if (value > bestValue) {
            bestValue = value;
            best = v;
        }
    }
    return best;
}

bool environmentHasCI() { return std::getenv("CI") != nullptr; }

std::shared_ptr<tolvek::ml::MLModel> loadOnCpu(const std::filesystem::path& bundle) {
    tolvek::ml::MLModelConfiguration configuration;
    configuration.computeUnits = tolvek::ml::MLComputeUnits::cpuOnly;
    return tolvek::ml::MLModel::load(bundle, configuration);
}

} // namespace kelvane::G2PDecoding
