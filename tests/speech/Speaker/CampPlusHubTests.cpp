/*
 * Tests that the CAM++ speaker models are downloaded into the models root, found there by later
 * calls and fetched again when forced. The fixture serves generated models as the repository, so
 * the download and loading code runs against a local hub. The tests then look at the folder, the
 * request record and the log to see what was fetched.
 */
#include "CampPlusFixtures.h"
#include "VadTestSupport.h"

#include "speech/Speaker/CampPlusEmbedder.h"
#include "RepositoryHubTest.h"

#include <gtest/gtest.h>

using namespace kelvane;
using namespace kelvane::hubtest;
using namespace kelvane::testing;

namespace {

const std::string campPlusRepo = "Drevani/campplus-coreml";

class CampPlusHubTest : public RepositoryHubTest {
protected:
    void SetUp() override {
        RepositoryHubTest::SetUp();
        serveRepository(campPlusRepo, writeCampPlusRepository);
    }
    // Hides the base version that takes a repository, so the call has to be qualified.
    std::size_t fileRequests() const { return RepositoryHubTest::fileRequests(campPlusRepo); }
};

} // namespace

TEST_F(CampPlusHubTest, DownloadsOnceThenFindsTheModelsPresent) {
    EXPECT_EQ(CampPlusModels::modelsRootDirectory(), modelsRoot());
    MessageLog log;
    const auto embedder = CampPlusEmbedder::load();
    EXPECT_TRUE(CampPlusModels::modelsExist(modelsRoot() / "campplus"));
    EXPECT_TRUE(log.contains("info CampPlusModels: Downloading CAM++ models from HuggingFace..."));
    EXPECT_GT(fileRequests(), 0u);
    EXPECT_EQ(embedder->embed(std::vector<float>(16000, 0.25f)).size(), 192u);

    // Forgetting the earlier requests lets the zero at the end cover both download() and
    // downloadAndLoad(): with the models on disk, neither may contact the hub.
    hub.clearRequests();
    EXPECT_EQ(CampPlusModels::download(), modelsRoot() / "campplus");
    EXPECT_TRUE(log.contains("info CampPlusModels: CAM++ models already present at: " + (modelsRoot() / "campplus").string()));
    EXPECT_EQ(CampPlusModels::downloadAndLoad().model->configuration().computeUnits, tolvek::ml::MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(hub.requests().size(), 0u);
}

TEST_F(CampPlusHubTest, ForceDeletesTheFolderAndDownloadsAgain) {
    expectForceFetchesAgain(
        campPlusRepo, [](bool force) { return CampPlusModels::download(force); }, CampPlusModels::modelsExist);
}

TEST_F(CampPlusHubTest, ForceOnAFolderThatIsAnotherRepositorysIsRefusedUntouched) {
    expectLinkToAnotherRepositoryRefused("campplus", fs::path("fsmn-vad") / "FsmnVad.mlmodelc" / "coremldata.bin",
                                         [](bool force) { return CampPlusModels::download(force); });
}
