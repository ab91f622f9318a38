#pragma once

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadProgress.h"

#include <filesystem>
#include <memory>
#include <string>

namespace kelvane {

// The two models of the CAM++ speaker embedder, from the repository folder "campplus":
//   "CamPlusPreprocessor" (CPU only)
//     in  "waveform": [1, n] float32, samples × 32768
//     out "features": a multi-array handed to the network unchanged
//   "CamPlusPlus" network (CPU and GPU, stored only)
//     in  "feats":     the preprocessor's "features"
//     out "embedding": at least 192 numeric values
// A folder may hold a package ("<name>.mlpackage") instead of the compiled model; it is
// compiled when no ".mlmodelc" is there. Immutable once made; may be shared.
struct CampPlusModels {
    std::shared_ptr<tolvek::ml::MLModel> preprocessor;
    std::shared_ptr<tolvek::ml::MLModel> model;

    // Makes sure both models are in "<models root>/campplus" and returns that folder.
    // `force` deletes the folder first (a failed delete is ignored) and downloads again.
    static std::filesystem::path download(bool force = false, const DownloadProgressHandler& progressHandler = {});
    // Loads both models from a folder; a model with neither form present throws
    // ASRError::processingFailed("CAM++ model not found: <name>").
    static CampPlusModels load(const std::filesystem::path& folder);
    static CampPlusModels downloadAndLoad(const DownloadProgressHandler& progressHandler = {});
    // Both compiled models exist in the folder.
    static bool modelsExist(const std::filesystem::path& folder);

    // The models root: MLModelConfigurationUtils::defaultModelsDirectory().
    static std::filesystem::path modelsRootDirectory();
    static std::shared_ptr<tolvek::ml::MLModel> loadModel(const std::string& name, const std::filesystem::path& folder,
                                                          const tolvek::ml::MLModelConfiguration& configuration);
    static const AppLogger& logger();
};

} // namespace kelvane
