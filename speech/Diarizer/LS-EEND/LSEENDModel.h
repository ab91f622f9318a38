#pragma once

#include "platform/ml/MLModel.h"
#include "speech/Diarizer/LS-EEND/LSEENDInput.h"
#include "speech/Diarizer/LS-EEND/LSEENDMetadata.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadProgress.h"
#include "speech/Shared/Download/ModelNames.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kelvane {

// The streaming LS-EEND model: one stateful step per block of mel frames. Its geometry is
// the "config" JSON string of the model's creator-defined metadata. Immutable after
// construction; predictions of one model run one at a time (`lock_`).
//
// Inputs are those of LSEENDInput; outputs: "probs" [1, chunkSize, maxSpeakers] float32 and
// the six "<state>_new" arrays, all written through the input's output backings.
class LSEENDModel {
public:
    // Loads the compiled model at `modelURL` and reads its metadata. Throws the runtime's
    // error for a bad bundle and LSEENDError::initializationFailed for a missing or
    // unusable "config".
    LSEENDModel(const std::filesystem::path& modelURL, tolvek::ml::MLComputeUnits computeUnits);
    // Wraps a model already loaded (or scripted).
    explicit LSEENDModel(std::shared_ptr<tolvek::ml::MLModel> model);

    // Finds "<root>/<Repo.folderName>/<subPath>/<step>ms/ls_eend_<tag>_<step>ms.mlmodelc",
    // downloading the hub folder of that file first when it is missing. The root is
    // `cacheDirectory`, or the package's models folder. Refuses (before touching the disk)
    // an empty root, "/", or a repository folder that does not lie under the root.
    static std::shared_ptr<LSEENDModel> loadFromHuggingFace(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                                                            const std::optional<std::filesystem::path>& cacheDirectory,
                                                            tolvek::ml::MLComputeUnits computeUnits,
                                                            const DownloadProgressHandler& progressHandler = {});

    const LSEENDMetadata& metadata() const { return metadata_; }
    const std::shared_ptr<tolvek::ml::MLModel>& model() const { return model_; }

    // One step: runs the model on `input` (its state advances in place) and returns the
    // (chunkSize − warmupFrames) × maxSpeakers reported probabilities, frame-major.
    // Throws LSEENDError::inferenceFailed when "probs" is missing or its innermost stride
    // is not 1; the runtime's errors pass through.
    std::vector<float> predict(LSEENDInput& input) const;

private:
    static LSEENDMetadata readMetadata(const tolvek::ml::MLModel& model);

    std::shared_ptr<tolvek::ml::MLModel> model_;
    LSEENDMetadata metadata_;
    mutable std::mutex lock_;
    AppLogger logger_{"LS-EEND Model"};
};

} // namespace kelvane
