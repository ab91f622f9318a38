#pragma once

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "speech/Shared/Download/Repo.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace kelvane {

using tolvek::ml::MLComputeUnits;
using tolvek::ml::MLModelConfiguration;

class MLModelConfigurationUtils {
public:
    MLModelConfigurationUtils() = delete;

    // A new configuration with low-precision accumulation allowed and the given units.
    static MLModelConfiguration defaultConfiguration(MLComputeUnits computeUnits);
    // "$XDG_DATA_HOME/Kelvane/Models" (default ~/.local/share), plus the repository's
    // folder name when one is given (a "/" in it gives nested folders). Creates nothing.
    static std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt);
    // The user's cache folder: $XDG_CACHE_HOME when it is an absolute path, else ~/.cache.
    static std::filesystem::path cacheHome();
};

// The platform model's `compatPrediction(from:options:)`: the model's own prediction with
// the same input and options; its error passes through.
std::shared_ptr<tolvek::ml::MLFeatureProvider> compatPrediction(const tolvek::ml::MLModel& model,
                                                                const tolvek::ml::MLFeatureProvider& input,
                                                                const tolvek::ml::MLPredictionOptions& options);

} // namespace kelvane
