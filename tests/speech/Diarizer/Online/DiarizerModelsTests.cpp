/*
 * Checks how the online diarizer's models are configured, named, downloaded and loaded, and which
 * defaults its types hold. The download tests point REGISTRY_URL at a FakeHub, so requests go to
 * an object in the test that records them and serves the files added to it. The bundles it serves
 * are generated on the spot in a temporary folder. The hub must exist before its URL is put in the
 * environment.
 */
#include "speech/Diarizer/Core/DiarizerManager.h"
#include "speech/Diarizer/Core/DiarizerModels.h"
#include "speech/Diarizer/Offline/DiarizerError.h"
#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"
#include "speech/Shared/Download/Repo.h"
#include "tests/support/FakeHub.h"
#include "OnlineSyntheticModels.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace kelvane;
namespace fs = std::filesystem;
using tolvek::ml::MLComputeUnits;

namespace {

// The process id keeps test programs running side by side apart. Within one program the path is
// the same each time, so only one TempFolder may live at once.
struct TempFolder {
    fs::path path;
    TempFolder() {
        path = fs::temp_directory_path() / ("online-diarizer-models-" + std::to_string(::getpid()));
        // Clears what an earlier process with the same id may have left; the refusal test relies
        // on an empty start.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempFolder() { fs::remove_all(path); }
};

} // namespace

TEST(DiarizerModels, DefaultConfigurationFollowsTheCIVariable) {
    {
        kelvane::testing::EnvironmentScope ci("CI", "true");
        const auto configuration = DiarizerModels::defaultConfiguration();
        EXPECT_EQ(configuration.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
    }
    {
        kelvane::testing::EnvironmentScope ci("CI", "");
        EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    }
    // With a null value in place of a string, all compute units are chosen, while low-precision
    // accumulation stays allowed.
    kelvane::testing::EnvironmentScope ci("CI", nullptr);
    const auto configuration = DiarizerModels::defaultConfiguration();
    EXPECT_EQ(configuration.computeUnits, MLComputeUnits::all);
    EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
}

TEST(DiarizerModels, NamesTheTwoBundlesAndTheDefaultFolder) {
    EXPECT_EQ(DiarizerModels::requiredModelNames(),
              (std::set<std::string>{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));
    EXPECT_EQ(DiarizerModels::defaultModelsDirectory().filename(), "speaker-diarization");
    EXPECT_EQ(DiarizerModels::defaultModelsDirectory().parent_path().filename(), "Models");
}

TEST(DiarizerModels, RefusesFoldersTheHubWouldNotWriteIntoSafely) {
    tolvek::testing::FakeHub hub;
    kelvane::testing::EnvironmentScope registry("REGISTRY_URL", hub.baseUrl().c_str());
    TempFolder temp;
    // A folder is refused when its last component is not speaker-diarization, when it ends in ..,
    // or when its parent is the root.
    for (const fs::path& folder : {temp.path / "models", temp.path / "speaker-diarization" / "..", fs::path("/speaker-diarization")}) {
        SCOPED_TRACE(folder.string());
        try {
            DiarizerModels::download(folder);
            ADD_FAILURE() << "accepted";
        } catch (const DiarizerError& e) {
            EXPECT_EQ(e.kind(), DiarizerError::Kind::modelDownloadFailed);
        }
    }
    // Refusal must come before any side effect: no request sent and nothing created.
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(fs::is_empty(temp.path));
}

TEST(DiarizerModels, DownloadsBothBundlesIntoTheRepositoryFolder) {
    tolvek::testing::FakeHub hub;
    kelvane::testing::EnvironmentScope registry("REGISTRY_URL", hub.baseUrl().c_str());
    TempFolder temp;
    const fs::path generated = temp.path / "generated";
    fs::create_directories(generated);
    kelvane::testing::writeOnlineSegmentation(generated / "pyannote_segmentation.mlmodelc");
    kelvane::testing::writeOnlineEmbedding(generated / "wespeaker_v2.mlmodelc");
    const std::string repo = Repo(Repo::diarizer).remotePath();
    for (const auto& entry : fs::recursive_directory_iterator(generated)) {
        // Bundles are folders; only the files inside are added, each under a path that starts with
        // the bundle's name.
        if (!entry.is_regular_file()) continue;
        std::ostringstream content;
        // Inserting an empty file sets the stream's fail bit, which can't carry over since each
        // file gets its own stream.
        content << std::ifstream(entry.path(), std::ios::binary).rdbuf();
        hub.addFile(repo, fs::relative(entry.path(), generated).generic_string(), content.str());
    }

    // The last component has to be speaker-diarization, or the download is refused as above.
    const fs::path folder = temp.path / "cache" / "speaker-diarization";
    const auto models = DiarizerModels::download(folder);
    // Both pointers are dereferenced below, so a missing model ends the test here.
    ASSERT_TRUE(models.segmentationModel && models.embeddingModel);
    EXPECT_TRUE(models.segmentationModel->modelDescription().outputDescriptionsByName.count("segments"));
    EXPECT_TRUE(models.embeddingModel->modelDescription().outputDescriptionsByName.count("embedding"));
    EXPECT_TRUE(fs::exists(folder / "wespeaker_v2.mlmodelc"));
    EXPECT_GT(models.compilationDuration, 0.0);
    EXPECT_FALSE(hub.requests().empty());
}

TEST(OnlineDiarizerDefaults, StoredDefaultsOfTheThreeTypes) {
    DiarizerManager manager;
    EXPECT_EQ(manager.logger().category(), "Diarizer");
    EXPECT_EQ(manager.segmentationProcessor().logger().category(), "Segmentation");
    // Every value owns its own optimizer.
    EXPECT_NE(&manager.memoryOptimizer(), &manager.segmentationProcessor().memoryOptimizer());
    SegmentationProcessor other;
    EXPECT_NE(&other.memoryOptimizer(), &manager.segmentationProcessor().memoryOptimizer());

    EmbeddingExtractor extractor(nullptr);
    EXPECT_EQ(extractor.logger().category(), "EmbeddingExtractor");
    EXPECT_NE(&extractor.memoryOptimizer(), &manager.memoryOptimizer());

    // The speaker database is built from the clustering threshold: 0.84 and 0.56 by default.
    EXPECT_FLOAT_EQ(manager.speakerManager().speakerThreshold, 0.84f);
    EXPECT_FLOAT_EQ(manager.speakerManager().embeddingThreshold, 0.56f);
    // Null here, as initialize has not been called.
    EXPECT_EQ(manager.embeddingExtractor(), nullptr);
}
