#pragma once

#include "speech/Diarizer/Clustering/SpeakerManager.h"
#include "speech/Diarizer/Core/DiarizationResult.h"
#include "speech/Diarizer/Core/DiarizerConfig.h"
#include "speech/Diarizer/Core/DiarizerModels.h"
#include "speech/Diarizer/Extraction/EmbeddingExtractor.h"
#include "speech/Diarizer/Segmentation/AudioValidation.h"
#include "speech/Diarizer/Segmentation/SegmentationProcessor.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/AppLogger.h"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelvane {

// The chunked online diarizer: segmentation of 10 s chunks, one embedding per local
// speaker, matched against a speaker database that outlives each call.
class DiarizerManager {
public:
    // One segmentation frame: 270 samples at 16 kHz.
    static constexpr double frameStepSeconds = 0.016875;
    static constexpr double frameDurationSeconds = 0.0619375;
    static constexpr int64_t segmentationWindowSamples = 160000;

    struct ChunkResult {
        std::vector<TimedSpeakerSegment> segments;
        double segmentationSeconds = 0.0;
        double embeddingSeconds = 0.0;
        double clusteringSeconds = 0.0;
    };

    explicit DiarizerManager(DiarizerConfig config = DiarizerConfig::defaultConfig());
    virtual ~DiarizerManager() = default;

    bool isAvailable() const { return models_.has_value(); }
    std::shared_ptr<const tolvek::ml::MLModel> segmentationModel() const;
    const SegmentationProcessor& segmentationProcessor() const { return segmentationProcessor_; }
    std::shared_ptr<EmbeddingExtractor>& embeddingExtractor() { return embeddingExtractor_; }
    SpeakerManager& speakerManager() { return speakerManager_; }
    const SpeakerManager& speakerManager() const { return speakerManager_; }
    const DiarizerConfig& config() const { return config_; }
    const AppLogger& logger() const { return logger_; }
    const AudioValidation& audioValidation() const { return audioValidation_; }
    const ANEMemoryOptimizer& memoryOptimizer() const { return *memoryOptimizer_; }

    void initialize(DiarizerModels models);
    void cleanup();

    bool validateEmbedding(const std::vector<float>& embedding) const { return audioValidation_.validateEmbedding(embedding); }
    AudioValidationResult validateAudio(std::span<const float> samples) const { return audioValidation_.validateAudio(samples); }
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers);

    // One embedding of all the samples, over every frame of the segmentation model's
    // declared "segments" shape. Throws DiarizerError.
    std::vector<float> extractSpeakerEmbedding(std::span<const float> samples) const;

    // Segments of 16 kHz mono samples that begin at `atTime` seconds. Throws DiarizerError:
    // notInitialized; processingFailed for a configuration DiarizerConfig::validate refuses
    // at that rate (another rate, a step of zero or less, a negative overlap), or for chunks
    // longer than the segmentation window of 160000 samples; any chunk's failure.
    DiarizationResult performCompleteDiarization(std::span<const float> samples, int64_t sampleRate = 16000, double atTime = 0.0,
                                                 const std::function<void(double)>& progressHandler = {});

    // Steps of one chunk, open for tests.
    ChunkResult processChunkWithSpeakerTracking(std::span<const float> chunk, double chunkOffset, int64_t chunkSize,
                                                std::vector<float>& chunkBuffer);
    static std::vector<float> calculateSpeakerActivities(const std::vector<std::vector<float>>& frames);
    std::vector<TimedSpeakerSegment> createTimedSegments(const std::vector<std::vector<float>>& frames,
                                                         const std::vector<std::vector<float>>& embeddings,
                                                         const std::vector<std::string>& speakerIds,
                                                         const std::vector<float>& activities, double chunkOffset) const;

private:
    AppLogger logger_;
    DiarizerConfig config_;
    std::optional<DiarizerModels> models_;
    SegmentationProcessor segmentationProcessor_;
    std::shared_ptr<EmbeddingExtractor> embeddingExtractor_;
    AudioValidation audioValidation_;
    std::unique_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    SpeakerManager speakerManager_;
};

} // namespace kelvane
