/*
 * Loads the offline Sortformer model, from a local path or through the model hub, and runs it on
 * one window of mel frames at a time. Both loaders time their work and finish in the constructor,
 * which allocates the two input arrays. runOffline then overwrites those arrays in place,
 * predicts, and checks the output's type and size before returning floats. It is const yet writes
 * through the arrays, so constness does not make concurrent calls possible.
 */
#include "speech/Diarizer/Sortformer/SortformerLogText.h"
#include "speech/Shared/Elapsed.h"
#include "speech/Diarizer/Sortformer/Offline/OfflineSortformerModels.h"

#include "speech/Diarizer/Sortformer/SortformerError.h"
#include "speech/Diarizer/Sortformer/SortformerModels.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadConfig.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/Repo.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace kelvane {

namespace fs = std::filesystem;
using tolvek::ml::MLComputeUnits;
using tolvek::ml::MLModel;
using tolvek::ml::MLMultiArrayDataType;

namespace {

// Built on first use, so it does not depend on the order in which static objects are initialised.
const AppLogger& logger() {
    static const AppLogger instance("OfflineSortformerModels");
    return instance;
}

} // namespace

OfflineSortformerModels::OfflineSortformerModels(const OfflineSortformerConfig& config, std::shared_ptr<MLModel> main,
                                                 double compilationDuration)
    : mainModel_(std::move(main)), compilationDuration_(compilationDuration), config_(config),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    // The shape is batch, band, frame. Rows may be spaced wider than the frame count, which is why
    // runOffline asks the array for its stride.
    melArray_ = memoryOptimizer_->createAlignedArray({1, config.melFeatures, config.windowMelFrames()}, MLMultiArrayDataType::float32);
    // The int32 type has to stay in step with the int32_t pointer that runOffline writes the
    // length through.
    melLengthArray_ = memoryOptimizer_->createAlignedArray({1}, MLMultiArrayDataType::int32);
}

OfflineSortformerModels OfflineSortformerModels::load(const OfflineSortformerConfig& config, const fs::path& modelPath,
                                                      MLComputeUnits computeUnits) {
    const auto start = std::chrono::steady_clock::now();
    tolvek::ml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    // The match is on the exact extension; any other path is treated as a source package, whose
    // warnings go to this file's log.
    auto model = modelPath.extension() == ".mlmodelc"
                     ? MLModel::load(modelPath, configuration)
                     : MLModel::loadPackage(modelPath, configuration, [](const std::string& why) { logger().warning(why); });
    const double duration = secondsSince(start);
    logger().info("Loaded offline Sortformer model in " + sortformerDecimals(duration, 2) + "s " +
                  "(computeUnits=" + std::to_string(static_cast<int>(computeUnits)) + ")");
    return OfflineSortformerModels(config, std::move(model), duration);
}

OfflineSortformerModels OfflineSortformerModels::loadFromHuggingFace(const OfflineSortformerConfig& config,
                                                                     const std::optional<fs::path>& cacheDirectory,
                                                                     MLComputeUnits computeUnits,
                                                                     const DownloadProgressHandler& progressHandler) {
    const auto start = std::chrono::steady_clock::now();
    const fs::path root = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    SortformerModels::requireRepositoryFolder(root);
    const Repo repo(Repo::sortformer);
    const std::string name = ModelNames::Sortformer::offlineBundle(config.precision);
    logger().info("Downloading offline Sortformer model: " + name + "...");
    auto loaded = ModelHub::loadModels(repo, {name}, root, computeUnits, name, DownloadConfig::defaultConfig(), progressHandler);
    // A missing entry and a null model are both refused here, because runOffline dereferences the
    // pointer without a check.
    const auto found = loaded.find(name);
    if (found == loaded.end() || !found->second)
        throw SortformerError::modelLoadFailed("Failed to load offline Sortformer model from HuggingFace");
    // This time includes the hub's download work, whereas load measures only the opening of a
    // local model.
    const double duration = secondsSince(start);
    logger().info("Offline Sortformer model loaded from HuggingFace in " + sortformerDecimals(duration, 2) + "s");
    return OfflineSortformerModels(config, found->second, duration);
}

std::vector<float> OfflineSortformerModels::runOffline(std::span<const float> melTimeMajor, int64_t validMelFrames) const {
    const int64_t frames = config_.windowMelFrames(), bands = config_.melFeatures;
    // The smallest of three limits, so neither the input nor the array is overrun, and a negative
    // count becomes 0. With 3072 window frames, a valid count of 4000 and 128000 values in 128
    // bands, n is 1000.
    const int64_t n = std::max<int64_t>(0, std::min({frames, validMelFrames, static_cast<int64_t>(melTimeMajor.size()) / bands}));
    float* data = static_cast<float*>(melArray_.dataPointer());
    const int64_t row = melArray_.strides()[1];
    for (int64_t f = 0; f < bands; ++f) {
        float* out = data + f * row;
        // Transposes frame-major input into band rows. With 128 bands, frame 2 of band 5 is read
        // at 2 * 128 + 5 = 261 and written to column 2 of row 5.
        for (int64_t t = 0; t < n; ++t) out[t] = melTimeMajor[static_cast<size_t>(t * bands + f)];
        // The array still holds the previous window, so a shorter one must clear the rest of the
        // row.
        std::fill(out + n, out + frames, 0.0f);
    }
    *static_cast<int32_t*>(melLengthArray_.dataPointer()) = static_cast<int32_t>(n);
    const tolvek::ml::MLDictionaryFeatureProvider input(std::map<std::string, tolvek::ml::MLFeatureValue>{
        {"mel", tolvek::ml::MLFeatureValue(melArray_)}, {"mel_length", tolvek::ml::MLFeatureValue(melLengthArray_)}});
    const auto output = mainModel_->prediction(input);
    const auto value = output->featureValue("speaker_preds");
    const auto array = value ? value->multiArrayValue() : std::nullopt;
    // An absent output, one that is not an array and one of another element type all end in the
    // same error; nothing is converted.
    if (!array || array->dataType() != MLMultiArrayDataType::float32) throw SortformerError::inferenceFailed("Missing speaker_preds");
    // Every window is read as 384 frames of 4 speakers: fewer values would be read past.
    const int64_t needed = config_.windowOutputFrames * config_.numSpeakers;
    // With 384 frames of 4 speakers, 1535 values throw, while 1536 or more are accepted.
    if (array->count() < needed)
        throw SortformerError::inferenceFailed("Missing speaker_preds: " + std::to_string(needed) + " values needed, the model gave " +
                                               std::to_string(array->count()));
    return array->toFloats();
}

} // namespace kelvane
