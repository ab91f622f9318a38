/*
 * Supplies the steps that an encoder-decoder run needs whatever its vocabulary: packing ids into
 * arrays, choosing the next id, looping to the end id, and finding and loading model bundles.
 * decodeGreedily ties the prediction pieces together: each step calls the caller's logitsOf
 * through predictedArray, passes the logits to rowArgmax and appends the winner. A failed step
 * comes back as an empty optional, which leaves the choice of error to the caller. Nothing is kept
 * between calls.
 */
#include "speech/TTS/G2P/G2PDecoding.h"

#include "platform/ml/MLModelConfiguration.h"
#include "speech/Shared/StringUtils.h"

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
        logger.error("Decoder logits of shape " + tolvek::ml::shapeText(shape) + " hold no row " + std::to_string(row) + " (" +
                     std::to_string(row + 1) + " rows needed)");
        return std::nullopt;
    }
    const auto& strides = logits.strides();
    // Offsets come from the strides, not the shape, so rows with padding between them are still
    // read correctly. With strides {60, 20, 1}, row 2 starts at 40 and id 5 is read at 45. Batch 0
    // adds nothing.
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

std::optional<MLMultiArray> predictedArray(const std::function<std::optional<MLMultiArray>()>& predict) {
    try {
        return predict();
    } catch (const std::exception&) {
        // Only exceptions derived from std::exception become an empty result; anything else still
        // propagates.
        return std::nullopt;
    }
}

std::optional<std::vector<std::int32_t>> decodeGreedily(
    std::vector<std::int32_t> sequence, std::int64_t eosId, int maxSteps,
    const std::function<std::optional<MLMultiArray>(const std::vector<std::int32_t>& decoded)>& logitsOf, const AppLogger& logger) {
    for (int step = 0; step < maxSteps; ++step) {
        const auto logits = predictedArray([&] { return logitsOf(sequence); });
        if (!logits) return std::nullopt;
        // The newest position predicts the next id: for a sequence of 3 ids, row 2 is read. The
        // starting sequence must therefore hold at least one id.
        const auto next = rowArgmax(*logits, static_cast<std::int64_t>(sequence.size()) - 1, logger);
        if (!next) return std::nullopt;
        if (*next == eosId) break;
        // Stopping the decoder from taking an id it could not be handed as a 32-bit id is all
        // that is needed; the argmax is never negative.
        if (*next > std::numeric_limits<std::int32_t>::max()) {
            logger.error("Decoder predicted id " + std::to_string(*next) + " beyond the 32-bit range");
            return std::nullopt;
        }
        sequence.push_back(static_cast<std::int32_t>(*next));
    }
    // Running out of steps is not a failure. The result still begins with the caller's starting
    // ids, which the caller has to skip or filter out.
    return sequence;
}

bool environmentHasCI() { return std::getenv("CI") != nullptr; }

bool loadUnlessCI(const std::function<void()>& load, const std::string& model, const std::string& word, const AppLogger& logger) {
    try {
        load();
    } catch (...) {
        // A bare throw passes on the original exception with its type intact.
        if (!environmentHasCI()) throw;
        logger.warning(model + " unavailable in CI, returning nil for a word of " +
                       std::to_string(StringUtils::characters(word).size()) + " characters");
        return false;
    }
    return true;
}

std::optional<std::string> missingBundle(const std::filesystem::path& folder, std::initializer_list<std::string> files) {
    for (const auto& file : files) {
        const auto bundle = folder / file;
        if (!std::filesystem::exists(bundle)) return file + " not found at " + bundle.string();
    }
    return std::nullopt;
}

std::shared_ptr<tolvek::ml::MLModel> loadOnCpu(const std::filesystem::path& bundle) {
    tolvek::ml::MLModelConfiguration configuration;
    configuration.computeUnits = tolvek::ml::MLComputeUnits::cpuOnly;
    return tolvek::ml::MLModel::load(bundle, configuration);
}

} // namespace kelvane::G2PDecoding
