#pragma once

#include "platform/ml/MLModel.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadProgress.h"

#include <filesystem>
#include <memory>

namespace kelvane {

// The two models of the FSMN detector, from the repository folder "fsmn-vad":
//   "FsmnVadPreprocessor" (CPU only)
//     in  "waveform": [1, n] float32, samples × 32768
//     out "features": [1, E, 400], E feature frames of 10 ms
//   "FsmnVad" scorer (CPU and Neural Engine, stored only)
//     in  "feats":  [1, B, 400] float32, B one of 512, 1024, 2048, 3072
//     out "scores": [1, T, W], column 0 of frame i = its silence probability
// A folder may hold a package ("<name>.mlpackage") instead of the compiled model; it is
// compiled when no ".mlmodelc" is there. Immutable once made; may be shared.
struct FsmnVadModels {
    std::shared_ptr<tolvek::ml::MLModel> preprocessor;
    std::shared_ptr<tolvek::ml::MLModel> scorer;

    // download(false), then load from the folder it returns.
    static FsmnVadModels downloadAndLoad(const DownloadProgressHandler& progressHandler = {});
    // Makes sure both models are in "<models root>/fsmn-vad" and returns that folder. `force`
    // deletes the folder first (a failed delete is ignored) and downloads again.
    static std::filesystem::path download(bool force = false, const DownloadProgressHandler& progressHandler = {});
    // Loads both models from a folder; a model with neither form present throws
    // ASRError::processingFailed("FSMN-VAD model not found: <name>").
    static FsmnVadModels load(const std::filesystem::path& folder);
    // Both compiled models exist in the folder (as files or folders).
    static bool modelsExist(const std::filesystem::path& folder);

    // The models root: MLModelConfigurationUtils::defaultModelsDirectory().
    static std::filesystem::path modelsRootDirectory();
    static const AppLogger& logger();
};

} // namespace kelvane
