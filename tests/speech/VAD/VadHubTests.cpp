/*
 * Tests how VadManager obtains its model from a repository hub and which folders it agrees to use
 * for it. The manager's constructor does the work: it checks the model folder, downloads what is
 * absent and loads the bundle, so the hub has to serve the repository before a manager is made. A
 * second group of cases calls the folder check directly, without a hub, on a tree of real folders
 * and links.
 */
#include "VadTestSupport.h"

#include "speech/Shared/Download/DomainError.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/VAD/VadManager.h"
#include "RepositoryHubTest.h"

#include <gtest/gtest.h>

using namespace kelvane;
using namespace kelvane::hubtest;
using namespace kelvane::testing;

namespace {

const std::string sileroRepo = "Drevani/silero-vad-coreml";
const std::string sileroBundle = "silero-vad-unified-256ms-v6.2.1.mlmodelc";

class VadHubTest : public RepositoryHubTest {
protected:
    void SetUp() override {
        RepositoryHubTest::SetUp();
        serveRepository(sileroRepo, [](const fs::path& folder) { writeSileroModel(folder / sileroBundle); });
    }
};

} // namespace

TEST_F(VadHubTest, TheModelIsDownloadedIntoTheBaseFolderOnceAndLoaded) {
    // A base given by the caller gets a "Models" folder of its own, and the repository's folder
    // sits below that.
    const fs::path base = root() / "base";
    VadManager manager(VadConfig::defaultConfig(), base);
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(fs::exists(base / "Models" / "silero-vad" / sileroBundle / "coremldata.bin"));
    EXPECT_GT(hub.requests().size(), 0u);
    // 0.875 is exact in binary, so the probability can be compared without a tolerance.
    EXPECT_EQ(manager.processChunk(audioWithProbabilities({0.875f})).probability, 0.875f);

    // The second manager has the same base, so any request it made would mean that the bundle on
    // disk was not recognised.
    hub.clearRequests();
    MessageLog log;
    VadManager again(VadConfig::defaultConfig(), base);
    EXPECT_EQ(hub.requests().size(), 0u);
    EXPECT_TRUE(log.contains("info VadManager: VAD model loaded successfully"));
    EXPECT_EQ(log.linesStartingWith("info VadManager: VAD system initialized in ").size(), 1u);
}

TEST_F(VadHubTest, TheDefaultBaseIsTheUsersDataFolder) {
    EXPECT_EQ(VadManager::getDefaultBaseDirectory(), root() / "data" / "Kelvane");
    VadManager manager;
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(manager.config().computeUnits, tolvek::ml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(fs::exists(modelsRoot() / "silero-vad" / sileroBundle / "coremldata.bin"));
}

TEST_F(VadHubTest, ABaseWhoseModelFolderIsAnotherRepositorysIsRefusedUntouched) {
    // The silero folder is made a link to the fsmn one. A download or a delete through that link
    // would change files of the other repository.
    const fs::path models = root() / "base" / "Models";
    writeFile(models / "fsmn-vad" / "keep.txt", "kept");
    fs::create_directory_symlink(models / "fsmn-vad", models / "silero-vad");
    EXPECT_THROW(VadManager(VadConfig::defaultConfig(), root() / "base"), std::filesystem::filesystem_error);
    // An empty base is refused as a wrong argument, with another error type than a folder that
    // fails the check.
    EXPECT_THROW(VadManager(VadConfig::defaultConfig(), fs::path()), DomainError);
    EXPECT_EQ(readFile(models / "fsmn-vad" / "keep.txt"), "kept");
    // Exactly one entry means nothing was added next to the kept file, and the zero requests below
    // mean the refusal came before any download.
    EXPECT_EQ(std::distance(fs::directory_iterator(models / "fsmn-vad"), fs::directory_iterator()), 1);
    EXPECT_EQ(hub.requests().size(), 0u);
}

TEST(ModelFolderCheck, OnlyTheRepositorysOwnFolderUnderARealRootPasses) {
    tolvek::testing::TempDir dir;
    const fs::path root = fs::path(dir.path()) / "Models";
    fs::create_directories(root / "silero-vad");
    fs::create_directories(root / "fsmn-vad");
    // This folder has the right name but lies outside the root, so only resolving the link can
    // tell that it is not the repository's.
    fs::create_directories(fs::path(dir.path()) / "elsewhere" / "silero-vad");
    fs::create_directory_symlink(fs::path(dir.path()) / "elsewhere", root / "link");
    fs::create_directory_symlink(root / "fsmn-vad", root / "campplus");
    struct Case {
        const char* what;
        fs::path folder;
        Repo repo;
        fs::path root;
        bool accepted;
    };
    // The folder must resolve to the root plus the repository's full folder name. It need not
    // exist: "ls-eend/ami" is never created here and still passes. For that nested name both parts
    // count, so "ami" directly under the root is refused. An empty root and "/" are refused
    // whatever the folder is.
    const Case cases[] = {
        {"the repository folder", root / "silero-vad", Repo::vad, root, true},
        {"not made yet", root / "campplus-new" / ".." / "fsmn-vad", Repo::fsmnVad, root, true},
        {"nested folder name", root / "ls-eend" / "ami", Repo::lseendAmi, root, true},
        {"the root given with a trailing dot", root / "silero-vad", Repo::vad, root / ".", true},
        {"empty root", "silero-vad", Repo::vad, "", false},
        {"the file system root", "/silero-vad", Repo::vad, "/", false},
        {"a .. escape", root / ".." / "silero-vad", Repo::vad, root, false},
        {"through a link out of the root", root / "link" / "silero-vad", Repo::vad, root, false},
        {"a link named after the repository to another one", root / "campplus", Repo::campPlus, root, false},
        {"named after another repository", root / "fsmn-vad", Repo::vad, root, false},
        {"the root itself", root, Repo::vad, root, false},
        {"only the last part of a nested name", root / "ami", Repo::lseendAmi, root, false},
    };
    for (const Case& c : cases) {
        if (c.accepted) {
            EXPECT_NO_THROW(ModelCache::requireRepositoryFolder(c.folder, c.repo, c.root)) << c.what;
        } else {
            EXPECT_THROW(ModelCache::requireRepositoryFolder(c.folder, c.repo, c.root), std::filesystem::filesystem_error) << c.what;
        }
    }
    // Both a passed and a refused folder must still be there, since the check only decides and
    // removes nothing.
    EXPECT_TRUE(fs::exists(root / "silero-vad"));
    EXPECT_TRUE(fs::exists(fs::path(dir.path()) / "elsewhere" / "silero-vad"));
}
