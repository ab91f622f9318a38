/*
 * Obtains the segmentation and the embedding model and returns them together with the seconds it
 * took. One path goes through the model hub: the target folder is checked, the hub loads the
 * required files below its parent, and both models are picked out of the result by file name. The
 * other loads two given bundles directly and involves neither the hub nor the folder check.
 */
#include "speech/Diarizer/Core/DiarizerModels.h"
#include "speech/Shared/Elapsed.h"

#include "speech/Diarizer/Offline/DiarizerError.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/Download/Repo.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

#include <chrono>
#include <cstdlib>
#include <vector>

namespace kelvane {

namespace fs = std::filesystem;
using tolvek::ml::MLComputeUnits;
using tolvek::ml::MLModel;
using tolvek::ml::MLModelConfiguration;

namespace {

// The hub writes into, and on recovery deletes, <root>/speaker-diarization: the folder we
// were given must be exactly that, under a real root, or nothing on disk may change.
fs::path checkedModelsRoot(const fs::path& folder, const AppLogger& logger) {
    // The path is made absolute and its links resolved before the parent is taken, so
    // /models/speaker-diarization gives the root /models. The error code is examined inside the
    // try block below.
    std::error_code error;
    const fs::path root = fs::weakly_canonical(fs::absolute(folder, error), error).parent_path();
    // A path that cannot be resolved is thrown as the same exception type the folder check is
    // caught by, so both refusals end in one log line and one DiarizerError.
    try {
        if (error) throw fs::filesystem_error("cannot resolve the model folder", folder, error);
        ModelCache::requireRepositoryFolder(folder, Repo::diarizer, root);
    } catch (const fs::filesystem_error& refused) {
        // The error thrown next carries no cause, so the reason for the refusal has to be logged
        // here.
        logger.error(std::string("Refusing to download diarizer models: ") + refused.what());
        throw DiarizerError::modelDownloadFailed();
    }
    return root;
}

} // namespace

const std::set<std::string>& DiarizerModels::requiredModelNames() { return ModelNames::Diarizer::requiredModels(); }

fs::path DiarizerModels::defaultModelsDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(Repo(Repo::diarizer)); }

MLModelConfiguration DiarizerModels::defaultConfiguration() {
    MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    // Only the presence of the variable counts, not its value: CI=0 selects the CPU and Neural
    // Engine just as CI=1 does.
    configuration.computeUnits = std::getenv("CI") ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::all;
    return configuration;
}

// The clock starts before the folder check, so the reported duration includes any downloading. Of
// the configuration only computeUnits is passed to the hub; the overload for local bundles passes
// all of it.
DiarizerModels DiarizerModels::download(const std::optional<fs::path>& to, const std::optional<MLModelConfiguration>& configuration,
                                        const DownloadProgressHandler& progressHandler) {
    const AppLogger logger("DiarizerModels");
    logger.info("Checking for diarizer models...");
    const auto start = std::chrono::steady_clock::now();
    const fs::path folder = to.value_or(defaultModelsDirectory());
    const MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    // Must stay ahead of loadModels, which is handed this root to work in; a refused folder throws
    // here and the hub is never called.
    const fs::path root = checkedModelsRoot(folder, logger);

    const auto& names = requiredModelNames();
    const std::vector<std::string> files(names.begin(), names.end());
    auto loaded = ModelHub::loadModels(Repo(Repo::diarizer), files, root, config.computeUnits, std::nullopt,
                                       DownloadConfig::defaultConfig(), progressHandler);
    const auto segmentation = loaded.find(ModelNames::Diarizer::segmentationFile);
    const auto embedding = loaded.find(ModelNames::Diarizer::embeddingFile);
    // A file missing from the result and one present with a null model are refused alike, so a
    // caller that gets a value back has two non-null models.
    if (segmentation == loaded.end() || !segmentation->second || embedding == loaded.end() || !embedding->second)
        throw DiarizerError::modelDownloadFailed();
    // Both model fields have the same type, so swapping them would still compile; the order must
    // follow the struct's declaration.
    return {segmentation->second, embedding->second, secondsSince(start)};
}

// Forwards unchanged, since download() itself fetches only what is missing.
DiarizerModels DiarizerModels::downloadIfNeeded(const std::optional<fs::path>& to,
                                                const std::optional<MLModelConfiguration>& configuration,
                                                const DownloadProgressHandler& progressHandler) {
    return download(to, configuration, progressHandler);
}

// Also the same as download(), so despite its name this overload may use the network and applies
// the same folder rule.
DiarizerModels DiarizerModels::load(const std::optional<fs::path>& from, const std::optional<MLModelConfiguration>& configuration,
                                    const DownloadProgressHandler& progressHandler) {
    return download(from, configuration, progressHandler);
}

// The segmentation model loads first, so if both bundles are bad its error is the one the caller
// sees. The duration covers the two loads alone.
DiarizerModels DiarizerModels::load(const fs::path& localSegmentationModel, const fs::path& localEmbeddingModel,
                                    const std::optional<MLModelConfiguration>& configuration) {
    AppLogger("DiarizerModels").info("Loading predownloaded models");
    const MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    const auto start = std::chrono::steady_clock::now();
    auto segmentation = MLModel::load(localSegmentationModel, config);
    auto embedding = MLModel::load(localEmbeddingModel, config);
    return {std::move(segmentation), std::move(embedding), secondsSince(start)};
}

} // namespace kelvane
