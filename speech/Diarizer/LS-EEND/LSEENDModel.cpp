#include "speech/Diarizer/LS-EEND/LSEENDModel.h"

#include "speech/Diarizer/LS-EEND/LSEENDError.h"

#include <cstring>

namespace kelvane {

using tolvek::ml::MLModel;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

namespace {

std::shared_ptr<MLModel> loadBundle(const std::filesystem::path& modelURL, tolvek::ml::MLComputeUnits computeUnits) {
    tolvek::ml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    return MLModel::load(modelURL, configuration);
}

std::string stridesText(const std::vector<std::int64_t>& strides) {
    std::string out = "[";
    for (std::size_t i = 0; i < strides.size(); ++i) out += (i ? ", " : "") + std::to_string(strides[i]);
    return out + "]";
}

} // namespace

LSEENDModel::LSEENDModel(const std::filesystem::path& modelURL, tolvek::ml::MLComputeUnits computeUnits)
    : LSEENDModel(loadBundle(modelURL, computeUnits)) {}

LSEENDModel::LSEENDModel(std::shared_ptr<MLModel> model) : model_(std::move(model)), metadata_(readMetadata(*model_)) {}

LSEENDMetadata LSEENDModel::readMetadata(const MLModel& model) {
    const auto& entries = model.modelDescription().creatorDefinedMetadata;
    if (!entries) throw LSEENDError::initializationFailed("No `config` found in model metadata");
    auto config = entries->find("config");
    if (config == entries->end()) throw LSEENDError::initializationFailed("No `config` found in model metadata");
    return LSEENDMetadata::decode(config->second);
}

std::vector<float> LSEENDModel::predict(LSEENDInput& input) const {
    std::lock_guard guard(lock_);
    auto result = model_->prediction(input, input.predictionOptions());
    const std::int64_t n = metadata_.chunkSize - input.warmupFrames;
    if (n < 1 || metadata_.maxSpeakers < 1) return {};
    // The array the model actually produced: the backing, unless a runtime ignored it.
    auto value = result->featureValue("probs");
    if (!value || !value->multiArrayValue()) throw LSEENDError::inferenceFailed("The model produced no \"probs\" output.");
    const MLMultiArray probs = *value->multiArrayValue();
    const auto& strides = probs.strides();
    if (strides.size() != 3 || probs.shape() != std::vector<std::int64_t>{1, metadata_.chunkSize, metadata_.maxSpeakers})
        throw LSEENDError::inferenceFailed("Probs shape must be " + tolvek::ml::shapeText({1, metadata_.chunkSize, metadata_.maxSpeakers}) +
                                           ", the model produced " + tolvek::ml::shapeText(probs.shape()) + ".");
    if (strides.back() != 1)
        throw LSEENDError::inferenceFailed("Probs innermost stride must be 1. CoreML model produced strides: " + stridesText(strides) + ".");
    if (probs.dataType() != MLMultiArrayDataType::float32) throw LSEENDError::inferenceFailed("Probs must be 32-bit floats.");
    const std::int64_t row = strides[1];
    const std::int64_t speakers = metadata_.maxSpeakers;
    std::vector<float> out(static_cast<std::size_t>(n * speakers));
    const float* source = static_cast<const float*>(probs.dataPointer()) + input.warmupFrames * row;
    for (std::int64_t f = 0; f < n; ++f)
        std::memcpy(out.data() + f * speakers, source + f * row, static_cast<std::size_t>(speakers) * sizeof(float));
    return out;
}

} // namespace kelvane
