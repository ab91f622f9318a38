/*
 * Checks how SenseVoice model folders are found, loaded, downloaded and repaired. One fixture
 * writes a folder directly to test loading by precision, vocabulary parsing and missing encoders;
 * the other serves the same generated files from a test hub to test what is fetched and when. The
 * hub tests clear the recorded requests between steps, so that each count covers the second step
 * alone.
 */
#include "speech/ASR/SenseVoice/SenseVoiceManager.h"
#include "speech/ASR/SenseVoice/SenseVoiceModels.h"
#include "speech/ASR/Parakeet/ASRError.h"

#include "RepositoryHubTest.h"
#include "SenseVoiceFixtures.h"
#include "VadTestSupport.h"
#include "tests/speech/ASR/Shared/support/RecognizerChecks.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace kelvane;
using namespace kelvane::testing;
namespace fs = std::filesystem;
using tolvek::ml::MLComputeUnits;

namespace {

const std::string senseVoiceRepo = "Drevani/sensevoice-small-coreml";

class SenseVoiceFolder : public ::testing::Test {
protected:
    // Only the path is formed here; the folder does not exist until a test writes the models into
    // it.
    fs::path folder() const { return fs::path(dir.path()) / "sensevoice-small"; }
    tolvek::testing::TempDir dir;
};

class SenseVoiceHubTest : public RepositoryHubTest {
protected:
    // The base SetUp has to run before a repository is served on its hub. All three encoders are
    // offered, so a download that ignores the precision would leave extra bundles behind and be
    // noticed.
    void SetUp() override {
        RepositoryHubTest::SetUp();
        serveRepository(senseVoiceRepo, [](const fs::path& folder) {
            sensevoice_fixture::writeModelFolder(folder, SenseVoiceEncoderPrecision::fp16);
            sensevoice_fixture::writeEncoder(folder / "SenseVoiceSmall_int8.mlmodelc");
            sensevoice_fixture::writeEncoder(folder / "SenseVoiceSmall_fp32.mlmodelc");
        });
    }
    fs::path senseVoiceFolder() const { return modelsRoot() / "sensevoice-small"; }
    // The qualified call is needed because this overload hides the base one; unqualified, the name
    // would resolve to this function, which takes no argument.
    std::size_t fileRequests() const { return RepositoryHubTest::fileRequests(senseVoiceRepo); }
};

// Copies the entries into an ordered map, so that a whole vocabulary can be compared with a
// literal.
std::map<int, std::string> sorted(const TokenVocabulary& vocabulary) { return {vocabulary.begin(), vocabulary.end()}; }

} // namespace

TEST_F(SenseVoiceFolder, LoadsEachPrecisionWithItsComputeUnits) {
    struct Case {
        SenseVoiceEncoderPrecision precision;
        const char* encoder;
        MLComputeUnits units;
    };
    const Case cases[] = {{SenseVoiceEncoderPrecision::fp16, "SenseVoiceSmall.mlmodelc", MLComputeUnits::cpuAndNeuralEngine},
                          {SenseVoiceEncoderPrecision::int8, "SenseVoiceSmall_int8.mlmodelc", MLComputeUnits::cpuAndNeuralEngine},
                          {SenseVoiceEncoderPrecision::fp32, "SenseVoiceSmall_fp32.mlmodelc", MLComputeUnits::all}};
    for (const Case& c : cases) {
        // Clearing the folder leaves one encoder per round. Otherwise the bundle of an earlier
        // round could satisfy a load that asks for the wrong file.
        fs::remove_all(folder());
        sensevoice_fixture::writeModelFolder(folder(), c.precision);
        EXPECT_EQ(SenseVoiceModels::requiredFiles(c.precision),
                  (std::set<std::string>{"SenseVoicePreprocessor.mlmodelc", c.encoder, "vocab.json"}));
        // A fresh log per round keeps a message from an earlier precision from satisfying the
        // check. The 47 it expects are the numbered vocabulary entries, without "version".
        MessageLog log;
        const SenseVoiceModels models = SenseVoiceModels::load(folder(), c.precision);
        EXPECT_EQ(models.preprocessor->configuration().computeUnits, MLComputeUnits::cpuOnly);
        EXPECT_EQ(models.encoder->configuration().computeUnits, c.units);
        EXPECT_EQ(models.encoder->bundlePath().filename(), c.encoder);
        EXPECT_TRUE(log.contains("info SenseVoiceModels: Loaded SenseVoice (encoder: " + rawValue(c.precision) + ", vocab: 47)"));
        EXPECT_TRUE(SenseVoiceModels::modelsExist(folder(), c.precision));
    }
}

TEST_F(SenseVoiceFolder, TheObjectVocabularySkipsKeysThatAreNoIds) {
    sensevoice_fixture::writeModelFolder(folder());
    const SenseVoiceModels models = SenseVoiceModels::load(folder(), SenseVoiceEncoderPrecision::fp16);
    EXPECT_EQ(models.vocabulary->at(1), "<|zh|>");
    EXPECT_EQ(models.vocabulary->at(12), "你");
    EXPECT_EQ(models.vocabulary->size(), 47u) << "the key \"version\" is skipped";
    // A key that is no number costs just its own entry, and ids may have gaps: 0 and 2 stay, "x"
    // goes.
    std::ofstream(folder() / "vocab.json", std::ios::trunc) << R"({"0": "a", "x": "b", "2": "c"})";
    const SenseVoiceModels small = SenseVoiceModels::load(folder(), SenseVoiceEncoderPrecision::fp16);
    EXPECT_EQ(sorted(*small.vocabulary), (std::map<int, std::string>{{0, "a"}, {2, "c"}}));
    // This is valid JSON with a valid id, but the value is a list instead of a string. Unlike a
    // bad key, that fails the whole load.
    std::ofstream(folder() / "vocab.json", std::ios::trunc) << "{\"0\": [\"a\"]}";
    EXPECT_EQ(processingMessage([&] { SenseVoiceModels::load(folder(), SenseVoiceEncoderPrecision::fp16); }),
              "ASR processing failed: Failed to parse vocab.json (expected array or dict)");
}

TEST_F(SenseVoiceFolder, MissingEncoderIsNamedAndAPackageIsCompiled) {
    sensevoice_fixture::writeModelFolder(folder());
    fs::remove_all(folder() / "SenseVoiceSmall.mlmodelc");
    EXPECT_EQ(processingMessage([&] { SenseVoiceModels::load(folder(), SenseVoiceEncoderPrecision::fp16); }),
              "ASR processing failed: SenseVoice model not found: SenseVoiceSmall");
    // The package alone is enough for load, but not for modelsExist, which still answers false
    // after the load. Code that asks modelsExist first will therefore treat such a folder as
    // incomplete.
    sensevoice_fixture::writeEncoderPackage(folder() / "SenseVoiceSmall.mlpackage");
    EXPECT_NO_THROW(SenseVoiceModels::load(folder(), SenseVoiceEncoderPrecision::fp16));
    EXPECT_FALSE(SenseVoiceModels::modelsExist(folder(), SenseVoiceEncoderPrecision::fp16));
}

TEST_F(SenseVoiceHubTest, DownloadsThePrecisionOnceThenFindsItPresent) {
    EXPECT_EQ(SenseVoiceModels::modelsRootDirectory(), modelsRoot());
    MessageLog log;
    const fs::path folder = SenseVoiceModels::download(SenseVoiceEncoderPrecision::int8);
    EXPECT_EQ(folder, senseVoiceFolder());
    EXPECT_TRUE(log.contains("info SenseVoiceModels: Downloading SenseVoice models from HuggingFace..."));
    EXPECT_TRUE(log.contains("info SenseVoiceModels: Successfully downloaded SenseVoice models"));
    EXPECT_TRUE(fs::exists(folder / "SenseVoiceSmall_int8.mlmodelc"));
    EXPECT_FALSE(fs::exists(folder / "SenseVoiceSmall_fp32.mlmodelc")) << "only the precision's encoder is fetched";
    EXPECT_TRUE(SenseVoiceModels::modelsExist(folder, SenseVoiceEncoderPrecision::int8));

    // From here on, one request of any kind would show that the second download did not stop at
    // the complete folder.
    hub.clearRequests();
    EXPECT_EQ(SenseVoiceModels::download(SenseVoiceEncoderPrecision::int8), folder);
    EXPECT_TRUE(log.contains("info SenseVoiceModels: SenseVoice models already present at: " + folder.string()));
    EXPECT_EQ(hub.requests().size(), 0u);
    // The bundle's own files are all still in place; the leftover ".partial" file by itself makes
    // the folder count as incomplete, as after an interrupted download.
    std::ofstream(folder / "SenseVoicePreprocessor.mlmodelc" / "weights" / "weight.bin.partial") << "half";
    EXPECT_FALSE(SenseVoiceModels::modelsExist(folder, SenseVoiceEncoderPrecision::int8));
}

TEST_F(SenseVoiceHubTest, LoadSendsTheDefaultQueriesAndRecoversFromATruncatedBundle) {
    // No queries are passed, so language 0 and text norm 15 are the defaults, and the fixture's
    // encoder echoes them at the start of the transcript.
    const auto recognizer = SenseVoiceManager::load(SenseVoiceEncoderPrecision::fp16);
    EXPECT_EQ(recognizer->language(), 0);
    EXPECT_EQ(recognizer->textNorm(), 15);
    EXPECT_EQ(recognizer->transcribe(sensevoice_fixture::audioOfFrames({10})), "lang0 norm15 hello");

    // Halving the program keeps every file in place, so modelsExist still answers true and the
    // damage shows only on loading. The ASSERT pins that down: if the folder counted as
    // incomplete, the next call would be an ordinary download and would not exercise the recovery.
    const fs::path program = senseVoiceFolder() / "SenseVoiceSmall.mlmodelc" / "model.mil";
    const auto size = fs::file_size(program);
    fs::resize_file(program, size / 2);
    ASSERT_TRUE(SenseVoiceModels::modelsExist(senseVoiceFolder(), SenseVoiceEncoderPrecision::fp16));
    hub.clearRequests();
    const SenseVoiceModels models = SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision::fp16);
    EXPECT_TRUE(models.encoder);
    // Requests were cleared after the first download, so any counted now come from the recovery;
    // the restored size shows that the program itself was fetched anew.
    EXPECT_GT(fileRequests(), 0u);
    EXPECT_EQ(fs::file_size(program), size);
}

TEST_F(SenseVoiceHubTest, ForceDeletesTheFolderAndDownloadsAgain) {
    // The shared check chooses force itself and asks modelsExist whether the folder is complete,
    // so both lambdas must name the same precision.
    expectForceFetchesAgain(
        senseVoiceRepo, [](bool force) { return SenseVoiceModels::download(SenseVoiceEncoderPrecision::fp16, force); },
        [](const fs::path& folder) { return SenseVoiceModels::modelsExist(folder, SenseVoiceEncoderPrecision::fp16); });
}

TEST_F(SenseVoiceHubTest, AFolderThatIsAnotherRepositorysIsRefusedUntouched) {
    expectLinkToAnotherRepositoryRefused("sensevoice-small", fs::path("paraformer-large-zh") / "vocab.json", [](bool force) {
        return SenseVoiceModels::download(SenseVoiceEncoderPrecision::fp16, force);
    });
    // downloadAndLoad can replace a folder on its own when loading fails, so the refusal has to
    // hold on this path too and not just for download.
    EXPECT_NE(
        processingMessage([] { SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision::fp16); }).find("Refusing models folder"),
        std::string::npos);
    // Read last, after all the attempts above: the other repository's file must still hold its
    // content, so nothing was deleted or overwritten through the link.
    EXPECT_EQ(hubtest::readFile(modelsRoot() / "paraformer-large-zh" / "vocab.json"), "other repository");
}
