/*
 * Finds a compiled LS-EEND model on disk or downloads it, reads its geometry from its metadata and
 * runs it one block at a time. `loadFromHuggingFace` settles a path and hands it to the path
 * constructor, which loads the bundle and delegates to the constructor taking a loaded model; that
 * one decodes the "config" entry. `predict` then relies on this decoded geometry to check the
 * shape of the output and to cut off the warm-up frames. Failures found here are raised as
 * `LSEENDError`, while errors of the runtime and of the download pass through.
 */
#include "speech/Diarizer/LS-EEND/LSEENDModel.h"

#include "speech/Diarizer/LS-EEND/LSEENDError.h"

#include "speech/Shared/Download/DownloadConfig.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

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

std::shared_ptr<LSEENDModel> LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant variant,
                                                              ModelNames::LSEEND::StepSize stepSize,
                                                              const std::optional<std::filesystem::path>& cacheDirectory,
                                                              tolvek::ml::MLComputeUnits computeUnits,
                                                              const DownloadProgressHandler& progressHandler) {
    // Must run before `create_directories` below, so that a refused root leaves no folder behind.
    // Only filesystem errors are translated; anything else keeps its type.
    const std::filesystem::path root = cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    const Repo repo = variant.repo();
    const std::filesystem::path repoFolder = root / repo.folderName();
    try {
        ModelCache::requireRepositoryFolder(repoFolder, repo, root);
    } catch (const std::filesystem::filesystem_error& error) {
        throw LSEENDError::initializationFailed(error.what());
    }
    std::filesystem::create_directories(root);
    const auto sub = repo.subPath();
    // An empty subpath counts as none. Otherwise `relative` would begin with "/", and appending an
    // absolute path with `/` replaces `repoFolder` instead of extending it.
    const std::string relative = sub && !sub->empty() ? *sub + "/" + variant.fileName(stepSize) : variant.fileName(stepSize);
    const std::filesystem::path modelPath = repoFolder / relative;
    // Existence is the whole cache test: a path that is present is loaded without contacting the
    // hub.
    if (!std::filesystem::exists(modelPath)) {
        AppLogger("LS-EEND Model").info("Models not found in cache at " + modelPath.string() + "; downloading " + relative + "\u2026");
        DownloadConfig config;
        config.timeout = 1800;
        config.minStallBytes = 1048576;
        config.stallWindow = 120;
        config.maxConcurrentFiles = 4;
        ModelHub::downloadSubdirectory(repo, relative, repoFolder, config, progressHandler);
    }
    // A download that returns normally does not prove that this path was produced. Testing again
    // reports the expected hub path here instead of leaving the loader to fail on a missing
    // bundle.
    if (!std::filesystem::exists(modelPath))
        throw LSEENDError::initializationFailed("HF download completed but mlmodelc missing at " + modelPath.string() +
                                                ". Expected HF path: " + relative);
    return std::make_shared<LSEENDModel>(modelPath, computeUnits);
}

LSEENDModel::LSEENDModel(const std::filesystem::path& modelURL, tolvek::ml::MLComputeUnits computeUnits)
    : LSEENDModel(loadBundle(modelURL, computeUnits)) {}

// `model_` is declared before `metadata_` and so is initialised first; swapping the two members
// would make `readMetadata` dereference a pointer not yet set. The model must not be null.
LSEENDModel::LSEENDModel(std::shared_ptr<MLModel> model) : model_(std::move(model)), metadata_(readMetadata(*model_)) {}

LSEENDMetadata LSEENDModel::readMetadata(const MLModel& model) {
    // The metadata dictionary itself may be absent, so it is tested before the lookup; both cases
    // give the same error.
    const auto& entries = model.modelDescription().creatorDefinedMetadata;
    if (!entries) throw LSEENDError::initializationFailed("No `config` found in model metadata");
    auto config = entries->find("config");
    if (config == entries->end()) throw LSEENDError::initializationFailed("No `config` found in model metadata");
    return LSEENDMetadata::decode(config->second);
}

std::vector<float> LSEENDModel::predict(LSEENDInput& input) const {
    // Held until the return, so the output is copied out before another prediction of this model
    // can start.
    std::lock_guard guard(lock_);
    auto result = model_->prediction(input, input.predictionOptions());
    // Counts the frames to report: with chunkSize 10 and warmupFrames 4, n is 6. If warm-up covers
    // the whole block the result is empty, but the model has already run, so its state has still
    // moved on.
    const std::int64_t n = metadata_.chunkSize - input.warmupFrames;
    if (n < 1 || metadata_.maxSpeakers < 1) return {};
    // The array the model actually produced: the backing, unless a runtime ignored it.
    auto value = result->featureValue("probs");
    if (!value || !value->multiArrayValue()) throw LSEENDError::inferenceFailed("The model produced no \"probs\" output.");
    const MLMultiArray probs = *value->multiArrayValue();
    const auto& strides = probs.strides();
    // The rank test comes first and makes `strides[1]` below valid; the exact shape bounds every
    // row the copy loop reads.
    if (strides.size() != 3 || probs.shape() != std::vector<std::int64_t>{1, metadata_.chunkSize, metadata_.maxSpeakers})
        throw LSEENDError::inferenceFailed("Probs shape must be " +
                                           tolvek::ml::shapeText({1, metadata_.chunkSize, metadata_.maxSpeakers}) +
                                           ", the model produced " + tolvek::ml::shapeText(probs.shape()) + ".");
    // Each row is copied with one `memcpy`, which needs its speakers side by side. Gaps between
    // rows are allowed.
    if (strides.back() != 1)
        throw LSEENDError::inferenceFailed("Probs innermost stride must be 1. CoreML model produced strides: " + stridesText(strides) +
                                           ".");
    if (probs.dataType() != MLMultiArrayDataType::float32) throw LSEENDError::inferenceFailed("Probs must be 32-bit floats.");
    const std::int64_t row = strides[1];
    const std::int64_t speakers = metadata_.maxSpeakers;
    std::vector<float> out(static_cast<std::size_t>(n * speakers));
    // Strides count floats here, not bytes. With 10 speakers, a row stride of 16 and 4 warm-up
    // frames, reading starts at float 64 and moves on by 16 per frame, while `out` is packed at 10
    // per frame.
    const float* source = static_cast<const float*>(probs.dataPointer()) + input.warmupFrames * row;
    for (std::int64_t f = 0; f < n; ++f)
        std::memcpy(out.data() + f * speakers, source + f * row, static_cast<std::size_t>(speakers) * sizeof(float));
    return out;
}

} // namespace kelvane
