/*
 * Checks the clustering stage step by step and then as a whole. Centroids come from VBx
 * responsibilities, k-means or labels; embeddings are assigned to them by cosine score;
 * assignments fill a table of chunks by local speaker slots; and the result is published or
 * exported as JSON. Cluster indices start at 0, and -2 marks a table cell without a speaker.
 */
#include "speech/Diarizer/Offline/Core/OfflineClusteringStage.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

using namespace kelvane;
using Stage = OfflineClusteringStage;

namespace {

const AppLogger& testLogger() {
    static const AppLogger logger("OfflineDiarizer");
    return logger;
}

// Times follow from the chunk index: chunk 3 runs from 6.0 to 7.5 seconds. The embedding may have
// any length, since several tests look only at chunk and slot.
TimedEmbedding timed(int64_t chunk, int64_t slot, std::vector<float> embedding) {
    TimedEmbedding e;
    e.chunkIndex = chunk;
    e.speakerIndex = slot;
    e.startTime = 2.0 * chunk;
    e.endTime = 2.0 * chunk + 1.5;
    e.embedding256 = std::move(embedding);
    e.rho128.assign(4, 0.5);
    return e;
}

// Supplies only the dimensions and frame duration. The three local speakers set the width of the
// chunk table.
SegmentationOutput chunks(int64_t count) {
    SegmentationOutput s;
    s.numChunks = count;
    s.numFrames = 10;
    s.numSpeakers = 3;
    s.frameDuration = 0.1;
    return s;
}

} // namespace

TEST(OfflineClusteringStage, CentroidsFromResponsibilitiesKmeansOrLabels) {
    const std::vector<std::vector<double>> X = {{1, 0}, {0, 1}, {1, 1}};
    VBxOutput vbx;
    vbx.gamma = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.5, 0.5, 0.0}};
    vbx.pi = {0.5, 0.5, 0.0};
    auto c = Stage::computeCentroids(X, vbx, {0, 1, 1});
    ASSERT_EQ(c.centroids.size(), 2u); // the third speaker's weight is not above 1e-7
    // Each centroid is a mean weighted by gamma: (1·{1, 0} + 0.5·{1, 1}) / 1.5 = {1, 1/3}.
    EXPECT_NEAR(c.centroids[0][0], 1.0, 1e-12);
    EXPECT_NEAR(c.centroids[0][1], 1.0 / 3.0, 1e-12);
    EXPECT_EQ(c.mapping, (std::map<int64_t, int64_t>{{0, 0}, {1, 1}}));

    vbx.pi = {0.5, 0.5, 0.3}; // an active speaker without responsibilities gets zeros
    EXPECT_EQ(Stage::computeCentroids(X, vbx, {0, 1, 1}).centroids[2], (std::vector<double>{0, 0}));

    // The limit is strict, so a weight of exactly 1e-7 counts as inactive. Labels are then packed
    // in ascending order: label 0 averages row 1 alone, and label 2 becomes centroid 1, the mean
    // {1, 0.5} of rows 0 and 2.
    vbx.pi = {1e-7, 0.0, 1e-8}; // nobody active: label means
    EXPECT_EQ(Stage::computeCentroids(X, vbx, {2, 0, 2}).centroids, (std::vector<std::vector<double>>{{0, 1}, {1, 0.5}}));
    EXPECT_EQ(Stage::computeCentroids(X, vbx, {2, 0, 2}).mapping, (std::map<int64_t, int64_t>{{0, 0}, {2, 1}}));

    vbx.wasAdjusted = true; // k-means centroids win even with responsibilities present
    vbx.centroids = {{9, 9}};
    vbx.pi = {0.5, 0.5, 0.0};
    EXPECT_EQ(Stage::computeCentroids(X, vbx, {0, 1, 1}).centroids, vbx.centroids);

    EXPECT_TRUE(Stage::computeCentroidsFromClusters(X, {0, 1}).centroids.empty()); // counts differ
    EXPECT_EQ(Stage::computeFallbackCentroids(X), (std::vector<std::vector<double>>{{2.0 / 3, 2.0 / 3}}));
    EXPECT_TRUE(Stage::computeFallbackCentroids({}).empty());
}

TEST(OfflineClusteringStage, ScoresAndAssignments) {
    const std::vector<std::vector<double>> centroids = {{2, 0}, {0, 3}};
    const auto scores = Stage::centroidScores({{1, 1}, {0, 0}, {-1, 0}}, centroids);
    // Cosine ignores centroid length: {1, 1} against {2, 0} gives 2 / (√2 · 2) = √0.5.
    EXPECT_NEAR(scores[0][0], std::sqrt(0.5), 1e-12);
    EXPECT_EQ(scores[1], (std::vector<double>{0, 0}));
    // Ties go to the lowest index, which puts {1, 1} and the zero row in cluster 0. {-1, 0} scores
    // -1 and 0, so it goes to cluster 1.
    EXPECT_EQ(Stage::assignEmbeddings({{1, 1}, {0, 0}, {-1, 0}, {0.1, 4}}, centroids), (std::vector<int64_t>{0, 0, 1, 1}));
    EXPECT_EQ(Stage::assignEmbeddings({{NAN, 1}}, centroids), (std::vector<int64_t>{0}));
    EXPECT_EQ(Stage::assignEmbeddings({{1, 1}}, {}), (std::vector<int64_t>{0}));
}

TEST(OfflineClusteringStage, ChunkTableSkipsWhatItCannotPlace) {
    std::vector<TimedEmbedding> embeddings = {timed(0, 0, {}), timed(0, 2, {}), timed(1, 1, {}),
                                              timed(5, 0, {}), timed(1, 7, {}), timed(1, 1, {})};
    // Chunk 5, slot 7 and cluster 3 are out of range and are dropped. The last embedding aims at a
    // cell that already holds 0, and its invalid cluster must not overwrite that.
    const auto table = Stage::buildChunkAssignments(chunks(2), embeddings, {1, -2, 0, 1, 1, 3}, 2);
    EXPECT_EQ(table, (std::vector<std::vector<int64_t>>{{1, -2, -2}, {-2, 0, -2}}));
    // A later embedding for the same slot overwrites.
    EXPECT_EQ(Stage::buildChunkAssignments(chunks(2), {timed(1, 1, {}), timed(1, 1, {})}, {0, 1}, 2)[1][1], 1);
}

TEST(OfflineClusteringStage, DecisionSeparatesSpeakersAndKeepsLocalSpeakersApart) {
    std::mt19937_64 rng(2);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<std::vector<float>> directions(2, std::vector<float>(256, 0.0f));
    // One direction fills the odd dimensions and the other the even ones, so they are orthogonal
    // before noise is added.
    for (size_t d = 0; d < 256; ++d) (d % 2 ? directions[0] : directions[1])[d] = 1.0f;
    std::vector<TimedEmbedding> embeddings;
    for (int64_t chunk = 0; chunk < 20; ++chunk) {
        for (int64_t slot = 0; slot < 2; ++slot) {
            // The voices swap slots every five chunks, so a slot number alone can't identify a
            // speaker.
            auto e = directions[static_cast<size_t>((chunk / 5 + slot) % 2)];
            for (float& v : e) v += noise(rng);
            embeddings.push_back(timed(chunk, slot, e));
            embeddings.back().rho128.assign(8, 0.0);
            // Taken from even dimensions, the rho values are near 3 for one voice and near 0 for
            // the other. Their length of 8 matches the eight psi values passed to decide().
            for (size_t d = 0; d < 8; ++d) embeddings.back().rho128[d] = 3.0 * e[d * 2];
        }
    }
    // Set after rho was derived, so only the embedding holds a NaN. Training then sees 39 of the
    // 40 embeddings.
    embeddings[3].embedding256[7] = NAN; // not used for training, still assigned
    const auto decision =
        Stage::decide(chunks(20), embeddings, OfflineDiarizerConfig::defaultConfig(), std::vector<double>(8, 1.0), testLogger());
    EXPECT_EQ(decision.trainingCount, 39);
    ASSERT_EQ(decision.centroids.size(), 2u);
    ASSERT_EQ(decision.assignments.size(), embeddings.size());
    for (size_t chunk = 0; chunk < 20; ++chunk) {
        const auto& row = decision.chunkAssignments[chunk];
        EXPECT_NE(row[0], row[1]) << "chunk " << chunk;
        EXPECT_EQ(row[2], -2);
    }
    // Cluster numbers are arbitrary, so each assignment is compared with that of embedding 0.
    // Embedding 10 (chunk 5, slot 0) has the other direction, and embedding 11 (slot 1) has the
    // same one.
    for (size_t i = 2; i < embeddings.size(); ++i) {
        const bool sameDirection = ((embeddings[i].chunkIndex / 5 + embeddings[i].speakerIndex) % 2) ==
                                   ((embeddings[0].chunkIndex / 5 + embeddings[0].speakerIndex) % 2);
        EXPECT_EQ(decision.assignments[i] == decision.assignments[0], sameDirection) << i;
    }
}

TEST(OfflineClusteringStage, PublicEmbeddingsAndExport) {
    std::vector<TimedEmbedding> embeddings = {timed(0, 1, {0.5f, 1.0f}), timed(3, 0, {2.0f, -1.0f})};
    const auto chunkEmbeddings = Stage::buildPublicChunkEmbeddings(embeddings, {0, -2}, testLogger());
    ASSERT_EQ(chunkEmbeddings.size(), 2u);
    EXPECT_EQ(chunkEmbeddings[0].speakerId, "S1");
    // The id is the assignment plus one, so 0 becomes S1 and -2 becomes S-1.
    EXPECT_EQ(chunkEmbeddings[1].speakerId, "S-1");
    EXPECT_EQ(chunkEmbeddings[1].chunkIndex, 3);
    EXPECT_EQ(chunkEmbeddings[1].startTimeSeconds, 6.0);
    // One assignment for two embeddings yields an empty list, whereas the export below accepts a
    // short list.
    EXPECT_TRUE(Stage::buildPublicChunkEmbeddings(embeddings, {0}, testLogger()).empty());

    tolvek::testing::TempDir dir;
    const std::string path = dir.file("export.json");
    Stage::exportEmbeddings(embeddings, {1}, path, testLogger());
    std::ifstream file(path);
    const auto json = nlohmann::json::parse(file);
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[0]["cluster"], 1);
    EXPECT_EQ(json[1]["cluster"], -1); // no assignment for it
    EXPECT_EQ(json[1]["chunkIndex"], 3);
    EXPECT_EQ(json[0]["embedding256"], nlohmann::json({0.5, 1.0}));
    EXPECT_EQ(json[0].size(), 9u);

    // JSON has no number for infinity, so the export must throw.
    embeddings[1].rho128[0] = INFINITY;
    EXPECT_THROW(Stage::exportEmbeddings(embeddings, {1, 0}, path, testLogger()), OfflineDiarizationError);
    // A path in a folder that doesn't exist fails even with no embeddings to write.
    EXPECT_THROW(Stage::exportEmbeddings({}, {}, dir.file("missing/x.json"), testLogger()), OfflineDiarizationError);
}
