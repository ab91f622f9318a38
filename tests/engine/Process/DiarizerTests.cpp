/*
 * Checks the diarizer in three stages: the configuration built from its options, the clean-up of
 * raw turns and chunk embeddings by the static finish step, and a whole run over silence. The
 * first two need no models, so they pass an empty model set or call finish directly. The last runs
 * on synthetic models and reads progress back through the captured events.
 */
#include "engine/Process/Diarizer.h"
#include "engine/Process/ProcessProgress.h"
#include "tests/engine/Process/support/ModelStoreTestSupport.h"
#include "tests/speech/Diarizer/Offline/SyntheticModels.h"

#include <gtest/gtest.h>

using namespace tolvek::engine;
using tolvek::engine::storetest::CapturedEvents;

TEST(Diarizer, ConfiguresTheOfflineDiarizerFromTheOptions) {
    CapturedEvents events;
    Diarizer plain{{}, events.makeProgress(), std::nullopt, std::nullopt};
    auto config = plain.configuration();
    auto expected = kelvane::OfflineDiarizerConfig::defaultConfig();
    // This flag is the one departure from the library defaults when neither option is given. It is
    // also asserted on its own below, so the check does not rest on description() mentioning it.
    expected.exposeChunkEmbeddings = true;
    EXPECT_EQ(config.description(), expected.description());
    EXPECT_TRUE(config.exposeChunkEmbeddings);

    Diarizer three{{}, events.makeProgress(), 3, 0.35};
    config = three.configuration();
    // The speaker option is an upper bound: 3 lands in maxSpeakers, while the exact count and the
    // minimum stay unset, so fewer speakers may still be found.
    EXPECT_EQ(config.clustering.maxSpeakers, 3);
    EXPECT_FALSE(config.clustering.numSpeakers);
    EXPECT_FALSE(config.clustering.minSpeakers);
    EXPECT_EQ(config.clustering.threshold, 0.35);

    // 0 is a valid option but not a valid configuration: the diarizer's check refuses it.
    Diarizer never{{}, events.makeProgress(), std::nullopt, 0.0};
    config = never.configuration();
    EXPECT_EQ(config.clustering.threshold, 0.0);
    try {
        config.validate();
        FAIL() << "a zero threshold passed";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Invalid configuration: clustering.threshold must be within (0, 2], got 0.0");
    }
}

TEST(Diarizer, NamesTurnsAndChunksByFirstAppearance) {
    // The turns are deliberately out of time order. S2 starts at 0 and so becomes SPEAKER_1,
    // although S1 comes first in the vector; both S1 turns become SPEAKER_2.
    const std::vector<Turn> turns = {{10, 20, "S1"}, {0, 9, "S2"}, {21, 30, "S1"}};
    std::vector<kelvane::ChunkEmbedding> chunks(3);
    chunks[0].speakerId = "S1";
    chunks[0].startTimeSeconds = 10;
    chunks[0].endTimeSeconds = 20;
    chunks[0].embedding256.assign(256, 0.1f);
    chunks[1].speakerId = "S9"; // no turn: dropped
    chunks[2].speakerId = "S2";
    const auto d = Diarizer::finish(turns, chunks);
    EXPECT_EQ(d.turns, (std::vector<Turn>{{0, 9, "SPEAKER_1"}, {10, 20, "SPEAKER_2"}, {21, 30, "SPEAKER_2"}}));
    // Chunks take their names from the turns and keep their input order, so the S1 chunk stays
    // first as SPEAKER_2.
    ASSERT_EQ(d.chunks.size(), 2u);
    EXPECT_EQ(d.chunks[0].label, "SPEAKER_2");
    EXPECT_EQ(d.chunks[0].vector.size(), 256u);
    EXPECT_EQ(d.chunks[1].label, "SPEAKER_1");
    EXPECT_EQ(d.absorbedLabels, 0);
}

TEST(Diarizer, ReportsProgressAndFindsNoSpeechInSilence) {
    CapturedEvents events;
    Diarizer diarizer{kelvane::testing::syntheticModels(), events.makeProgress(), std::nullopt, std::nullopt};
    // 20 seconds of zero samples at 16 kHz, 320,000 in all.
    const auto d = diarizer.diarize(std::vector<float>(20 * 16000, 0.0f));
    EXPECT_TRUE(d.turns.empty());
    EXPECT_TRUE(d.chunks.empty());
    const auto lines = events.events();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front()["stage"], "diarize");
    // The first event names the stage without a fraction; the last must reach exactly 1.0 even
    // though no speech was found.
    EXPECT_FALSE(lines.front().contains("fraction"));
    EXPECT_EQ(lines.back()["fraction"], 1.0);
}
