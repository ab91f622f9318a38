#pragma once

#include "speech/Diarizer/Core/DiarizationResult.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerTypes.h"
#include "speech/Shared/AppLogger.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kelvane {

// The numerical heart of the clustering stage, free of models: from timed embeddings to
// centroids, one centroid per embedding and the per-window speaker table. The manager's
// `cluster` wraps it with the model-driven parts (span re-embedding, reconstruction,
// export, timings).
struct OfflineClusteringStage {
    struct Centroids {
        std::vector<std::vector<double>> centroids;
        std::map<int64_t, int64_t> mapping; // cluster label → centroid index
    };

    struct Decision {
        std::vector<std::vector<double>> centroids;         // k rows of 256
        std::vector<int64_t> assignments;                   // per timed embedding: centroid or −2
        std::vector<std::vector<int64_t>> chunkAssignments; // [chunk][local speaker]: centroid or −2
        VBxOutput vbx;
        int64_t trainingCount = 0;
    };

    // Training selection (finite embeddings), agglomerative warm start, VBx with speaker
    // count bounds, centroids and (constrained) assignment. `psi` is the PLDA prior.
    static Decision decide(const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
                           const OfflineDiarizerConfig& config, const std::vector<double>& psi, const AppLogger& logger);

    // Indices of the embeddings whose 256 values are all finite; all of them when none is.
    static std::vector<size_t> selectTrainingEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures);

    static Centroids computeCentroids(const std::vector<std::vector<double>>& trainingEmbeddings, const VBxOutput& vbxOutput,
                                      const std::vector<int64_t>& initialClusters);
    static Centroids computeCentroidsFromClusters(const std::vector<std::vector<double>>& embeddings,
                                                  const std::vector<int64_t>& clusters);
    static std::vector<std::vector<double>> computeFallbackCentroids(const std::vector<std::vector<double>>& embeddings);
    // Cosine similarity of every embedding (row) to every centroid (column).
    static std::vector<std::vector<double>> centroidScores(const std::vector<std::vector<double>>& embeddingFeatures,
                                                           const std::vector<std::vector<double>>& centroids);
    static std::vector<int64_t> assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                                 const std::vector<std::vector<double>>& centroids);
    static std::vector<std::vector<int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                                   const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                   const std::vector<int64_t>& assignments, int64_t clusterCount);
    // Empty (with a warning) when the two lists differ in length.
    static std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                  const std::vector<int64_t>& assignments, const AppLogger& logger);
    // Writes the JSON export; throws OfflineDiarizationError::exportFailed when a value is
    // not finite or the file cannot be written.
    static void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<int64_t>& assignments,
                                 const std::string& path, const AppLogger& logger);
};

} // namespace kelvane
