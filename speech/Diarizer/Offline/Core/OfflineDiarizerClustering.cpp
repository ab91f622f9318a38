// The clustering stage of OfflineDiarizerManager: from a prepared run to speaker turns.

#include "platform/text/FloatText.h"
#include "speech/Shared/Elapsed.h"
#include "speech/Diarizer/Offline/Core/OfflineClusteringStage.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerManager.h"
#include "speech/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"
#include "speech/Diarizer/Offline/Utils/OfflineReconstruction.h"

#include <chrono>
#include <map>

namespace kelvane {

namespace {} // namespace

// Needs loaded models and at least one timed embedding, and throws otherwise. The chunk table and
// centroids from `decide` go to the reconstruction, which yields the segments, and the speaker
// database is derived from those. The optional export and chunk embeddings read the same decision.
DiarizationResult OfflineDiarizerManager::cluster(const PreparedDiarization& prepared) {
    if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    const OfflineDiarizerModels models = *models_;
    const auto stageStarted = std::chrono::steady_clock::now();
    PLDATransform plda(models.pldaRhoModel, models.pldaPsi);
    if (prepared.timedEmbeddings.empty()) throw OfflineDiarizationError::noSpeechDetected();

    const auto clusteringStarted = std::chrono::steady_clock::now();
    const auto decision =
        OfflineClusteringStage::decide(prepared.segmentation, prepared.timedEmbeddings, config_, plda.phiParameters(), logger_);
    const double clusteringSeconds = secondsSince(clusteringStarted);
    if (decision.assignments.empty()) {
        logger_.debug("Clustering completed in " + tolvek::text::swiftText(clusteringSeconds) + "s with no assignments");
    } else {
        // The histogram is written in ascending assignment order.
        std::map<int64_t, int64_t> histogram;
        // Embeddings without a centroid are counted too: {0, 1, 0, -2} is logged as "-2: 1, 0: 2,
        // 1: 1".
        for (int64_t assignment : decision.assignments) ++histogram[assignment];
        std::string text;
        for (const auto& [value, count] : histogram) {
            text += (text.empty() ? "" : ", ") + std::to_string(value) + ": " + std::to_string(count);
        }
        logger_.debug("Clustering completed in " + tolvek::text::swiftText(clusteringSeconds) + "s with " +
                      std::to_string(decision.centroids.size()) + " centroids (assignment histogram: [" + text + "])");
    }

    // Stays empty when re-embedding is disabled or there are no centroids; the reconstruction is
    // handed it either way.
    SpanEmbedder spanEmbedder;
    if (config_.zeroVoteReembed.enabled && !decision.centroids.empty()) {
        auto extractor = std::make_shared<OfflineEmbeddingExtractor>(models.fbankModel, models.embeddingModel, plda, config_);
        auto source = prepared.audioSource;
        // The callback shares ownership of the extractor through its captured pointer, so the
        // extractor outlives the enclosing block and is still there when `buildSegments` runs.
        spanEmbedder = [extractor, source](double start, double end) -> std::optional<std::vector<float>> {
            try {
                return extractor->embedSpan(*source, start, end);
            } catch (const std::exception&) {
                // A standard exception becomes an absent embedding, so one failed span does not
                // end the whole run.
                return std::nullopt;
            }
        };
    }

    OfflineReconstruction reconstruction{config_};
    auto segments = reconstruction.buildSegments(prepared.segmentation, decision.chunkAssignments, decision.centroids, spanEmbedder);
    // Must run before the segments are moved into the result further down.
    auto speakerDatabase = OfflineReconstruction::buildSpeakerDatabase(segments);

    // A failed export throws, and the caller then gets no result even though the segments are
    // already built.
    if (config_.exportSettings.embeddingsPath) {
        OfflineClusteringStage::exportEmbeddings(prepared.timedEmbeddings, decision.assignments,
                                                 *config_.exportSettings.embeddingsPath, logger_);
    }
    std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
    if (config_.exposeChunkEmbeddings) {
        chunkEmbeddings = OfflineClusteringStage::buildPublicChunkEmbeddings(prepared.timedEmbeddings, decision.assignments, logger_);
    }

    const double stageSeconds = secondsSince(stageStarted);
    // What remains of the total after the three measured parts. Preparation of 10 s and a stage of
    // 3 s, less 4, 5 and 2 s, leaves 2 s. If the parts add up to more than the total, the clamp
    // reports 0 instead of a negative time.
    const double postProcessing = std::max(0.0, prepared.prepareWallSeconds + stageSeconds - prepared.segmentationSeconds -
                                                    prepared.embeddingExtractionSeconds - clusteringSeconds);
    DiarizationResult result;
    result.segments = std::move(segments);
    result.speakerDatabase = std::move(speakerDatabase);
    result.chunkEmbeddings = std::move(chunkEmbeddings);
    result.timings = PipelineTimings(models.compilationDuration, prepared.audioLoadingSeconds, prepared.segmentationSeconds,
                                     prepared.embeddingExtractionSeconds, clusteringSeconds, postProcessing);
    return result;
}

} // namespace kelvane
