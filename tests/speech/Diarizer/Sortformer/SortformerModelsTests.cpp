/*
 * Checks how a streaming model package is loaded and run, how its metadata is read, which compute
 * units are picked and which download requests are refused. The fixture writes a small package
 * into a temporary folder and loads it, so the model tests compare real outputs with values
 * computed from the inputs or with a reference run. The remaining tests need no package: they pass
 * in metadata maps, memory sizes, environment values and folder paths directly.
 */
#include "speech/Diarizer/Sortformer/Offline/OfflineSortformerModels.h"
#include "speech/Diarizer/Sortformer/SortformerDiarizer.h"
#include "speech/Diarizer/Sortformer/SortformerError.h"
#include "speech/Diarizer/Sortformer/SortformerModels.h"
#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"
#include "tests/speech/Diarizer/Sortformer/support/SortformerFixture.h"
#include "tests/speech/Shared/StreamCapture.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

namespace kelvane {
namespace {

using tolvek::ml::MLComputeUnits;
namespace fs = std::filesystem;

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// A fixed seed makes a failure repeatable. Values stay within -3 to 3, where the sigmoid runs from
// about 0.05 to 0.95, so it does not flatten and a wrongly placed input still shows in the
// predictions.
std::vector<float> randomValues(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-3.0f, 3.0f);
    std::vector<float> out(count);
    for (float& v : out) v = value(random);
    return out;
}

// Each test gets its own capture and temporary folder. The capture starts before the body and is
// read after it, when the body's local models are already destroyed, so output from their
// destructors counts too.
class SortformerModelsTest : public ::testing::Test {
protected:
    // Nothing may reach standard output, the engine's event channel.
    void SetUp() override { stdoutCapture = std::make_unique<testing::StreamCapture>(1); }
    void TearDown() override { EXPECT_EQ(stdoutCapture->finish(), ""); }

    std::unique_ptr<testing::StreamCapture> stdoutCapture;
    tolvek::testing::TempDir dir;
    // Writes the package under the given name, then loads it with the default configuration. Only
    // the options differ between calls, and a test that loads several packages gives each its own
    // name because they share one folder.
    SortformerModels load(const testing::SortformerStreamOptions& options = {}, const std::string& name = "stream") {
        return SortformerModels::load(SortformerConfig::defaultConfig(),
                                      testing::writeSortformerStreamPackage(dir.path(), name, options), MLComputeUnits::cpuOnly);
    }
};

// One step over 3 cache frames, 2 FIFO frames and a first chunk of 104 mel frames.
TEST_F(SortformerModelsTest, StepPacksTheValidFramesOfEachInput) {
    const SortformerModels models = load();
    EXPECT_EQ(models.mainModel()->configuration().computeUnits, MLComputeUnits::cpuOnly);
    // The fixed input sizes agree with the metadata checked below: (1 + 6 + 7) chunk frames of 8
    // mel frames each give 112, while 188 and 40 are the cache and FIFO lengths.
    EXPECT_EQ(models.chunkArray().shape(), (std::vector<int64_t>{1, 112, 128}));
    EXPECT_EQ(models.spkcacheArray().shape(), (std::vector<int64_t>{1, 188, 512}));
    EXPECT_EQ(models.fifoArray().shape(), (std::vector<int64_t>{1, 40, 512}));
    ASSERT_TRUE(models.embeddedConfig());
    EXPECT_EQ(*models.embeddedConfig(), (SortformerModels::EmbeddedConfig{6, 1, 7, 40, 188}));

    const auto chunk = randomValues(104 * 128, 1), cache = randomValues(3 * 512, 2), fifo = randomValues(2 * 512, 3);
    // A longer earlier call leaves values behind that must not leak into this one.
    models.runMainModel(randomValues(112 * 128, 4), 112, randomValues(188 * 512, 5), 188, randomValues(40 * 512, 6), 40,
                        SortformerConfig::defaultConfig());
    const auto out = models.runMainModel(chunk, 104, cache, 3, fifo, 2, SortformerConfig::defaultConfig());
    // Eight mel frames make one output frame, so 104 give 13. The embeddings keep the full 14
    // frames of the fixed input, but the predictions hold only valid frames: 3 cache, 2 FIFO and
    // 13 chunk.
    EXPECT_EQ(out.chunkLength, 13);
    ASSERT_EQ(out.chunkEmbeddings.size(), size_t(14 * 512));
    ASSERT_EQ(out.predictions.size(), size_t((3 + 2 + 13) * 4));
    // Predictions lie in the order cache, FIFO, chunk with no padding between them. Row 2 is
    // therefore the last cache frame and row 4 the second FIFO frame; padding left in place would
    // shift the latter.
    for (int s = 0; s < 4; ++s) {
        EXPECT_NEAR(out.predictions[size_t(2 * 4 + s)], sigmoid(cache[size_t(2 * 512 + s)]), 1e-6);
        EXPECT_NEAR(out.predictions[size_t(4 * 4 + s)], sigmoid(fifo[size_t(1 * 512 + s)]), 1e-6);
    }
    // The first and last valid chunk frames. Frame 12 is built from mel frames 96 to 103, and its
    // predictions are in row 5 + 12 = 17, the last one.
    for (int f : {0, 12}) {
        const auto want =
            testing::expectedEmbedding(std::vector<float>(chunk.begin() + f * 8 * 128, chunk.begin() + (f + 1) * 8 * 128));
        for (int d : {0, 3, 200, 511}) EXPECT_NEAR(out.chunkEmbeddings[size_t(f * 512 + d)], want[size_t(d)], 1e-5);
        for (int s = 0; s < 4; ++s) EXPECT_NEAR(out.predictions[size_t((5 + f) * 4 + s)], sigmoid(want[size_t(s)]), 1e-5);
    }
    // Frame 13 lies past the valid mel frames: the zeros written after them.
    EXPECT_EQ(out.chunkEmbeddings[13 * 512], 0.0f);
}

TEST_F(SortformerModelsTest, OutputNameFallbacksAndMetadata) {
    const auto chunk = randomValues(112 * 128, 7);
    // Runs with an empty cache and FIFO, so the 112 mel frames alone produce the 14 output frames
    // that each variant must reproduce.
    const auto reference = load().runMainModel(chunk, 112, {}, 0, {}, 0, SortformerConfig::defaultConfig());
    struct Case {
        const char* name;
        testing::SortformerStreamOptions options;
        float tolerance;
        std::optional<SortformerModels::EmbeddedConfig> embedded;
    };
    testing::SortformerStreamOptions plain, half, emptyLengths, chunk7, bare;
    plain.plainNames = true;
    half.halfEmbeddingsOnly = true;
    emptyLengths.emptyLengthsOut = true;
    chunk7.chunkLenText = "7";
    bare.omitMetadata = true;
    const SortformerModels::EmbeddedConfig shipped{6, 1, 7, 40, 188};
    // Only the half-precision case is allowed a difference in embeddings. The last two rows show
    // that metadata is reported without deciding whether the model runs: a chunk length of 7 or no
    // metadata at all still gives the reference output.
    const Case cases[] = {
        {"plain", plain, 0.0f, shipped},
        {"half", half, 2e-3f, shipped},
        {"emptyLengths", emptyLengths, 0.0f, shipped},
        {"chunk7", chunk7, 0.0f, SortformerModels::EmbeddedConfig{7, 1, 7, 40, 188}},
        {"bare", bare, 0.0f, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SortformerModels models = load(c.options, c.name);
        EXPECT_EQ(models.embeddedConfig(), c.embedded);
        const auto out = models.runMainModel(chunk, 112, {}, 0, {}, 0, SortformerConfig::defaultConfig());
        EXPECT_EQ(out.chunkLength, 14);
        EXPECT_EQ(out.predictions, reference.predictions);
        // Must stop the test on a mismatch, since the loop below indexes both vectors by the same
        // position.
        ASSERT_EQ(out.chunkEmbeddings.size(), reference.chunkEmbeddings.size());
        // Samples every 97th value. As 97 shares no factor with 512, the samples fall on different
        // embedding dimensions from frame to frame. The tolerance is relative above magnitude 1
        // and absolute below it.
        for (size_t i = 0; i < out.chunkEmbeddings.size(); i += 97)
            EXPECT_NEAR(out.chunkEmbeddings[i], reference.chunkEmbeddings[i],
                        c.tolerance * std::max(1.0f, std::fabs(reference.chunkEmbeddings[i])));
    }
}

TEST(SortformerModelsMetadata, StrictDecimalKeys) {
    // Signs are part of the accepted syntax: "+6" reads as 6, and a negative context is returned
    // as it stands, without a range check.
    const std::map<std::string, std::string> good{
        {"chunk_len", "+6"}, {"chunk_left_context", "-1"}, {"chunk_right_context", "7"}, {"fifo_len", "40"}, {"spkcache_len", "188"}};
    EXPECT_EQ(SortformerModels::parseEmbeddedConfig(good), (SortformerModels::EmbeddedConfig{6, -1, 7, 40, 188}));
    // Changes one key of a valid map, or removes it when the value is null, so a rejection can
    // only come from that key.
    auto with = [&](const std::string& key, const std::optional<std::string>& value) {
        auto m = good;
        if (value) m[key] = *value;
        else m.erase(key);
        return SortformerModels::parseEmbeddedConfig(m);
    };
    EXPECT_EQ(with("fifo_len", "-9223372036854775808")->fifoLen, INT64_MIN);
    EXPECT_EQ(with("fifo_len", "9223372036854775807")->fifoLen, INT64_MAX);
    // Covers missing digits, one step beyond either 64-bit limit, surrounding spaces and other
    // number forms. Each must reject the whole configuration, not wrap or parse a prefix.
    for (const char* bad : {"", "+", "-", "9223372036854775808", "-9223372036854775809", " 6", "6 ", "6.0", "0x6", "++6"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(with("chunk_len", std::string(bad)));
    }
    EXPECT_FALSE(with("spkcache_len", std::nullopt));
    EXPECT_FALSE(SortformerModels::parseEmbeddedConfig(std::nullopt));
}

TEST(SortformerModelsUnits, RecommendedAndDefault) {
    using V = ModelNames::Sortformer::Variant;
    using P = ModelNames::Sortformer::ModelPrecision;
    const uint64_t gib = 1ull << 30;
    struct Case {
        std::optional<V> variant;
        P precision;
        uint64_t memory;
        MLComputeUnits units;
    };
    // The CPU-only rows combine a high-context variant, fp16 and less than 8 GiB. The others each
    // lift one of these conditions; exactly 8 GiB is already enough, one byte less is not.
    const Case cases[] = {
        {V::highContextV2, P::fp16, 4 * gib, MLComputeUnits::cpuOnly},
        {V::highContextV2_1, P::fp16, 8 * gib - 1, MLComputeUnits::cpuOnly},
        {V::highContextV2_1, P::fp16, 8 * gib, MLComputeUnits::all},
        {V::highContextV2, P::palettized, 2 * gib, MLComputeUnits::all},
        {V::fastV2_1, P::fp16, 2 * gib, MLComputeUnits::all},
        {std::nullopt, P::fp16, 2 * gib, MLComputeUnits::all},
    };
    for (const Case& c : cases) {
        // The remaining fields stay those of the high-context preset, so the row without a variant
        // shows that the variant decides, not the lengths.
        SortformerConfig config = SortformerConfig::highContextV2();
        config.modelVariant = c.variant;
        config.precision = c.precision;
        EXPECT_EQ(SortformerModels::recommendedComputeUnits(config, c.memory), c.units);
    }
    EXPECT_GT(SortformerModels::physicalMemory(), 0u);
    {
        testing::EnvironmentScope ci("CI", "true");
        EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(SortformerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
    }
    testing::EnvironmentScope noCi("CI", nullptr);
    EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, MLComputeUnits::all);
}

// The hub's recovery deletes <root>/sortformer: a root that is no real folder is refused
// before anything on disk changes.
TEST(SortformerModelsDownload, RefusesUnsafeRootsAndHandMadeConfigurations) {
    for (const char* root : {"/", ""}) {
        SCOPED_TRACE(root);
        try {
            SortformerModels::loadFromHuggingFace(SortformerConfig::defaultConfig(), fs::path(root));
            // Reached only if no exception came. The failure is not fatal, so the next root is
            // still tried.
            ADD_FAILURE() << "loaded";
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.kind(), SortformerError::Kind::modelLoadFailed);
        }
    }
    // Without a variant there is no model to choose, so this is refused even though the root is a
    // real folder, which must stay empty.
    SortformerConfig handMade;
    handMade.modelVariant.reset();
    tolvek::testing::TempDir dir;
    try {
        SortformerModels::loadFromHuggingFace(handMade, fs::path(dir.path()));
        ADD_FAILURE() << "loaded";
    } catch (const SortformerError& error) {
        EXPECT_STREQ(error.what(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // The offline model downloads into the same repository folder, under the same check.
    for (const char* root : {"/", ""}) {
        SCOPED_TRACE(root);
        EXPECT_THROW(OfflineSortformerModels::loadFromHuggingFace(OfflineSortformerConfig::offlineV2_1(), fs::path(root),
                                                                  MLComputeUnits::cpuOnly),
                     SortformerError);
    }
}

// A configuration edited after construction is checked again by the diarizer.
TEST(SortformerDiarizerConfiguration, RefusesIndicesReachingThePlaceholder) {
    SortformerConfig edited;
    // Assigning the field directly bypasses the checks made when a configuration is constructed.
    edited.spkcacheLen = 30000;
    EXPECT_THROW(SortformerDiarizer diarizer(edited), SortformerError);
}

} // namespace
} // namespace kelvane
