#pragma once

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "speech/Shared/Download/DownloadProgress.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace kelvane {

// The loaded model set of the offline diarizer: four compiled models of the
// "speaker-diarization" repository and the PLDA prior psi. A value; copies share the
// loaded models, which are read-only and safe to run from several threads.
struct OfflineDiarizerModels {
    std::shared_ptr<const tolvek::ml::MLModel> segmentationModel; // Segmentation.mlmodelc
    std::shared_ptr<const tolvek::ml::MLModel> fbankModel;        // FBank.mlmodelc (CPU only)
    std::shared_ptr<const tolvek::ml::MLModel> embeddingModel;    // Embedding.mlmodelc
    std::shared_ptr<const tolvek::ml::MLModel> pldaRhoModel;      // PldaRho.mlmodelc
    std::vector<double> pldaPsi;                                  // one variance per PLDA dimension
    double compilationDuration = 0.0;                             // seconds spent in load, downloads included

    // The package's models root (the folder that holds "speaker-diarization").
    static std::filesystem::path defaultModelsDirectory();

    // Loads the set from "<from>/speaker-diarization", fetching missing files through the
    // model hub. Only the compute units of `configuration` are used (all units without
    // one); the FBANK model always gets CPU only.
    static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& from = std::nullopt,
                                      const std::optional<tolvek::ml::MLModelConfiguration>& configuration = std::nullopt,
                                      const DownloadProgressHandler& progressHandler = {});

    // psi from "plda-parameters.json" inside the repository folder the models were loaded
    // from (never from the models root or a neighbouring folder): base64 of little-endian
    // 32-bit floats at tensors → psi → data_base64.
    static std::vector<double> loadPLDAPsi(const std::filesystem::path& repositoryFolder);

    static const char* computeUnitsName(tolvek::ml::MLComputeUnits units);
};

} // namespace kelvane
