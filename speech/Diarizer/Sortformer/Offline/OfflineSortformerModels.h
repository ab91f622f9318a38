#pragma once

#include "platform/ml/MLModel.h"
#include "speech/Diarizer/Sortformer/Offline/OfflineSortformerConfig.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/Download/DownloadProgress.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kelvane {

// The offline Sortformer model, one window per call:
//   "mel": [1, 128, 3072] float32, feature-major (row f holds band f of every frame), zero
//   after the valid frames; "mel_length": [1] int32 → "speaker_preds": float32, 4 per frame,
//   at least 384 frames.
// The two input arrays are made once and shared by copies: windows must never overlap.
class OfflineSortformerModels {
public:
    OfflineSortformerModels(const OfflineSortformerConfig& config, std::shared_ptr<tolvek::ml::MLModel> main,
                            double compilationDuration);

    // From a local model, compiled (".mlmodelc") or a source package.
    static OfflineSortformerModels load(const OfflineSortformerConfig& config, const std::filesystem::path& modelPath,
                                        tolvek::ml::MLComputeUnits computeUnits);
    // Through the model hub into `<root>/sortformer`; refuses, before anything on disk
    // changes, a root where that folder would not be the repository's own.
    static OfflineSortformerModels loadFromHuggingFace(const OfflineSortformerConfig& config,
                                                       const std::optional<std::filesystem::path>& cacheDirectory,
                                                       tolvek::ml::MLComputeUnits computeUnits,
                                                       const DownloadProgressHandler& progressHandler = {});

    // One window of log-mel frames (frame-major) with its valid frame count; the speaker
    // probabilities, frame-major. Throws SortformerError::inferenceFailed when the output is
    // missing or holds fewer than a window's 384 × 4 values.
    std::vector<float> runOffline(std::span<const float> melTimeMajor, int64_t validMelFrames) const;

    const std::shared_ptr<tolvek::ml::MLModel>& mainModel() const { return mainModel_; }
    double compilationDuration() const { return compilationDuration_; }
    const OfflineSortformerConfig& config() const { return config_; }

private:
    std::shared_ptr<tolvek::ml::MLModel> mainModel_;
    double compilationDuration_ = 0;
    OfflineSortformerConfig config_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    tolvek::ml::MLMultiArray melArray_;
    tolvek::ml::MLMultiArray melLengthArray_;
};

} // namespace kelvane
