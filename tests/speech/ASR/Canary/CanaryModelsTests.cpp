/*
 * Exercises choosing, downloading and loading Canary models by precision, against small generated
 * models instead of real ones. Tests on CanaryFolder write a model folder to a temporary
 * directory, damage it, and compare what load and modelsExist make of it. Tests on CanaryHubTest
 * put the same generated files behind a served repository, so download fetches them and the
 * recorded requests show whether the network was used. In both groups a precision picks the
 * encoder and decoder by file suffix, while the preprocessor, projection and vocabulary are
 * shared.
 */
#include "speech/ASR/Canary/CanaryConfig.h"
#include "speech/ASR/Canary/CanaryModels.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/Download/ModelNames.h"
#include "tests/speech/ASR/Canary/support/CanaryOracleModels.h"

#include "RepositoryHubTest.h"
#include "VadTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace kelvane;
using namespace kelvane::testing;
namespace fs = std::filesystem;
using tolvek::ml::MLComputeUnits;

namespace {

const std::string canaryRepo = "Drevani/canary-1b-v2-coreml";

// The fixture object, and so the temporary directory, is new for each test. The model folder
// inside it does not exist until a test calls writeModelFolder.
class CanaryFolder : public ::testing::Test {
protected:
    fs::path folder() const { return fs::path(dir.path()) / "canary-1b-v2"; }
    tolvek::testing::TempDir dir;
};

class CanaryHubTest : public RepositoryHubTest {
protected:
    void SetUp() override {
        RepositoryHubTest::SetUp();
        // Every precision's files, as the repository holds them.
        serveRepository(canaryRepo, [](const fs::path& folder) {
            for (const CanaryPrecision precision : allCanaryPrecisions) {
                const std::string suffix = CanaryConfig::fileSuffix(precision);
                // The first precision of the loop finds no preprocessor and writes a whole folder.
                // Later ones add just their encoder and decoder, because the other three files
                // carry no suffix and are already there.
                if (!fs::exists(folder / "Preprocessor.mlmodelc")) canary_oracle::writeModelFolder(folder, precision);
                else {
                    canary_oracle::writeEncoder(folder / ("Encoder" + suffix + ".mlmodelc"));
                    canary_oracle::writeDecoder(folder / ("Decoder" + suffix + ".mlmodelc"));
                }
            }
        });
    }
    fs::path canaryFolder() const { return modelsRoot() / "canary-1b-v2"; }
    // Binds the base class's counter to the Canary repository, so tests can count its file fetches
    // without naming it again.
    std::size_t fileRequests() const { return RepositoryHubTest::fileRequests(canaryRepo); }
};

} // namespace

TEST(CanaryPrecisionTest, RawValuesSuffixesAndRequiredFiles) {
    struct Case {
        CanaryPrecision precision;
        const char* raw;
        const char* suffix;
    };
    // fp16 is the precision with an empty suffix: its encoder is plain "Encoder.mlmodelc", where
    // int4 has "EncoderInt4.mlmodelc". The raw value and the suffix also differ in case, so one
    // cannot stand in for the other.
    const Case cases[] = {
        {CanaryPrecision::int4, "int4", "Int4"}, {CanaryPrecision::fp16, "fp16", ""}, {CanaryPrecision::int8, "int8", "Int8"}};
    for (const Case& c : cases) {
        EXPECT_EQ(rawValue(c.precision), c.raw);
        EXPECT_EQ(canaryPrecision(c.raw), c.precision);
        EXPECT_EQ(CanaryConfig::fileSuffix(c.precision), c.suffix);
        const std::string s = c.suffix;
        EXPECT_EQ(ModelNames::Canary::requiredModels(c.precision),
                  (ModelNames::NameSet{"Preprocessor.mlmodelc", "Projection.mlmodelc", "Encoder" + s + ".mlmodelc",
                                       "Decoder" + s + ".mlmodelc", "vocab.json"}));
    }
    // Parsing is exact: other capitals, the file suffix "Int8", an empty string and a trailing
    // space each give no value instead of a near match.
    for (const char* other : {"INT4", "Int8", "", "fp32", "int4 "}) EXPECT_FALSE(canaryPrecision(other).has_value()) << other;
    EXPECT_EQ(CanaryConfig::windowHopSamples, 192000);
}

TEST_F(CanaryFolder, LoadsEachPrecisionWithItsComputeUnits) {
    struct Case {
        CanaryPrecision precision;
        MLComputeUnits stack;
    };
    // Precision moves just the encoder and decoder: int8 keeps both on the CPU, the other two
    // allow the Neural Engine. The preprocessor stays on the CPU and the projection on CPU and
    // Neural Engine in all three cases.
    const Case cases[] = {{CanaryPrecision::int4, MLComputeUnits::cpuAndNeuralEngine},
                          {CanaryPrecision::fp16, MLComputeUnits::cpuAndNeuralEngine},
                          {CanaryPrecision::int8, MLComputeUnits::cpuOnly}};
    for (const Case& c : cases) {
        // Without this the previous precision's encoder and decoder would still lie beside the new
        // ones, and a load that picked the wrong suffix could go unnoticed.
        fs::remove_all(folder());
        canary_oracle::writeModelFolder(folder(), c.precision);
        // The log has to exist before load runs, since the message checked below is written during
        // that call.
        MessageLog log;
        const CanaryModels models = CanaryModels::load(folder(), c.precision);
        EXPECT_EQ(models.preprocessor->configuration().computeUnits, MLComputeUnits::cpuOnly);
        EXPECT_EQ(models.encoder->configuration().computeUnits, c.stack);
        EXPECT_EQ(models.decoder->configuration().computeUnits, c.stack);
        EXPECT_EQ(models.projection->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(models.encoder->bundlePath().filename(), "Encoder" + CanaryConfig::fileSuffix(c.precision) + ".mlmodelc");
        // Id 20 is "▁Hello" in the generated vocabulary, so this shows that vocab.json was read
        // and indexed by id.
        EXPECT_EQ(models.tokenizer->piece(20), "\u2581Hello");
        EXPECT_TRUE(log.contains("info CanaryModels: Loaded Canary (encoder/decoder: " + rawValue(c.precision) + ")"));
        EXPECT_TRUE(CanaryModels::modelsExist(folder(), c.precision));
    }
}

TEST_F(CanaryFolder, APackageIsCompiledAtLoadButDoesNotCountAsPresent) {
    canary_oracle::writeModelFolder(folder());
    // The compiled encoder is swapped for its package form. load can work from the package, but
    // modelsExist looks for the compiled name, so a folder can be loadable and still be reported
    // as absent.
    fs::remove_all(folder() / "EncoderInt4.mlmodelc");
    canary_oracle::writeEncoderPackage(folder() / "EncoderInt4.mlpackage");
    EXPECT_NO_THROW(CanaryModels::load(folder(), CanaryPrecision::int4));
    EXPECT_FALSE(CanaryModels::modelsExist(folder(), CanaryPrecision::int4));
}

TEST_F(CanaryFolder, MissingModelsAndIncompleteBundlesAreNamed) {
    canary_oracle::writeModelFolder(folder());
    fs::remove_all(folder() / "Projection.mlmodelc");
    // A try block is used because both the error case and the exact text are checked. FAIL leaves
    // the test at once if nothing was thrown, and an exception of another type passes the handler
    // and fails the test as well.
    try {
        CanaryModels::load(folder(), CanaryPrecision::int4);
        FAIL() << "loaded without a projection";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
        EXPECT_STREQ(error.what(), "ASR processing failed: Canary model not found: Projection");
    }
    EXPECT_FALSE(CanaryModels::modelsExist(folder(), CanaryPrecision::int4));

    // A bundle interrupted mid-download, or one without its header, is not a model.
    fs::remove_all(folder());
    canary_oracle::writeModelFolder(folder());
    // The folder is first shown to be complete, so the false result after the next write can be
    // put down to the ".partial" file alone.
    EXPECT_TRUE(CanaryModels::modelsExist(folder(), CanaryPrecision::int4));
    std::ofstream(folder() / "DecoderInt4.mlmodelc" / "weights" / "weight.bin.partial") << "half";
    EXPECT_FALSE(CanaryModels::modelsExist(folder(), CanaryPrecision::int4));
    // Taking the partial file away restores the decoder, which leaves the encoder's missing header
    // as the single reason for the next refusal.
    fs::remove(folder() / "DecoderInt4.mlmodelc" / "weights" / "weight.bin.partial");
    fs::remove(folder() / "EncoderInt4.mlmodelc" / "coremldata.bin");
    EXPECT_FALSE(CanaryModels::modelsExist(folder(), CanaryPrecision::int4));
    fs::remove(folder() / "vocab.json");
    EXPECT_FALSE(CanaryModels::modelsExist(folder(), CanaryPrecision::fp16));
}

TEST_F(CanaryHubTest, DownloadsThePrecisionOnceThenFindsItPresent) {
    EXPECT_EQ(CanaryModels::modelsRootDirectory(), modelsRoot());
    MessageLog log;
    const CanaryModels models = CanaryModels::downloadAndLoad(CanaryPrecision::int8);
    EXPECT_TRUE(log.contains("info CanaryModels: Downloading Canary models (int8) from HuggingFace..."));
    EXPECT_TRUE(log.contains("info CanaryModels: Successfully downloaded Canary models"));
    EXPECT_TRUE(fs::exists(canaryFolder() / "EncoderInt8.mlmodelc"));
    // The served repository holds all three precisions, so the absence of the int4 encoder comes
    // from the download's own selection.
    EXPECT_FALSE(fs::exists(canaryFolder() / "EncoderInt4.mlmodelc")) << "only the precision's files are fetched";
    EXPECT_EQ(models.decoder->configuration().computeUnits, MLComputeUnits::cpuOnly);

    // Requests of the first download are dropped, so the zero below covers the second call alone.
    // It counts requests of every kind, which means a complete folder is recognised from disk
    // without even asking for a listing.
    hub.clearRequests();
    EXPECT_EQ(CanaryModels::download(CanaryPrecision::int8), canaryFolder());
    EXPECT_TRUE(log.contains("info CanaryModels: Canary models already present at: " + canaryFolder().string()));
    EXPECT_EQ(hub.requests().size(), 0u);
}

TEST_F(CanaryHubTest, ATruncatedBundleOnDiskIsFetchedAgain) {
    const fs::path folder = CanaryModels::download(CanaryPrecision::int4);
    ASSERT_TRUE(CanaryModels::modelsExist(folder, CanaryPrecision::int4));
    // An interrupted download leaves the bundle without its header.
    fs::remove(folder / "DecoderInt4.mlmodelc" / "coremldata.bin");
    // A fatal check: if the damaged folder still counted as present, download would have no reason
    // to fetch and the later expectations would say nothing.
    ASSERT_FALSE(CanaryModels::modelsExist(folder, CanaryPrecision::int4));
    hub.clearRequests();
    MessageLog log;
    EXPECT_EQ(CanaryModels::download(CanaryPrecision::int4), folder);
    // Any positive count will do, so the test does not fix whether the whole bundle or just the
    // missing header is fetched. The two checks at the end show that the result is complete and
    // loads.
    EXPECT_GT(fileRequests(), 0u);
    EXPECT_TRUE(log.contains("info CanaryModels: Successfully downloaded Canary models"));
    EXPECT_TRUE(CanaryModels::modelsExist(folder, CanaryPrecision::int4));
    EXPECT_NO_THROW(CanaryModels::load(folder, CanaryPrecision::int4));
}

TEST_F(CanaryHubTest, ForceDeletesTheFolderAndDownloadsAgain) {
    // The shared helper drives the scenario. It takes the download as a function of the force flag
    // and the presence check as a function of the folder, which is how one scenario can serve
    // other model families too.
    expectForceFetchesAgain(
        canaryRepo, [](bool force) { return CanaryModels::download(CanaryPrecision::int4, force); },
        [](const fs::path& folder) { return CanaryModels::modelsExist(folder, CanaryPrecision::int4); });
}

TEST_F(CanaryHubTest, ForceOnAFolderThatIsAnotherRepositorysIsRefusedUntouched) {
    expectLinkToAnotherRepositoryRefused("canary-1b-v2", fs::path("fsmn-vad") / "FsmnVad.mlmodelc" / "coremldata.bin",
                                         [](bool force) { return CanaryModels::download(CanaryPrecision::int4, force); });
}
