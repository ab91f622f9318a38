/*
 * Covers the plain result types of diarization: segment identity, the arithmetic on stage timings,
 * their JSON form, and the configuration defaults.
 */
#include "speech/Diarizer/Core/DiarizationResult.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace kelvane;

TEST(TimedSpeakerSegment, EverySegmentGetsItsOwnIdAndAnUnclampedDuration) {
    // The end lies before the start, and the duration stays negative instead of being clamped to
    // zero. Character 14 of the 36 is the version digit of a UUID.
    const TimedSpeakerSegment a("S1", {}, 2.0f, 1.5f, 0.5f);
    const TimedSpeakerSegment b("S1", {}, 2.0f, 1.5f, 0.5f);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.id.size(), 36u);
    EXPECT_EQ(a.id[14], '4');
    EXPECT_FLOAT_EQ(a.durationSeconds(), -0.5f);
}

TEST(PipelineTimings, TotalsPercentagesAndBottleneck) {
    // With a total of zero there is nothing to divide by, so the percentages are left empty, while
    // the bottleneck still names a stage.
    const PipelineTimings zero(0, 0, 0, 0, 0, 0);
    EXPECT_TRUE(zero.stagePercentages().empty());
    EXPECT_EQ(zero.bottleneckStage(), "Model Compilation");

    const PipelineTimings t(1, 2, 3, 4, 4, 6);
    EXPECT_EQ(t.totalInferenceSeconds, 11);
    EXPECT_EQ(t.totalProcessingSeconds, 20);
    EXPECT_DOUBLE_EQ(t.stagePercentages().at("Post Processing"), 30.0);
    EXPECT_EQ(t.bottleneckStage(), "Post Processing");
    EXPECT_EQ(PipelineTimings(1, 2, 3, 4, 4, 0).bottleneckStage(), "Embedding Extraction"); // earlier wins a tie

    nlohmann::json json = t;
    // Six stage times plus the two totals.
    EXPECT_EQ(json.size(), 8u);
    // The stages still add up to 20, so reading back 99 shows that decoding does not recompute the
    // total.
    json["totalProcessingSeconds"] = 99.0;
    const auto decoded = json.get<PipelineTimings>();
    EXPECT_EQ(decoded.totalProcessingSeconds, 99.0); // stored totals are kept
    json.erase("audioLoadingSeconds");
    EXPECT_THROW(json.get<PipelineTimings>(), nlohmann::json::exception);
}

TEST(ChunkEmbedding, RoundTripsAndRequiresEveryKey) {
    // These fractions are exact in binary, so equality after the round trip needs no tolerance.
    const ChunkEmbedding e{"S2", 4, 1, 8.0, 9.5, {0.25f, -1.0f}, {0.5, 2.0}};
    nlohmann::json json = e;
    EXPECT_EQ(json.get<ChunkEmbedding>(), e);
    for (const char* key :
         {"speakerId", "chunkIndex", "speakerIndex", "startTimeSeconds", "endTimeSeconds", "embedding256", "rho128"}) {
        auto partial = json;
        partial.erase(key);
        EXPECT_THROW(partial.get<ChunkEmbedding>(), nlohmann::json::exception) << key;
    }
}

TEST(DiarizerConfig, Defaults) {
    const auto& config = DiarizerConfig::defaultConfig();
    EXPECT_FLOAT_EQ(config.clusteringThreshold, 0.7f);
    EXPECT_EQ(config.numClusters, -1);
    EXPECT_FLOAT_EQ(config.minActiveFramesCount, 10.0f);
    EXPECT_FLOAT_EQ(config.chunkDuration, 10.0f);
}
