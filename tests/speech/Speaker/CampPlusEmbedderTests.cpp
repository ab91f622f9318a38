/*
 * Runs the speaker embedder from audio to unit vector on small generated models instead of real
 * ones. A fixture writes a preprocessor and a network into a temporary folder, the models are
 * loaded from there, and `embed` passes a tone through both. Variants of the two models cover
 * other element types, an all-zero result and missing or short outputs. Further tests cover
 * loading from a package and the cosine function.
 */
#include "CampPlusFixtures.h"
#include "VadTestSupport.h"

#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/AudioWAV.h"
#include "speech/Speaker/CampPlusEmbedder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>

using namespace kelvane;
using namespace kelvane::testing;
namespace fs = std::filesystem;

namespace {

// Owns the folder with both model bundles. In `CampPlusFixture().embedder().embed(...)` the
// temporary fixture lives until the whole expression ends, so the folder is still owned while the
// models run.
class CampPlusFixture {
public:
    explicit CampPlusFixture(CampPlusNetworkVariant network = CampPlusNetworkVariant::good,
                             CampPlusPreprocessorVariant preprocessor = CampPlusPreprocessorVariant::good) {
        writeCampPlusPreprocessor(folder() / "CamPlusPreprocessor.mlmodelc", preprocessor);
        writeCampPlusNetwork(folder() / "CamPlusPlus.mlmodelc", network);
    }
    fs::path folder() const { return fs::path(dir_.path()); }
    // Loads the models afresh on each call, so two embedders share no model objects.
    CampPlusEmbedder embedder() const { return CampPlusEmbedder(CampPlusModels::load(folder())); }

private:
    tolvek::testing::TempDir dir_;
};

// A second of a tone at `level`.
std::vector<float> tone(float level) {
    // 16000 samples are one second at the 16 kHz the embedder works at.
    std::vector<float> audio(16000);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = level * std::sin(0.05f * static_cast<float>(i));
    return audio;
}

double norm(const std::vector<float>& v) {
    double sum = 0.0;
    // Summed in double so that rounding stays well below the 1e-5 the tests allow.
    for (float x : v) sum += static_cast<double>(x) * x;
    return std::sqrt(sum);
}

} // namespace

TEST(CampPlusEmbedder, EmbeddingsComeBackUnitLengthAndCompareByDotProduct) {
    CampPlusFixture fixture;
    CampPlusEmbedder embedder(CampPlusModels::load(fixture.folder()));
    const auto quiet = embedder.embed(tone(0.05f));
    const auto loud = embedder.embed(tone(0.6f));
    ASSERT_EQ(quiet.size(), 192u);
    EXPECT_NEAR(norm(quiet), 1.0, 1e-5);
    EXPECT_NEAR(norm(loud), 1.0, 1e-5);
    EXPECT_NEAR(CampPlusEmbedder::cosine(quiet, quiet), 1.0f, 1e-5f);
    // Unit length removes plain scale, yet the two tones must still differ. The tanh in the
    // fixture's preprocessor flattens strong bands more than weak ones, so a louder tone changes
    // the direction of the vector.
    EXPECT_LT(CampPlusEmbedder::cosine(quiet, loud), 0.99f);
    // Exact equality: the same audio gives the same floats again after another input has been run
    // in between.
    EXPECT_EQ(embedder.embed(tone(0.05f)), quiet);

    // A file is converted to 16 kHz first: a 48 kHz recording of the same tone agrees.
    tolvek::testing::TempDir dir;
    std::vector<float> high(48000);
    // A third of the step at three times the rate is the same pitch: after 48000 samples the phase
    // is 800 radians, as it is after 16000 samples at 0.05.
    for (std::size_t i = 0; i < high.size(); ++i) high[i] = 0.6f * std::sin(0.05f / 3.0f * static_cast<float>(i));
    const auto bytes = AudioWAV::data(high, 48000, false);
    const fs::path file = dir.file("voice.wav");
    // The temporary stream is closed at the end of this statement, so the whole file is written
    // before `embed` opens it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Resampling does not reproduce the samples exactly, so this asks for near agreement and not
    // equality.
    EXPECT_GT(CampPlusEmbedder::cosine(embedder.embed(file), loud), 0.999f);
}

TEST(CampPlusEmbedder, OtherElementTypesAreConvertedAndZeroStaysZero) {
    const auto reference = CampPlusFixture().embedder().embed(tone(0.3f));
    const auto wide = CampPlusFixture(CampPlusNetworkVariant::doubleEmbedding).embedder().embed(tone(0.3f));
    ASSERT_EQ(wide.size(), 192u);
    for (std::size_t i = 0; i < wide.size(); ++i) EXPECT_NEAR(wide[i], reference[i], 1e-6f) << i;
    // A zero vector has no direction to scale to unit length; it must come back as zeros, not as
    // NaN from a division by zero.
    EXPECT_EQ(CampPlusFixture(CampPlusNetworkVariant::zeroEmbedding).embedder().embed(tone(0.3f)), std::vector<float>(192, 0.0f));
}

TEST(CampPlusEmbedder, OutputsOutsideTheContractAreRefused) {
    struct Case {
        CampPlusNetworkVariant network;
        CampPlusPreprocessorVariant preprocessor;
        std::string expected;
    };
    const Case cases[] = {
        {CampPlusNetworkVariant::shortEmbedding, CampPlusPreprocessorVariant::good,
         "ASR processing failed: CAM++ `embedding` holds 128 values; at least 192 expected"},
        {CampPlusNetworkVariant::withoutEmbedding, CampPlusPreprocessorVariant::good,
         "ASR processing failed: CAM++ produced no `embedding`"},
        {CampPlusNetworkVariant::good, CampPlusPreprocessorVariant::withoutFeatures,
         "ASR processing failed: CAM++ preprocessor produced no `features`"},
    };
    // Each case breaks one output and leaves the rest good, so the message must name the model and
    // the output at fault. The models are loaded outside the checked call: loading succeeds, and
    // the failure belongs to `embed`.
    for (const Case& c : cases) {
        CampPlusFixture fixture(c.network, c.preprocessor);
        CampPlusEmbedder embedder = fixture.embedder();
        EXPECT_EQ(asrFailure([&] { embedder.embed(tone(0.3f)); }), c.expected);
    }
}

TEST(CampPlusModels, APackageOnlyNetworkIsCompiledAndLoaded) {
    tolvek::testing::TempDir dir;
    const fs::path folder(dir.path());
    writeCampPlusPreprocessor(folder / "CamPlusPreprocessor.mlmodelc");
    // Has to run before the package is written, while the folder holds only the preprocessor; the
    // message names the model that is absent.
    EXPECT_EQ(asrFailure([&] { CampPlusModels::load(folder); }), "ASR processing failed: CAM++ model not found: CamPlusPlus");
    writeCampPlusNetworkPackage(folder / "CamPlusPlus.mlpackage");
    // A package alone does not count as an existing model here, although `load` below accepts it
    // and compiles it.
    EXPECT_FALSE(CampPlusModels::modelsExist(folder));

    // Created before the load so that it can hold the line the load writes.
    MessageLog log;
    const CampPlusModels models = CampPlusModels::load(folder);
    EXPECT_TRUE(log.contains("info CampPlusModels: Loaded CAM++ speaker-embedding models"));
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, tolvek::ml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.model->configuration().computeUnits, tolvek::ml::MLComputeUnits::cpuAndGPU);
    CampPlusEmbedder embedder(models);
    // The network from the package must give exactly the floats of the one written as a bundle;
    // both are built from the same weights.
    EXPECT_EQ(embedder.embed(tone(0.3f)), CampPlusFixture().embedder().embed(tone(0.3f)));
}

TEST(CampPlusEmbedder, CosineRunsOverTheShorterLength) {
    struct Case {
        std::vector<float> a, b;
        float expected;
    };
    // The product is not divided by the lengths, since embeddings already have length 1: {1, 2}
    // and {3} give 1 * 3 = 3, with the unmatched 2 ignored. An empty vector gives 0.
    const Case cases[] = {{{1, 0, 0}, {1, 0}, 1.0f}, {{}, {1}, 0.0f}, {{1, 2}, {3}, 3.0f}, {{0.5f, -0.5f}, {1, 1}, 0.0f}};
    for (const Case& c : cases) EXPECT_EQ(CampPlusEmbedder::cosine(c.a, c.b), c.expected);
}
