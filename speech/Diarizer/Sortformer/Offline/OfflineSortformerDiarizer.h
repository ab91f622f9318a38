#pragma once

#include "speech/Diarizer/DiarizerTimeline.h"
#include "speech/Diarizer/DiarizerTimelineConfig.h"
#include "speech/Diarizer/Sortformer/Offline/OfflineSortformerConfig.h"
#include "speech/Diarizer/Sortformer/Offline/OfflineSortformerModels.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioMelSpectrogram.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace kelvane {

// Diarizes a whole recording with the offline Sortformer model: one log-mel spectrogram,
// windows of 30.72 s every 22.72 s (by default), each window's speaker columns aligned with
// the frames gathered so far, shared frames averaged. Returns a finished timeline.
//
// One lock serialises processing and the installing of models.
class OfflineSortformerDiarizer {
public:
    explicit OfflineSortformerDiarizer(const OfflineSortformerConfig& config = OfflineSortformerConfig::offlineV2_1(),
                                       std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);

    const OfflineSortformerConfig& config() const { return config_; }
    const DiarizerTimelineConfig& timelineConfig() const { return timelineConfig_; }
    const AppLogger& logger() const { return logger_; }
    bool isAvailable() const;

    void initialize(const std::filesystem::path& modelPath, tolvek::ml::MLComputeUnits computeUnits);
    void initializeFromHuggingFace(tolvek::ml::MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler = {});
    void initialize(const OfflineSortformerModels& models);

    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate = std::nullopt);
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile);

private:
    AppLogger logger_{"OfflineSortformerDiarizer"};
    OfflineSortformerConfig config_;
    DiarizerTimelineConfig timelineConfig_;
    AudioMelSpectrogram melSpectrogram_;
    mutable std::mutex lock_;
    std::optional<OfflineSortformerModels> models_;
};

} // namespace kelvane
