/*
 * Runs the FSMN-VAD download against a test hub that serves a fixture repository. SetUp must
 * prepare the base fixture before it registers the repository, and every test then starts from
 * that state. The tests cover a first download, a later load without any request, a forced
 * refetch, and the refusal of a model folder that is a link to another repository's.
 */
#include "VadTestSupport.h"

#include "speech/VAD/Fsmn/FsmnVadManager.h"
#include "RepositoryHubTest.h"

#include <gtest/gtest.h>

using namespace kelvane;
using namespace kelvane::hubtest;
using namespace kelvane::testing;

namespace {

const std::string fsmnRepo = "Drevani/fsmn-vad-coreml";

class FsmnVadHubTest : public RepositoryHubTest {
protected:
    void SetUp() override {
        RepositoryHubTest::SetUp();
        serveRepository(fsmnRepo, writeFsmnRepository);
    }
    std::size_t fileRequests() const { return RepositoryHubTest::fileRequests(fsmnRepo); }
};

} // namespace

TEST_F(FsmnVadHubTest, DownloadsOnceThenFindsTheModelsPresent) {
    EXPECT_EQ(FsmnVadModels::modelsRootDirectory(), modelsRoot());
    MessageLog log;
    const fs::path folder = FsmnVadModels::download();
    EXPECT_EQ(folder, modelsRoot() / "fsmn-vad");
    EXPECT_TRUE(FsmnVadModels::modelsExist(folder));
    EXPECT_TRUE(log.contains("info FsmnVadModels: Downloading FSMN-VAD models from HuggingFace..."));
    EXPECT_GT(fileRequests(), 0u);

    // Clearing the record here makes the zero below prove that load() worked from the folder
    // alone.
    hub.clearRequests();
    const auto manager = FsmnVadManager::load();
    EXPECT_EQ(hub.requests().size(), 0u);
    EXPECT_TRUE(log.contains("info FsmnVadModels: FSMN-VAD models already present at: " + folder.string()));
    // A level of 0.05 stands for a silence probability of 0.95, well above the 0.2 limit for
    // speech, so no segment comes out.
    EXPECT_EQ(manager->detect(std::vector<float>(16000, 0.05f)).size(), 0u);
    EXPECT_EQ(FsmnVadModels::downloadAndLoad().scorer->configuration().computeUnits, tolvek::ml::MLComputeUnits::cpuAndNeuralEngine);
}

TEST_F(FsmnVadHubTest, ForceDeletesTheFolderAndDownloadsAgain) {
    expectForceFetchesAgain(
        fsmnRepo, [](bool force) { return FsmnVadModels::download(force); }, FsmnVadModels::modelsExist);
}

TEST_F(FsmnVadHubTest, ForceOnAFolderThatIsAnotherRepositorysIsRefusedUntouched) {
    expectLinkToAnotherRepositoryRefused("fsmn-vad", fs::path("campplus") / "CamPlusPlus.mlmodelc" / "coremldata.bin",
                                         [](bool force) { return FsmnVadModels::download(force); });
}
