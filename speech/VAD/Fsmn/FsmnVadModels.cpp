/*
 * Fetches the detector's two models into a folder under the models root and loads them from there.
 * Downloading yields the folder that loading takes, and the existence check is handed to the
 * download step as its test for models already present. Loading gives each model its own compute
 * units and either returns both models or throws.
 */
#include "speech/VAD/Fsmn/FsmnVadModels.h"

#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/Download/ModelFolder.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

namespace kelvane {

namespace fs = std::filesystem;
using tolvek::ml::MLComputeUnits;

namespace {

std::shared_ptr<tolvek::ml::MLModel> loadFsmnModel(const std::string& name, const fs::path& folder, MLComputeUnits units) {
    // A null result means the model was not found; turning it into an exception here keeps null
    // pointers out of the loaded struct.
    auto model = ModelFolder::loadCompiledOrPackage(folder, name, MLModelConfigurationUtils::defaultConfiguration(units));
    if (!model) throw ASRError::processingFailed("FSMN-VAD model not found: " + name);
    return model;
}

} // namespace

const AppLogger& FsmnVadModels::logger() {
    // Created on first use and shared from then on; the language makes this initialisation
    // thread-safe.
    static const AppLogger log("FsmnVadModels");
    return log;
}

fs::path FsmnVadModels::modelsRootDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

FsmnVadModels FsmnVadModels::downloadAndLoad(const DownloadProgressHandler& progressHandler) {
    return load(download(false, progressHandler));
}

fs::path FsmnVadModels::download(bool force, const DownloadProgressHandler& progressHandler) {
    return ModelFolder::download(Repo::fsmnVad, modelsRootDirectory(), force, modelsExist, logger(),
                                 {"FSMN-VAD models already present at: ", "Downloading FSMN-VAD models from HuggingFace..."},
                                 progressHandler);
}

FsmnVadModels FsmnVadModels::load(const fs::path& folder) {
    FsmnVadModels models;
    models.preprocessor = loadFsmnModel(ModelNames::FsmnVad::preprocessor, folder, MLComputeUnits::cpuOnly);
    // If this second load throws, the preprocessor is released with the local struct, and the
    // success message is not logged.
    models.scorer = loadFsmnModel(ModelNames::FsmnVad::scorer, folder, MLComputeUnits::cpuAndNeuralEngine);
    logger().info("Loaded FSMN-VAD models");
    return models;
}

bool FsmnVadModels::modelsExist(const fs::path& folder) {
    return ModelFolder::allExist(folder, {ModelNames::FsmnVad::preprocessorFile, ModelNames::FsmnVad::scorerFile});
}

} // namespace kelvane
