/*
 * Checks which chunking and sample rates the configuration accepts, and the text it prints for its
 * settings. Validation judges durations after rounding them to whole seconds, so the raw floats
 * alone do not tell whether a configuration passes.
 */
#include "speech/Diarizer/Core/DiarizerConfig.h"
#include "speech/Diarizer/Offline/DiarizerError.h"
#include "tests/support/ConfigRules.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kelvane;
using tolvek::testing::ConfigRule;

TEST(DiarizerConfig, ValidateNamesChunkingThatCannotWalkTheAudio) {
    DiarizerConfig rounded;
    rounded.chunkDuration = 0.6f; // one whole second
    rounded.chunkOverlap = -0.4f; // no overlap
    // The raw overlap is negative, but it rounds to 0 and is accepted; −3 s stays negative and is
    // refused below. Likewise 0.4 s rounds to an empty chunk, and an overlap of 9.6 s rounds to
    // the full 10 s chunk, which would leave no step forward.
    EXPECT_NO_THROW(rounded.validate());
    EXPECT_NO_THROW(rounded.validate(16000));
    EXPECT_EQ(rounded.chunkSeconds(), 1);
    EXPECT_EQ(rounded.overlapSeconds(), 0);
    // A negative overlap leaves a gap between chunks whose audio nobody hears (it passed
    // before), and the models and frame times are 16 kHz ones.
    tolvek::testing::expectRules<DiarizerError>(
        DiarizerConfig::defaultConfig(),
        std::vector<ConfigRule<DiarizerConfig>>{
            {"DiarizerConfig.chunkDuration", [](auto& c) { c.chunkDuration = NAN; }},
            {"DiarizerConfig.chunkDuration", [](auto& c) { c.chunkDuration = 1e30f; }},
            {"DiarizerConfig.chunkOverlap", [](auto& c) { c.chunkOverlap = -INFINITY; }},
            {"chunk duration 0 s, overlap 0 s", [](auto& c) { c.chunkDuration = 0.4f; }},
            {"chunk duration 10 s, overlap 10 s", [](auto& c) { c.chunkOverlap = 9.6f; }},
            {"chunk overlap must not be negative: chunk duration 10 s, overlap -3 s", [](auto& c) { c.chunkOverlap = -3.0f; }},
        });
    // Multiples of the accepted rate, such as 48000, are refused as well, and so are zero and
    // negative rates.
    for (const int64_t rate : {int64_t(8000), int64_t(44100), int64_t(48000), int64_t(0), int64_t(-16000)}) {
        try {
            DiarizerConfig::defaultConfig().validate(rate);
            ADD_FAILURE() << rate << " Hz accepted";
        } catch (const DiarizerError& error) {
            EXPECT_EQ(error.message(), "sample rate " + std::to_string(rate) + " Hz: the online diarizer takes 16000 Hz audio");
        }
    }
}

TEST(DiarizerConfig, DescriptionNamesEverySetting) {
    EXPECT_EQ(DiarizerConfig::defaultConfig().description(),
              "DiarizerConfig(clusteringThreshold=0.7, minSpeechDuration=1.0, minEmbeddingUpdateDuration=2.0, minSilenceGap=0.5, "
              "numClusters=-1, minActiveFramesCount=10.0, debugMode=false, chunkDuration=10.0, chunkOverlap=0.0)");
}
