/*
 * Pins down the preset and default configuration values, the limits that the constructor and
 * validate() enforce, the error texts, the empty streaming state and the way the feature loader
 * cuts mel frames into chunks. Chunk, context, FIFO and cache lengths in a config count output
 * frames, while the loader's lengths count mel frames, eight to one: a chunk of 6 becomes 48. No
 * model is needed; the loader tests work on a generated sine wave.
 */
#include "speech/Diarizer/Sortformer/SortformerError.h"
#include "speech/Diarizer/Sortformer/SortformerFeatureLoader.h"
#include "speech/Diarizer/Sortformer/SortformerStreamingState.h"
#include "speech/Shared/Download/SortformerConfig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace kelvane {
namespace {

using Variant = ModelNames::Sortformer::Variant;
using Precision = ModelNames::Sortformer::ModelPrecision;

// Builds a config without a model variant from the few lengths the tests vary. The argument order
// differs from the constructor's: here the FIFO, cache and update period come before the contexts,
// so check positions when editing a call.
SortformerConfig make(int64_t chunkLen, int64_t fifoLen, int64_t spkcacheLen, int64_t updatePeriod, int64_t silFrames = 3,
                      int64_t left = 1, int64_t right = 7) {
    return SortformerConfig(std::nullopt, Precision::fp16, chunkLen, left, right, fifoLen, spkcacheLen, updatePeriod, 0.2f, silFrames,
                            0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
}

TEST(SortformerConfig, PresetsMatchTheTable) {
    struct Row {
        const char* name;
        const SortformerConfig& config;
        Variant variant;
        int64_t chunkLen, rightContext, fifoLen, updatePeriod;
    };
    const Row rows[] = {
        {"default", SortformerConfig::defaultConfig(), Variant::fastV2_1, 6, 7, 40, 31},
        {"fastV2", SortformerConfig::fastV2(), Variant::fastV2, 6, 7, 40, 31},
        {"fastV2_1", SortformerConfig::fastV2_1(), Variant::fastV2_1, 6, 7, 40, 31},
        {"balancedV2", SortformerConfig::balancedV2(), Variant::balancedV2, 6, 7, 188, 144},
        {"balancedV2_1", SortformerConfig::balancedV2_1(), Variant::balancedV2_1, 6, 7, 188, 144},
        {"highContextV2", SortformerConfig::highContextV2(), Variant::highContextV2, 340, 40, 40, 340},
        {"highContextV2_1", SortformerConfig::highContextV2_1(), Variant::highContextV2_1, 340, 40, 40, 340},
        {"efficientV2_1", SortformerConfig::efficientV2_1(), Variant::efficientV2_1, 25, 7, 40, 31},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const SortformerConfig& c = row.config;
        // The field is optional because a config built from bare lengths, as make() does, has no
        // variant.
        EXPECT_EQ(c.modelVariant, std::optional<Variant>(row.variant));
        EXPECT_EQ(c.chunkLen, row.chunkLen);
        EXPECT_EQ(c.chunkRightContext, row.rightContext);
        EXPECT_EQ(c.fifoLen, row.fifoLen);
        EXPECT_EQ(c.spkcacheUpdatePeriod, row.updatePeriod);
        // From here on the expected values are the same for all presets, so they are not columns
        // of the table.
        EXPECT_EQ(c.chunkLeftContext, 1);
        EXPECT_EQ(c.spkcacheLen, 188);
        EXPECT_EQ(c.spkcacheSilFramesPerSpk, 3);
        EXPECT_EQ(c.precision, Precision::fp16);
        EXPECT_FALSE(c.debugMode);
        EXPECT_EQ(c.silenceThreshold, 0.2f);
        EXPECT_EQ(c.predScoreThreshold, 0.25f);
        EXPECT_EQ(c.scoresBoostLatest, 0.05f);
        EXPECT_EQ(c.strongBoostRate, 0.75f);
        EXPECT_EQ(c.weakBoostRate, 1.5f);
        EXPECT_EQ(c.minPosScoresRate, 0.5f);
        EXPECT_NO_THROW(c.validate());
        // The catalogue hands out the same preset for the variant.
        const SortformerConfig fromCatalogue = row.variant.defaultConfiguration();
        EXPECT_EQ(fromCatalogue.spkcacheUpdatePeriod, row.updatePeriod);
        EXPECT_TRUE(row.variant.isCompatible(c));
    }
}

TEST(SortformerConfig, StoredDefaults) {
    const SortformerConfig c;
    EXPECT_EQ(SortformerConfig::numSpeakers, 4);
    EXPECT_EQ(SortformerConfig::preEncoderDims, 512);
    EXPECT_EQ(SortformerConfig::subsamplingFactor, 8);
    EXPECT_EQ(SortformerConfig::sampleRate, 16000);
    EXPECT_EQ(SortformerConfig::melWindow, 400);
    EXPECT_EQ(SortformerConfig::melStride, 160);
    EXPECT_EQ(SortformerConfig::melFeatures, 128);
    EXPECT_EQ(SortformerConfig::maxIndex, 99999);
    EXPECT_EQ(c.chunkLen, 6);
    EXPECT_EQ(c.chunkLeftContext, 1);
    EXPECT_EQ(c.chunkRightContext, 7);
    EXPECT_EQ(c.fifoLen, 40);
    EXPECT_EQ(c.spkcacheLen, 188);
    EXPECT_EQ(c.spkcacheUpdatePeriod, 31);
    EXPECT_EQ(c.spkcacheSilFramesPerSpk, 3);
    EXPECT_EQ(c.silenceThreshold, 0.2f);
    EXPECT_EQ(c.predScoreThreshold, 0.25f);
    EXPECT_EQ(c.scoresBoostLatest, 0.05f);
    EXPECT_EQ(c.strongBoostRate, 0.75f);
    EXPECT_EQ(c.weakBoostRate, 1.5f);
    EXPECT_EQ(c.minPosScoresRate, 0.5f);
    EXPECT_EQ(c.frameDurationSeconds(), 0.08f);
    // The model input is (1 left + 6 chunk + 7 right) × 8 = 112 mel frames, of which the core is 6
    // × 8 = 48.
    EXPECT_EQ(c.chunkMelFrames(), 112);
    EXPECT_EQ(c.coreFrames(), 48);
}

TEST(SortformerConfig, InitialiserClampsInOrder) {
    struct Case {
        const char* what;
        SortformerConfig config;
        int64_t chunkLen, spkcacheLen, updatePeriod;
    };
    // The cache needs at least (1 + 3 silence frames) × 4 speakers = 16, so 10 becomes 16. The
    // update period is held between the chunk length and FIFO plus chunk: with 40 and 6, 500
    // becomes 46 and 2 becomes 6. The last case shows the order: the chunk must be raised to 1
    // first, since with a chunk of 0 the period would stay 0.
    const Case cases[] = {
        {"chunkLen 0", make(0, 40, 188, 31), 1, 188, 31},
        {"chunkLen negative", make(-5, 40, 188, 31), 1, 188, 31},
        {"spkcacheLen 10 with 3 silence frames", make(6, 40, 10, 31), 6, 16, 31},
        {"update period above FIFO plus chunk", make(6, 40, 188, 500), 6, 188, 46},
        {"update period below the chunk", make(6, 40, 188, 2), 6, 188, 6},
        {"update period against the clamped chunk", make(0, 0, 188, 0), 1, 188, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.config.chunkLen, c.chunkLen);
        EXPECT_EQ(c.config.spkcacheLen, c.spkcacheLen);
        EXPECT_EQ(c.config.spkcacheUpdatePeriod, c.updatePeriod);
        EXPECT_EQ(c.config.chunkRightContext, 7);
    }
}

TEST(SortformerConfig, CompatibilityComparesChunkFifoAndCache) {
    // The variant does not count: these two differ in it but share chunk 6, FIFO 40 and cache 188.
    EXPECT_TRUE(SortformerConfig::fastV2().isCompatible(SortformerConfig::fastV2_1()));
    // FIFO and cache agree here, but the chunk is 6 against 25.
    EXPECT_FALSE(SortformerConfig::defaultConfig().isCompatible(SortformerConfig::efficientV2_1()));
    // (1 + 25 + 7) × 8 = 264.
    EXPECT_EQ(SortformerConfig::efficientV2_1().chunkMelFrames(), 264);
    // Chunk and cache agree here, but the FIFO is 40 against 188.
    EXPECT_FALSE(SortformerConfig::fastV2().isCompatible(SortformerConfig::balancedV2()));
}

// Flat indices of the cache selection must stay below the "no frame" placeholder.
TEST(SortformerConfig, RefusesConfigurationsReachingThePlaceholder) {
    // (spkcacheLen + fifo + chunk frames + silence) × 4 = 99996: still below.
    EXPECT_NO_THROW(make(6, 40, 24942, 31));
    try {
        // One more cache frame gives (24943 + 40 + 14 + 3) × 4 = 100000, past 99999. The 14 chunk
        // frames are 1 left, 6 core and 7 right.
        make(6, 40, 24943, 31);
        ADD_FAILURE() << "a cache reaching the placeholder was accepted";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.kind(), SortformerError::Kind::configurationError);
        // rfind() from position 0 can match only at the start, so this checks the prefix.
        EXPECT_EQ(std::string(error.what()).rfind("Configuration error: ", 0), 0u) << error.what();
        EXPECT_NE(std::string(error.what()).find("99999"), std::string::npos) << error.what();
    }
    // Fields can be changed after the constructor has done its checks, so validate() must catch
    // the bad length by itself: (188 + 30000 + 14 + 3) × 4 = 120820.
    SortformerConfig edited;
    edited.fifoLen = 30000;
    EXPECT_THROW(edited.validate(), SortformerError);
}

TEST(SortformerError, Descriptions) {
    // The first seven kinds put a prefix before the caller's detail; the last two take no detail
    // and have a fixed text.
    const std::pair<SortformerError, const char*> rows[] = {
        {SortformerError::modelLoadFailed("m"), "Failed to load Sortformer model: m"},
        {SortformerError::preprocessorFailed("m"), "Preprocessor failed: m"},
        {SortformerError::inferenceFailed("m"), "Inference failed: m"},
        {SortformerError::invalidState("m"), "Invalid state: m"},
        {SortformerError::configurationError("m"), "Configuration error: m"},
        {SortformerError::insufficientChunkLength("m"), "Insufficient chunk length: m"},
        {SortformerError::insufficientPredsLength("m"), "Insufficient preds length: m"},
        {SortformerError::notInitialized(), "Sortformer diarizer not initialized. Call initialize() first."},
        {SortformerError::invalidAudioData(), "Invalid audio data provided."},
    };
    for (const auto& [error, text] : rows) EXPECT_STREQ(error.what(), text);
}

TEST(SortformerStreamingState, FreshAndCleanedUp) {
    SortformerStreamingState state(SortformerConfig::defaultConfig());
    EXPECT_TRUE(state.spkcache.empty());
    // Both buffers start empty but with room reserved: the cache for one update period beyond its
    // length, 219 × 512 floats, and the FIFO for one chunk beyond its own, 46 × 512.
    EXPECT_GE(state.spkcache.capacity(), size_t((188 + 31) * 512));
    EXPECT_GE(state.fifo.capacity(), size_t((40 + 6) * 512));
    EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(512, 0.0f));
    EXPECT_FALSE(state.spkcachePreds || state.fifoPreds);
    EXPECT_EQ(state.spkcacheLength + state.fifoLength + state.silenceFrameCount, 0);
    state.fifo.assign(512, 1.0f);
    state.fifoLength = 1;
    state.fifoPreds = std::vector<float>(4, 0.5f);
    state.silenceFrameCount = 3;
    state.cleanup();
    // cleanup() leaves the silence embedding empty, not filled with 512 zeros as in a fresh state,
    // so the two can be told apart.
    EXPECT_TRUE(state.fifo.empty() && state.meanSilenceEmbedding.empty());
    EXPECT_FALSE(state.fifoPreds);
    EXPECT_EQ(state.fifoLength + state.silenceFrameCount, 0);

    // Frame counts are the number of values divided by the speaker count, the last argument: 8 / 4
    // = 2 confirmed and 28 / 4 = 7 tentative.
    const StreamingUpdateResult result(std::vector<float>(8, 0.0f), std::vector<float>(28, 0.0f), 4);
    EXPECT_EQ(result.confirmedFrameCount(), 2);
    EXPECT_EQ(result.tentativeFrameCount(), 7);
}

// A sine of fixed amplitude; the frame and chunk counts expected below follow from its length
// alone.
std::vector<float> tone(size_t count) {
    std::vector<float> audio(count);
    for (size_t i = 0; i < count; ++i) audio[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    return audio;
}

TEST(SortformerFeatureLoader, NeedsAChunkWithItsRightContext) {
    const SortformerConfig& config = SortformerConfig::defaultConfig();
    // The first chunk has no left context and needs 48 + 56 = 104 mel frames. 16367 samples give
    // 103, and one sample more gives the 104th.
    SortformerFeatureLoader shortLoader(config, tone(16367));
    EXPECT_EQ(shortLoader.featLength, 103);
    EXPECT_EQ(shortLoader.numChunks, 0);
    EXPECT_FALSE(shortLoader.next());
    // A next() that finds too few frames must not move the read position.
    EXPECT_EQ(shortLoader.startFeat, 0);

    SortformerFeatureLoader justEnough(config, tone(16368));
    EXPECT_EQ(justEnough.featLength, 104);
    auto first = justEnough.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->chunkLength, 104);
    // After one step of 48 the next chunk would need mel frames up to 48 + 48 + 56 = 152, so the
    // loader ends here.
    EXPECT_FALSE(justEnough.next());
}

TEST(SortformerFeatureLoader, LaterChunksCarryLeftContext) {
    SortformerFeatureLoader loader(SortformerConfig::defaultConfig(), tone(160000));
    EXPECT_EQ(loader.featLength, 1001);
    EXPECT_EQ(loader.lc, 8);
    EXPECT_EQ(loader.rc, 56);
    EXPECT_EQ(loader.chunkLen, 48);
    // 945 / 48 is cut to 19: a twentieth chunk would need mel frames up to 20 × 48 + 56 = 1016,
    // past the 1001 there are.
    EXPECT_EQ(loader.numChunks, (1001 - 56) / 48);
    std::vector<int64_t> lengths, lefts;
    while (auto chunk = loader.next()) {
        EXPECT_EQ(chunk->rightOffset, 56);
        EXPECT_EQ(chunk->chunkFeatures.size(), size_t(chunk->chunkLength * 128));
        // next() has already moved startFeat on by one core of 48, so the chunk's first row lies
        // 48 earlier, less its left context. For the second chunk that is 96 − 48 − 8 = 40.
        const int64_t first = loader.startFeat - 48 - chunk->leftOffset;
        // One bin of the first row stands for the row; the flat index is row × 128 + bin.
        EXPECT_EQ(chunk->chunkFeatures[5], loader.featSeq[size_t(first * 128 + 5)]);
        lengths.push_back(chunk->chunkLength);
        lefts.push_back(chunk->leftOffset);
    }
    ASSERT_EQ(lengths.size(), 19u);
    // Nothing precedes the first chunk, so it holds 48 + 56 = 104 mel frames. The later ones add 8
    // of left context and reach 112.
    EXPECT_EQ(lengths[0], 104);
    EXPECT_EQ(lefts[0], 0);
    for (size_t i = 1; i < lengths.size(); ++i) {
        EXPECT_EQ(lengths[i], 112);
        EXPECT_EQ(lefts[i], 8);
    }
}

} // namespace
} // namespace kelvane
