/*
 * Fetches the two CAM++ models into a folder under the models root and loads them from there.
 * download returns the folder that load expects, and downloadAndLoad joins the two steps. load
 * either returns with both pointers set or throws, so its callers need no null checks.
 */
#include "speech/Speaker/CampPlusModels.h"

#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/Download/ModelFolder.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

namespace kelvane {

namespace fs = std::filesystem;
using tolvek::ml::MLComputeUnits;
using tolvek::ml::MLModelConfiguration;

const AppLogger& CampPlusModels::logger() {
    static const AppLogger log("CampPlusModels");
    return log;
}

fs::path CampPlusModels::modelsRootDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

fs::path CampPlusModels::download(bool force, const DownloadProgressHandler& progressHandler) {
    // modelsExist goes in as a function, so the test for models already being present stays the
    // one defined below.
    return ModelFolder::download(Repo::campPlus, modelsRootDirectory(), force, modelsExist, logger(),
                                 {"CAM++ models already present at: ", "Downloading CAM++ models from HuggingFace..."},
                                 progressHandler);
}

std::shared_ptr<tolvek::ml::MLModel> CampPlusModels::loadModel(const std::string& name, const fs::path& folder,
                                                               const MLModelConfiguration& configuration) {
    // An empty result means the model was not found; turning it into an exception here names the
    // one that is missing.
    auto model = ModelFolder::loadCompiledOrPackage(folder, name, configuration);
    if (!model) throw ASRError::processingFailed("CAM++ model not found: " + name);
    return model;
}

CampPlusModels CampPlusModels::load(const fs::path& folder) {
    CampPlusModels models;
    // The preprocessor comes first, so if it is missing the call throws before the network is
    // loaded.
    models.preprocessor = loadModel(ModelNames::CampPlus::preprocessor, folder,
                                    MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuOnly));
    models.model =
        loadModel(ModelNames::CampPlus::model, folder, MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuAndGPU));
    logger().info("Loaded CAM++ speaker-embedding models");
    return models;
}

CampPlusModels CampPlusModels::downloadAndLoad(const DownloadProgressHandler& progressHandler) {
    // With force false, a folder that is already there is not deleted first.
    return load(download(false, progressHandler));
}

bool CampPlusModels::modelsExist(const fs::path& folder) {
    // Both files are required; a folder with just one of them counts as incomplete.
    return ModelFolder::allExist(folder, {ModelNames::CampPlus::preprocessorFile, ModelNames::CampPlus::modelFile});
}

} // namespace kelvane
