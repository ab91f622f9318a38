#pragma once

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "speech/Shared/Download/DownloadProgress.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace kelvane {

// The online diarizer's two models: "pyannote_segmentation.mlmodelc" and
// "wespeaker_v2.mlmodelc" from the speaker-diarization repository.
struct DiarizerModels {
    std::shared_ptr<const tolvek::ml::MLModel> segmentationModel;
    std::shared_ptr<const tolvek::ml::MLModel> embeddingModel;
    double compilationDuration = 0.0; // seconds, downloads included

    static const std::set<std::string>& requiredModelNames();
    static std::filesystem::path defaultModelsDirectory();
    // All compute units with low-precision GPU accumulation; CPU and Neural Engine when the
    // environment holds "CI".
    static tolvek::ml::MLModelConfiguration defaultConfiguration();

    // Downloads what is missing into `to` (default: the default folder) and loads both.
    // The hub works below `to`'s parent in its own "speaker-diarization" folder, so a `to`
    // with another last component, or with no parent other than the file-system root, is
    // refused with DiarizerError::modelDownloadFailed before anything is written.
    static DiarizerModels download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                   const std::optional<tolvek::ml::MLModelConfiguration>& configuration = std::nullopt,
                                   const DownloadProgressHandler& progressHandler = {});
    static DiarizerModels downloadIfNeeded(const std::optional<std::filesystem::path>& to = std::nullopt,
                                           const std::optional<tolvek::ml::MLModelConfiguration>& configuration = std::nullopt,
                                           const DownloadProgressHandler& progressHandler = {});
    static DiarizerModels load(const std::optional<std::filesystem::path>& from = std::nullopt,
                               const std::optional<tolvek::ml::MLModelConfiguration>& configuration = std::nullopt,
                               const DownloadProgressHandler& progressHandler = {});
    // Two compiled bundles, without the hub; load errors pass unchanged.
    static DiarizerModels load(const std::filesystem::path& localSegmentationModel, const std::filesystem::path& localEmbeddingModel,
                               const std::optional<tolvek::ml::MLModelConfiguration>& configuration = std::nullopt);
};

} // namespace kelvane
