/*
 * Covers how the model set gets from a repository to loaded models: file names per precision,
 * compute units, vocabulary parsing, the presence check, and download with recovery. One fixture
 * works on a local folder written by the generators, the other serves the same files from a test
 * hub and counts requests. Presence and loading are separate questions here: a folder can load
 * without counting as present, and count as present without loading.
 */
#include "speech/ASR/Paraformer/ParaformerModels.h"
#include "speech/ASR/Parakeet/ASRError.h"

#include "ParaformerFixtures.h"
#include "RepositoryHubTest.h"
#include "VadTestSupport.h"
#include "tests/speech/ASR/Shared/support/RecognizerChecks.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace kelvane;
using namespace kelvane::testing;
namespace fs = std::filesystem;
using tolvek::ml::MLComputeUnits;

namespace {

const std::string paraformerRepo = "Drevani/paraformer-large-zh-coreml";

// folder() only names a path; nothing exists there until a test writes the models.
class ParaformerFolder : public ::testing::Test {
protected:
    fs::path folder() const { return fs::path(dir.path()) / "paraformer-large-zh"; }
    tolvek::testing::TempDir dir;
};

// Serves a repository whose contents are generated, so downloads can be counted and compared with
// known files.
class ParaformerHubTest : public RepositoryHubTest {
protected:
    void SetUp() override {
        RepositoryHubTest::SetUp();
        // Both precisions' files, as the repository holds them.
        serveRepository(paraformerRepo, [](const fs::path& folder) {
            paraformer_fixture::writeModelFolder(folder, ParaformerPrecision::fp16);
            // The int8 bundles hold the same programs as the fp16 ones; only the names differ,
            // which is all that the file selection depends on.
            paraformer_fixture::writeEncoder(folder / "ParaformerEncoder_int8.mlmodelc");
            paraformer_fixture::writeDecoder(folder / "ParaformerDecoder_int8.mlmodelc");
        });
    }
    fs::path paraformerFolder() const { return modelsRoot() / "paraformer-large-zh"; }
    // Narrows the base class's count to this repository.
    std::size_t fileRequests() const { return RepositoryHubTest::fileRequests(paraformerRepo); }
};

// Copies the vocabulary into an ordered map so that it compares directly with the expected one,
// whatever order it iterates in.
std::map<int, std::string> sorted(const TokenVocabulary& vocabulary) { return {vocabulary.begin(), vocabulary.end()}; }

} // namespace

TEST(ParaformerPrecisionTest, RawValuesAndRequiredFiles) {
    EXPECT_EQ(rawValue(ParaformerPrecision::fp16), "fp16");
    EXPECT_EQ(rawValue(ParaformerPrecision::int8), "int8");
    EXPECT_EQ(paraformerPrecision("fp16"), ParaformerPrecision::fp16);
    EXPECT_EQ(paraformerPrecision("int8"), ParaformerPrecision::int8);
    // Matching is exact: another case, a trailing space or an empty text gives no precision rather
    // than a default.
    for (const char* other : {"fp32", "FP16", "", "int8 "}) EXPECT_FALSE(paraformerPrecision(other).has_value()) << other;
    EXPECT_EQ(ParaformerModels::requiredFiles(ParaformerPrecision::fp16),
              (std::set<std::string>{"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc", "ParaformerCifAlphas.mlmodelc",
                                     "ParaformerDecoder.mlmodelc", "vocab.json"}));
    // int8 replaces just the encoder and decoder; the preprocessor, CifAlphas and vocabulary keep
    // their names.
    EXPECT_EQ(ParaformerModels::requiredFiles(ParaformerPrecision::int8),
              (std::set<std::string>{"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder_int8.mlmodelc",
                                     "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder_int8.mlmodelc", "vocab.json"}));
}

TEST_F(ParaformerFolder, LoadsEachPrecisionWithItsComputeUnits) {
    // The check after the loop needs int8 to be the last precision, because the folder then holds
    // only that one's files.
    for (const ParaformerPrecision precision : allParaformerPrecisions) {
        // Starts empty each round, so that files of the previous precision cannot satisfy this
        // one.
        fs::remove_all(folder());
        paraformer_fixture::writeModelFolder(folder(), precision);
        MessageLog log;
        const ParaformerModels models = ParaformerModels::load(folder(), precision);
        const std::string suffix = precision == ParaformerPrecision::int8 ? "_int8" : "";
        // The preprocessor alone is kept on the CPU; the other three may also use the Neural
        // Engine.
        EXPECT_EQ(models.preprocessor->configuration().computeUnits, MLComputeUnits::cpuOnly);
        for (const auto& model : {models.encoder, models.cifAlphas, models.decoder})
            EXPECT_EQ(model->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        // The file name shows which variant was opened, since both precisions have identical
        // contents here.
        EXPECT_EQ(models.encoder->bundlePath().filename(), "ParaformerEncoder" + suffix + ".mlmodelc");
        EXPECT_EQ(models.decoder->bundlePath().filename(), "ParaformerDecoder" + suffix + ".mlmodelc");
        EXPECT_EQ(models.vocabulary->at(3), "你");
        EXPECT_EQ(models.vocabulary->size(), paraformer_fixture::vocabularyPieces().size());
        EXPECT_TRUE(
            log.contains("info ParaformerModels: Loaded Paraformer (encoder/decoder: " + rawValue(precision) + ", vocab: 20)"));
        EXPECT_TRUE(ParaformerModels::modelsExist(folder(), precision));
    }
    // The int8 folder lacks the fp16 encoder and decoder.
    EXPECT_FALSE(ParaformerModels::modelsExist(folder(), ParaformerPrecision::fp16));
}

// Only vocab.json changes between cases; the bundles stay valid, so a refusal can come from the
// vocabulary alone.
TEST_F(ParaformerFolder, VocabularyAsArrayOrObject) {
    paraformer_fixture::writeModelFolder(folder());
    struct Case {
        const char* json;
        std::map<int, std::string> expected; // empty: refused
    };
    // In an object, a key that is not an integer is skipped ("x"), while a negative one is kept
    // (-1). A value that is not a string refuses the whole file, in an array as in an object.
    const Case cases[] = {
        {R"(["<blank>", "<s>", "</s>", "\u4f60"])", {{0, "<blank>"}, {1, "<s>"}, {2, "</s>"}, {3, "你"}}},
        {R"({"3": "a", "x": "b", "-1": "c", "12": "\u2581d"})", {{3, "a"}, {-1, "c"}, {12, "\u2581d"}}},
        {R"(["a", 3])", {}},
        {R"({"3": 4})", {}},
        {R"("text")", {}},
        {R"([1, 2)", {}},
        {"", {}},
        // Both keys name id 7; the plain form comes later in key order and wins.
        {R"({"+7": "plus", "7": "seven"})", {{7, "seven"}}},
    };
    for (const Case& c : cases) {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the load.
        std::ofstream(folder() / "vocab.json", std::ios::trunc) << c.json;
        if (c.expected.empty()) {
            EXPECT_EQ(processingMessage([&] { ParaformerModels::load(folder(), ParaformerPrecision::fp16); }),
                      "ASR processing failed: Failed to parse vocab.json (expected array or dict)")
                << c.json;
            continue;
        }
        const ParaformerModels models = ParaformerModels::load(folder(), ParaformerPrecision::fp16);
        EXPECT_EQ(sorted(*models.vocabulary), c.expected) << c.json;
    }
    // An absent vocabulary raises a file system error, unlike an unreadable one, which is reported
    // as a parse failure.
    fs::remove(folder() / "vocab.json");
    EXPECT_THROW(ParaformerModels::load(folder(), ParaformerPrecision::fp16), fs::filesystem_error);
}

TEST_F(ParaformerFolder, MissingModelsAreNamedAndPackagesCompiledButNotCountedAsPresent) {
    paraformer_fixture::writeModelFolder(folder());
    fs::remove_all(folder() / "ParaformerDecoder.mlmodelc");
    // The message names the model without an extension, as either a bundle or a package would have
    // done.
    EXPECT_EQ(processingMessage([&] { ParaformerModels::load(folder(), ParaformerPrecision::fp16); }),
              "ASR processing failed: Paraformer model not found: ParaformerDecoder");
    paraformer_fixture::writeDecoderPackage(folder() / "ParaformerDecoder.mlpackage");
    EXPECT_NO_THROW(ParaformerModels::load(folder(), ParaformerPrecision::fp16));
    // Presence asks for the compiled bundle by name, so the folder still counts as incomplete even
    // after the package has loaded.
    EXPECT_FALSE(ParaformerModels::modelsExist(folder(), ParaformerPrecision::fp16));
}

TEST_F(ParaformerHubTest, DownloadsOnceThenFindsTheModelsPresent) {
    // Both the root and the resulting folder must lie where the test hub's fixture expects them.
    EXPECT_EQ(ParaformerModels::modelsRootDirectory(), modelsRoot());
    MessageLog log;
    const fs::path folder = ParaformerModels::download(ParaformerPrecision::int8);
    EXPECT_EQ(folder, paraformerFolder());
    EXPECT_TRUE(log.contains("info ParaformerModels: Downloading Paraformer models from HuggingFace..."));
    EXPECT_TRUE(log.contains("info ParaformerModels: Successfully downloaded Paraformer models"));
    EXPECT_TRUE(fs::exists(folder / "vocab.json")) << "the vocabulary comes with the models";
    EXPECT_TRUE(ParaformerModels::modelsExist(folder, ParaformerPrecision::int8));
    EXPECT_TRUE(ParaformerModels::modelsExist(folder, ParaformerPrecision::fp16)) << "the catalogue fetches both precisions";

    // Forgets the first download's requests, so that the zero below speaks for the second call
    // alone.
    hub.clearRequests();
    EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::int8), folder);
    EXPECT_TRUE(log.contains("info ParaformerModels: Paraformer models already present at: " + folder.string()));
    EXPECT_EQ(hub.requests().size(), 0u);

    // Presence is decided by incompleteFiles: an interrupted file makes the folder incomplete.
    std::ofstream(folder / "ParaformerDecoder_int8.mlmodelc" / "weights" / "weight.bin.partial") << "half";
    EXPECT_FALSE(ParaformerModels::modelsExist(folder, ParaformerPrecision::int8));
    EXPECT_TRUE(ParaformerModels::modelsExist(folder, ParaformerPrecision::fp16));
}

TEST_F(ParaformerHubTest, DownloadAndLoadRecoversFromATruncatedBundle) {
    // A first complete download gives the test an intact folder to damage.
    const ParaformerModels first = ParaformerModels::downloadAndLoad(ParaformerPrecision::fp16);
    EXPECT_EQ(first.vocabulary->size(), 20u);
    // A bundle cut short still looks complete to the cache, but fails to load.
    const fs::path program = paraformerFolder() / "ParaformerEncoder.mlmodelc" / "model.mil";
    const auto size = fs::file_size(program);
    fs::resize_file(program, size / 2);
    // The premise of the test: were the damage visible to the presence check, the call below would
    // be an ordinary download and not a recovery from a failed load.
    ASSERT_TRUE(ParaformerModels::modelsExist(paraformerFolder(), ParaformerPrecision::fp16));
    MessageLog log;
    hub.clearRequests();
    const ParaformerModels models = ParaformerModels::downloadAndLoad(ParaformerPrecision::fp16);
    EXPECT_TRUE(models.encoder);
    // A request proves that the hub was asked again, and the restored size that the damaged file
    // was really replaced.
    EXPECT_GT(fileRequests(), 0u);
    EXPECT_EQ(fs::file_size(program), size);
}

TEST_F(ParaformerHubTest, ForceDeletesTheFolderAndDownloadsAgain) {
    // The shared check gets the two operations as callables, download with its force flag and the
    // presence test, and runs them against this repository.
    expectForceFetchesAgain(
        paraformerRepo, [](bool force) { return ParaformerModels::download(ParaformerPrecision::fp16, force); },
        [](const fs::path& folder) { return ParaformerModels::modelsExist(folder, ParaformerPrecision::fp16); });
}

TEST_F(ParaformerHubTest, AFolderThatIsAnotherRepositorysIsRefusedUntouched) {
    // The model folder's name leads to the folder of a different repository here, so deleting or
    // filling it would damage that one's files.
    expectLinkToAnotherRepositoryRefused("paraformer-large-zh", fs::path("sensevoice-small") / "vocab.json",
                                         [](bool force) { return ParaformerModels::download(ParaformerPrecision::fp16, force); });
    // The recovering load checks the same folder before it purges or downloads.
    EXPECT_NE(processingMessage([] { ParaformerModels::downloadAndLoad(ParaformerPrecision::fp16); }).find("Refusing models folder"),
              std::string::npos);
    // The other repository's file must still have its content after the refused download and the
    // refused recovering load.
    EXPECT_EQ(hubtest::readFile(modelsRoot() / "sensevoice-small" / "vocab.json"), "other repository");
}
