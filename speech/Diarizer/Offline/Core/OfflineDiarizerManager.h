#pragma once

#include "speech/Diarizer/Core/DiarizationResult.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerModels.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerTypes.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioSampleSource.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kelvane {

// The entry object of offline speaker diarization: one configuration, one model set, and
// runs that split a mono 16 kHz recording into speaker turns.
//
// A run has two stages. Preparation runs segmentation and embedding extraction at the
// same time, joined by an unbounded stream of windows; clustering then decides who spoke
// when. Runs block the calling thread; the two preparation tasks run on the shared worker
// pool (the caller takes part) and honour the caller's TaskCancellation.
//
// The manager has no lock: install models before starting runs from several threads.
class OfflineDiarizerManager {
public:
    // (completed windows, expected windows); may be called from another thread.
    using ProgressCallback = std::function<void(int64_t completed, int64_t expected)>;

    explicit OfflineDiarizerManager(OfflineDiarizerConfig config);

    const OfflineDiarizerConfig& config() const { return config_; }
    const std::optional<OfflineDiarizerModels>& models() const { return models_; }

    // Installs a loaded set (no prewarming).
    void initialize(OfflineDiarizerModels models);
    // Loads, installs and prewarms a set; a failed first load deletes the cached
    // repository folder and loads once more.
    void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                       const std::optional<tolvek::ml::MLModelConfiguration>& configuration = std::nullopt,
                       bool forceRedownload = false);

    DiarizationResult process(const std::vector<float>& audio, const ProgressCallback& progressCallback = nullptr);
    DiarizationResult process(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
                              const ProgressCallback& progressCallback = nullptr);
    // Reads the file into a temporary disk-backed source, removed again after the run.
    DiarizationResult process(const std::filesystem::path& audioFile, const ProgressCallback& progressCallback = nullptr);

    PreparedDiarization prepare(const std::vector<float>& audio, const ProgressCallback& progressCallback = nullptr);
    PreparedDiarization prepare(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
                                const ProgressCallback& progressCallback = nullptr);
    DiarizationResult cluster(const PreparedDiarization& prepared);

    // The windows a recording of `sampleCount` samples is reported against (at least 1).
    int64_t expectedChunkCount(int64_t sampleCount) const;

private:
    void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;
    void prewarmSegmentationModel(const tolvek::ml::MLModel& model) const;
    void prewarmEmbeddingStack(const OfflineDiarizerModels& models) const;
    void purgeDiarizerRepo(const std::filesystem::path& directory) const;

    AppLogger logger_{"OfflineDiarizer"};
    OfflineDiarizerConfig config_;
    std::optional<OfflineDiarizerModels> models_;
};

} // namespace kelvane
