/*
 * Turns timed embeddings into speaker centroids, one centroid index per embedding and a table
 * indexed by chunk and local speaker slot. `decide` drives the work: it picks the rows used for
 * training, runs the warm start and the VBx refinement on them, derives centroids from the
 * outcome, and then scores the full set of embeddings, including those left out of training,
 * against these centroids. Training lists are indexed by position in the selection, whereas
 * assignments are indexed by position in the timed embeddings, so the two kinds of index must not
 * be mixed. The functions keep no state between calls.
 */
#include "speech/Diarizer/Offline/Core/OfflineClusteringStage.h"

#include "speech/Diarizer/Offline/Clustering/AHCClustering.h"
#include "speech/Diarizer/Offline/Clustering/ConstrainedClusterAssignment.h"
#include "speech/Diarizer/Offline/Clustering/SpeakerCountConstraints.h"
#include "speech/Diarizer/Offline/Clustering/VBxClustering.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

namespace kelvane {

namespace {

// Scales a row to length 1, so that a dot product of two results is their cosine. For {3, 4} the
// sum of squares is 25 and the scale 0.2, which gives {0.6, 0.8}.
std::vector<double> unitCopy(const std::vector<double>& row) {
    double sumOfSquares = 0.0;
    for (double value : row) sumOfSquares += value * value;
    // The negated comparison catches NaN as well as zero, which `sumOfSquares <= 0` would not.
    // Such a row comes back unscaled, which avoids a division by zero.
    if (!(sumOfSquares > 0)) return row;
    const double scale = 1.0 / std::sqrt(sumOfSquares);
    std::vector<double> result(row.size());
    for (size_t i = 0; i < row.size(); ++i) result[i] = row[i] * scale;
    return result;
}

template <class T>
bool allFinite(const std::vector<T>& values) {
    for (T value : values) {
        if (!std::isfinite(value)) return false;
    }
    return true;
}

} // namespace

std::vector<size_t> OfflineClusteringStage::selectTrainingEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures) {
    std::vector<size_t> indices;
    for (size_t i = 0; i < embeddingFeatures.size(); ++i) {
        if (allFinite(embeddingFeatures[i])) indices.push_back(i);
    }
    // Falling back to all rows keeps the training list non-empty for any non-empty input, so the
    // later steps still have rows to work on.
    if (indices.empty()) {
        for (size_t i = 0; i < embeddingFeatures.size(); ++i) indices.push_back(i);
    }
    return indices;
}

OfflineClusteringStage::Decision OfflineClusteringStage::decide(const SegmentationOutput& segmentation,
                                                                const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                const OfflineDiarizerConfig& config, const std::vector<double>& psi,
                                                                const AppLogger& logger) {
    Decision decision;
    const size_t n = timedEmbeddings.size();
    std::vector<std::vector<double>> features(n), rho(n);
    std::vector<int64_t> chunkIndices(n);
    // All three lists share the index i of the timed embedding. The training indices and the rows
    // of the score matrix rely on that.
    for (size_t i = 0; i < n; ++i) {
        features[i].assign(timedEmbeddings[i].embedding256.begin(), timedEmbeddings[i].embedding256.end());
        rho[i] = timedEmbeddings[i].rho128;
        chunkIndices[i] = timedEmbeddings[i].chunkIndex;
    }

    const auto training = selectTrainingEmbeddings(features);
    std::vector<std::vector<double>> trainingFeatures, trainingRho;
    trainingFeatures.reserve(training.size());
    trainingRho.reserve(training.size());
    // Selection is decided on the 256-value features alone, but both lists are filtered by the
    // same indices. Row j of each therefore describes the same embedding, as
    // `refineWithConstraints` needs when it refines on rho and falls back to k-means on the
    // features.
    for (size_t index : training) {
        trainingFeatures.push_back(features[index]);
        trainingRho.push_back(rho[index]);
    }
    decision.trainingCount = static_cast<int64_t>(training.size());
    logger.debug("Clustering will use " + std::to_string(training.size()) + "/" + std::to_string(n) + " embeddings (NaN filtered)");

    std::vector<int64_t> initialClusters;
    // Agglomeration needs at least two rows. A single row is its own cluster 0, and with no rows
    // the labels stay empty, which skips the refinement below.
    if (training.size() >= 2) {
        initialClusters = AHCClustering{}.cluster(trainingFeatures, config.clustering.threshold);
    } else if (training.size() == 1) {
        initialClusters = {0};
    }

    if (!trainingRho.empty() && !initialClusters.empty()) {
        std::optional<SpeakerCountConstraints> constraints;
        const auto& clustering = config.clustering;
        // With none of the three settings present the optional stays empty and the refinement runs
        // unbounded. The bounds are resolved against the number of training rows, not against all
        // n embeddings.
        if (clustering.numSpeakers || clustering.minSpeakers || clustering.maxSpeakers) {
            constraints = SpeakerCountConstraints::resolve(static_cast<int64_t>(training.size()), clustering.numSpeakers,
                                                           clustering.minSpeakers, clustering.maxSpeakers);
        }
        VBxClustering vbx{config, psi};
        decision.vbx = vbx.refineWithConstraints(trainingRho, trainingFeatures, initialClusters, constraints);
    }

    decision.centroids = computeCentroids(trainingFeatures, decision.vbx, initialClusters).centroids;
    // The fallback averages all features, not just the training rows, and yields exactly one
    // centroid for non-empty input. Scoring therefore has at least one column whenever there is an
    // embedding.
    if (decision.centroids.empty()) decision.centroids = computeFallbackCentroids(features);

    // The constrained path is taken only when there is a choice between centroids and k-means has
    // not replaced the VBx result. Otherwise each embedding simply takes its best cosine, which
    // cannot produce a negative index.
    if (config.clustering.constrainedAssignment && !decision.vbx.wasAdjusted && decision.centroids.size() >= 2) {
        decision.assignments = ConstrainedClusterAssignment::assign(centroidScores(features, decision.centroids), chunkIndices);
    } else {
        decision.assignments = assignEmbeddings(features, decision.centroids);
    }
    decision.chunkAssignments =
        buildChunkAssignments(segmentation, timedEmbeddings, decision.assignments, static_cast<int64_t>(decision.centroids.size()));
    return decision;
}

// Tries three sources in order: the k-means centroids of an adjusted result, the means weighted by
// the VBx responsibilities, and the plain means of the warm-start labels. The mapping tells which
// centroid row a cluster label ended up in.
OfflineClusteringStage::Centroids OfflineClusteringStage::computeCentroids(const std::vector<std::vector<double>>& trainingEmbeddings,
                                                                           const VBxOutput& vbxOutput,
                                                                           const std::vector<int64_t>& initialClusters) {
    Centroids result;
    if (trainingEmbeddings.empty()) return result;
    const size_t dimension = trainingEmbeddings.front().size();
    // Adjusted centroids already stand one per final cluster, so labels and rows coincide and the
    // mapping is the identity.
    if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) {
        result.centroids = vbxOutput.centroids;
        for (size_t j = 0; j < result.centroids.size(); ++j) result.mapping[static_cast<int64_t>(j)] = static_cast<int64_t>(j);
        return result;
    }
    if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty()) {
        const size_t rows = std::min(trainingEmbeddings.size(), vbxOutput.gamma.size());
        for (size_t k = 0; k < vbxOutput.pi.size(); ++k) {
            // Clusters with a negligible prior, or a NaN one, are dropped and the rest close up.
            // If only the middle one of three fails this test, the mapping is 0→0 and 2→1, so a
            // VBx column number is not a centroid index.
            if (!(vbxOutput.pi[k] > VBxOutput::activeClusterEpsilon)) continue;
            std::vector<double> sum(dimension, 0.0);
            double weight = 0.0;
            for (size_t j = 0; j < rows; ++j) {
                const double g = k < vbxOutput.gamma[j].size() ? vbxOutput.gamma[j][k] : 0.0;
                if (!(g > 0)) continue;
                weight += g;
                for (size_t d = 0; d < dimension && d < trainingEmbeddings[j].size(); ++d) sum[d] += g * trainingEmbeddings[j][d];
            }
            // The responsibilities of one column need not add up to 1, hence the division. Weights
            // 0.9 and 0.3 on the values 2 and 6 sum to 3.6, and 3.6 / 1.2 gives 3.
            if (weight > 0) {
                for (double& value : sum) value /= weight;
            } else {
                // A cluster that passed the prior test but has no positive responsibility still
                // takes an index. Its zero vector scores 0 against a finite row.
                std::fill(sum.begin(), sum.end(), 0.0);
            }
            // The size is read before the push, so it is the index the new row is about to get.
            result.mapping[static_cast<int64_t>(k)] = static_cast<int64_t>(result.centroids.size());
            result.centroids.push_back(std::move(sum));
        }
        // When no prior passed the test, control falls through to the warm-start labels.
        if (!result.centroids.empty()) return result;
    }
    return computeCentroidsFromClusters(trainingEmbeddings, initialClusters);
}

// Averages the rows of each label. The ordered map makes centroid indices follow ascending labels:
// labels {7, 3, 7} on the values 1, 5, 3 give label 3 index 0 with mean 5, and label 7 index 1
// with mean 2. Lists of different length give an empty result, upon which `decide` uses the
// overall mean.
OfflineClusteringStage::Centroids OfflineClusteringStage::computeCentroidsFromClusters(
    const std::vector<std::vector<double>>& embeddings, const std::vector<int64_t>& clusters) {
    Centroids result;
    if (embeddings.empty() || clusters.size() != embeddings.size()) return result;
    const size_t dimension = embeddings.front().size();
    std::map<int64_t, std::pair<std::vector<double>, int64_t>> sums;
    for (size_t i = 0; i < embeddings.size(); ++i) {
        // The zero sum is inserted only when a label is first seen; later rows get the existing
        // entry. Each entry thus has a count of at least 1 by the time it is divided.
        auto& [sum, count] = sums.try_emplace(clusters[i], std::vector<double>(dimension, 0.0), 0).first->second;
        for (size_t d = 0; d < dimension && d < embeddings[i].size(); ++d) sum[d] += embeddings[i][d];
        ++count;
    }
    for (auto& [label, entry] : sums) {
        auto& [sum, count] = entry;
        for (double& value : sum) value /= static_cast<double>(count);
        result.mapping[label] = static_cast<int64_t>(result.centroids.size());
        result.centroids.push_back(std::move(sum));
    }
    return result;
}

// The first row sets the width. A shorter row adds only the values it has but still counts fully
// in the divisor: {2, 4} and {6} give {4, 2}.
std::vector<std::vector<double>> OfflineClusteringStage::computeFallbackCentroids(const std::vector<std::vector<double>>& embeddings) {
    if (embeddings.empty()) return {};
    std::vector<double> mean(embeddings.front().size(), 0.0);
    for (const auto& row : embeddings) {
        for (size_t d = 0; d < mean.size() && d < row.size(); ++d) mean[d] += row[d];
    }
    const double scale = 1.0 / static_cast<double>(embeddings.size());
    for (double& value : mean) value *= scale;
    return {mean};
}

std::vector<std::vector<double>> OfflineClusteringStage::centroidScores(const std::vector<std::vector<double>>& embeddingFeatures,
                                                                        const std::vector<std::vector<double>>& centroids) {
    std::vector<std::vector<double>> unitCentroids;
    unitCentroids.reserve(centroids.size());
    for (const auto& centroid : centroids) unitCentroids.push_back(unitCopy(centroid));
    std::vector<std::vector<double>> scores(embeddingFeatures.size(), std::vector<double>(centroids.size(), 0.0));
    for (size_t i = 0; i < embeddingFeatures.size(); ++i) {
        const auto row = unitCopy(embeddingFeatures[i]);
        if (row.empty()) continue;
        for (size_t k = 0; k < unitCentroids.size(); ++k) {
            // Rows of unequal width are not compared and keep the initial 0.0, so a score of 0 can
            // mean either orthogonal or not comparable.
            if (unitCentroids[k].size() != row.size()) continue;
            double dot = 0.0;
            for (size_t d = 0; d < row.size(); ++d) dot += row[d] * unitCentroids[k][d];
            scores[i][k] = dot;
        }
    }
    return scores;
}

std::vector<int64_t> OfflineClusteringStage::assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                                              const std::vector<std::vector<double>>& centroids) {
    if (embeddingFeatures.empty()) return {};
    std::vector<int64_t> result(embeddingFeatures.size(), 0);
    // Without centroids each index stays 0. `buildChunkAssignments` then rejects them all, because
    // its cluster count is 0.
    if (centroids.empty()) return result;
    const auto scores = centroidScores(embeddingFeatures, centroids);
    for (size_t i = 0; i < scores.size(); ++i) {
        double best = -std::numeric_limits<double>::infinity();
        for (size_t k = 0; k < scores[i].size(); ++k) {
            // The strict comparison gives ties to the lowest index: {0.2, 0.9, 0.9} yields 1. A
            // NaN score never wins, so a row of only NaN scores keeps 0.
            if (scores[i][k] > best) {
                best = scores[i][k];
                result[i] = static_cast<int64_t>(k);
            }
        }
    }
    return result;
}

std::vector<std::vector<int64_t>> OfflineClusteringStage::buildChunkAssignments(const SegmentationOutput& segmentation,
                                                                                const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                                const std::vector<int64_t>& assignments,
                                                                                int64_t clusterCount) {
    // Negative counts are clamped before the cast, which would otherwise turn them into huge
    // sizes.
    const auto chunks = static_cast<size_t>(std::max<int64_t>(segmentation.numChunks, 0));
    const auto slots = static_cast<size_t>(std::max<int64_t>(segmentation.numSpeakers, 0));
    std::vector<std::vector<int64_t>> table(chunks, std::vector<int64_t>(slots, -2));
    // When two embeddings share a chunk and slot, the later one in the list overwrites the
    // earlier.
    for (size_t i = 0; i < timedEmbeddings.size() && i < assignments.size(); ++i) {
        const auto& embedding = timedEmbeddings[i];
        const int64_t assignment = assignments[i];
        // The sign is tested first, since a negative index cast to size_t would wrap to a large
        // value.
        if (embedding.chunkIndex < 0 || static_cast<size_t>(embedding.chunkIndex) >= chunks) continue;
        if (embedding.speakerIndex < 0 || static_cast<size_t>(embedding.speakerIndex) >= slots) continue;
        // An embedding left without a centroid carries −2 and is skipped here, so its cell keeps
        // the initial −2.
        if (assignment < 0 || assignment >= clusterCount) continue;
        table[static_cast<size_t>(embedding.chunkIndex)][static_cast<size_t>(embedding.speakerIndex)] = assignment;
    }
    return table;
}

std::vector<ChunkEmbedding> OfflineClusteringStage::buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                               const std::vector<int64_t>& assignments,
                                                                               const AppLogger& logger) {
    if (timedEmbeddings.size() != assignments.size()) {
        logger.warning("buildPublicChunkEmbeddings: timedEmbeddings.count (" + std::to_string(timedEmbeddings.size()) +
                       ") != assignments.count (" + std::to_string(assignments.size()) + "); chunkEmbeddings will be empty");
        return {};
    }
    std::vector<ChunkEmbedding> result;
    result.reserve(timedEmbeddings.size());
    for (size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const auto& e = timedEmbeddings[i];
        // Labels count from 1, so assignment 0 becomes "S1".
        result.push_back({"S" + std::to_string(assignments[i] + 1), e.chunkIndex, e.speakerIndex, e.startTime, e.endTime,
                          e.embedding256, e.rho128});
    }
    return result;
}

// All rows are checked and serialised before the file is opened. A value that is not finite
// therefore throws while an existing file at the path is still untouched.
void OfflineClusteringStage::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<int64_t>& assignments,
                                              const std::string& path, const AppLogger& logger) {
    auto rows = nlohmann::json::array();
    for (size_t i = 0; i < embeddings.size(); ++i) {
        const auto& e = embeddings[i];
        // JSON has no text for NaN or infinity: such a row cannot be written faithfully.
        if (!std::isfinite(e.startTime) || !std::isfinite(e.endTime) || !allFinite(e.embedding256) || !allFinite(e.rho128)) {
            throw OfflineDiarizationError::exportFailed("embedding " + std::to_string(i) + " holds a value that is not finite");
        }
        rows.push_back({{"chunkIndex", e.chunkIndex},
                        {"speakerIndex", e.speakerIndex},
                        {"startFrame", e.startFrame},
                        {"endFrame", e.endFrame},
                        {"startTime", e.startTime},
                        {"endTime", e.endTime},
                        {"embedding256", e.embedding256},
                        {"rho128", e.rho128},
                        {"cluster", i < assignments.size() ? assignments[i] : -1}});
    }
    const std::string text = rows.dump();
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file) file.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushing here makes a delayed write error show up in the check below; left to the destructor
    // it would go unnoticed.
    if (file) file.flush();
    if (!file) throw OfflineDiarizationError::exportFailed("could not write " + path + ": " + std::strerror(errno));
    logger.info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path);
}

} // namespace kelvane
