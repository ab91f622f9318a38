#include "HubTestSupport.h"

#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/ModelHub.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace kelvane;
using namespace kelvane::hubtest;

namespace {

// Repo::parakeetEou160: files under the "160ms" folder of a shared hub repository.
const std::string eouRepo = "Drevani/parakeet-realtime-eou-120m-coreml";

class ModelHubDownloadTest : public HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        for (const char* bundle : {"streaming_encoder", "decoder", "joint_decision", "unused"}) {
            hub.addFile(eouRepo, std::string("160ms/") + bundle + ".mlmodelc/coremldata.bin", "TOLVEKML-header");
        }
        hub.addFile(eouRepo, "160ms/streaming_encoder.mlmodelc/weights/weight.bin", std::string(3000, 'w'));
        hub.addFile(eouRepo, "160ms/config.json", "{}");
        hub.addFile(eouRepo, "160ms/notes.md", "notes");
        hub.addFile(eouRepo, "320ms/decoder.mlmodelc/coremldata.bin", "TOLVEKML-header");
        hub.addFile(eouRepo, "vocab.json", "{\"0\":\"a\"}"); // only at the repository root
        hub.addFile(eouRepo, "README.md", "readme");
    }

    std::vector<std::string> filesBelow(const fs::path& folder) const {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), folder).string());
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    std::size_t fileRequests() const { return hub.countRequests("/" + eouRepo + "/resolve/"); }
};

} // namespace

TEST_F(ModelHubDownloadTest, RepositoryDownloadsCompletely) {
    std::vector<DownloadProgress> reports;
    ModelHub::download(Repo::parakeetEou160, root(), std::nullopt, {}, {},
                       [&](const DownloadProgress& progress) { reports.push_back(progress); });
    const fs::path folder = root() / "parakeet-eou-streaming/160ms";
    EXPECT_EQ(filesBelow(folder),
              (std::vector<std::string>{"config.json", "decoder.mlmodelc/coremldata.bin", "joint_decision.mlmodelc/coremldata.bin",
                                        "streaming_encoder.mlmodelc/coremldata.bin", "streaming_encoder.mlmodelc/weights/weight.bin",
                                        "vocab.json"}));
    EXPECT_EQ(readFile(folder / "vocab.json"), "{\"0\":\"a\"}");
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.front().fractionCompleted, 0.0);
    EXPECT_EQ(reports.front().phase, DownloadPhase::listing());
    EXPECT_EQ(reports.back().fractionCompleted, 0.5);
    EXPECT_EQ(reports.back().phase, DownloadPhase::downloading(6, 6));
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].fractionCompleted, reports[i - 1].fractionCompleted);

    // Over a complete cache: listed again, nothing fetched, only the listing reported.
    hub.clearRequests();
    reports.clear();
    ModelHub::download(Repo::parakeetEou160, root(), std::nullopt, {}, {},
                       [&](const DownloadProgress& progress) { reports.push_back(progress); });
    EXPECT_EQ(fileRequests(), 0u);
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(ModelHubDownloadTest, MissingRequiredFileIsAnError) {
    hub.removeFile(eouRepo, "160ms/joint_decision.mlmodelc/coremldata.bin");
    const auto error = downloadError([&] { ModelHub::download(Repo::parakeetEou160, root()); });
    EXPECT_STREQ(error.what(), "Model file not found: joint_decision.mlmodelc");
}

TEST_F(ModelHubDownloadTest, OfflineModeAnswersWithoutAnyRequest) {
    ModelHub::setOfflineMode(true);
    EXPECT_STREQ(downloadError([&] { ModelHub::download(Repo::parakeetEou160, root()); }).what(),
                 "Kelvane offline mode: download(parakeet-eou-streaming/160ms) blocked");
    EXPECT_STREQ(downloadError([&] { ModelHub::downloadSubdirectory(Repo::lseendAmi, "optimized/ami", root()); }).what(),
                 "Kelvane offline mode: download(ls-eend/ami/optimized/ami) blocked");
    EXPECT_STREQ(downloadError([&] { ModelHub::fetchFile(hub.baseUrl() + "/x", "vocabulary"); }).what(),
                 "Kelvane offline mode: fetchFile(vocabulary) blocked");
    EXPECT_STREQ(downloadError([&] { ModelHub::fetchWithAuth(hub.baseUrl() + "/x"); }).what(),
                 ("Kelvane offline mode: fetchWithAuth(" + hub.baseUrl() + "/x) blocked").c_str());
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(fs::is_empty(root()));
}

TEST_F(ModelHubDownloadTest, ListedPathsNeverLeaveTheRepositoryFolder) {
    const std::string vad = "Drevani/silero-vad-coreml";
    const std::string bundle = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
    hub.addFile(vad, bundle + "/coremldata.bin", "TOLVEKML-header");
    hub.addFile(vad, "../escape.json", "{}");
    hub.setListing(vad, "",
                   R"([{"type":"file","path":"../escape.json","size":2},
                       {"type":"file","path":"..","size":2},
                       {"type":"directory","path":")" +
                       bundle + R"("}])");
    const fs::path models = root() / "models";
    // A stray file where the bundle folder belongs is replaced: it lies inside the models folder.
    writeFile(models / "silero-vad" / bundle, "stray");
    ModelHub::download(Repo::vad, models);
    EXPECT_EQ(filesBelow(root()), std::vector<std::string>{"models/silero-vad/" + bundle + "/coremldata.bin"});
}

TEST_F(ModelHubDownloadTest, SubfolderDownloadRunsBoundedConcurrentTransfers) {
    const std::string lseend = "Drevani/ls-eend-coreml";
    for (int i = 0; i < 10; ++i) {
        const std::string path = "optimized/ami/" + std::to_string(i) + "00ms/model.mlmodelc/weight.bin";
        hub.addFile(lseend, path, std::string(4000, static_cast<char>('a' + i)));
        // Each transfer lasts about a second, so all four workers overlap even when a loaded
        // machine starts one late.
        hub.pushFault(lseend, path, FakeHub::Fault::trickle(1000, 0.25));
    }
    hub.addFile(lseend, "optimized/ch/other.bin", "not ours");
    DownloadConfig config;
    std::vector<DownloadProgress> reports;
    std::mutex mutex;
    ModelHub::downloadSubdirectory(Repo::lseendAmi, "optimized/ami", root(), config, [&](const DownloadProgress& p) {
        std::lock_guard lock(mutex);
        reports.push_back(p);
    });
    EXPECT_EQ(hub.peakConcurrentDownloads(), 4);
    EXPECT_EQ(readFile(root() / "optimized/ami/300ms/model.mlmodelc/weight.bin"), std::string(4000, 'd'));
    EXPECT_FALSE(fs::exists(root() / "optimized/ch"));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().phase, DownloadPhase::listing());
    EXPECT_EQ(reports.back().fractionCompleted, 1.0);
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].fractionCompleted, reports[i - 1].fractionCompleted);
}

TEST_F(ModelHubDownloadTest, SubfolderDownloadOneAtATimeAndFirstErrorWins) {
    const std::string lseend = "Drevani/ls-eend-coreml";
    for (int i = 0; i < 3; ++i) {
        const std::string path = "optimized/dih3/f" + std::to_string(i) + ".bin";
        hub.addFile(lseend, path, std::string(3000, 'x'));
        hub.pushFault(lseend, path, FakeHub::Fault::trickle(1000, 0.01));
    }
    DownloadConfig config;
    config.maxConcurrentFiles = 0;
    ModelHub::downloadSubdirectory(Repo::lseendDihard3, "optimized/dih3", root(), config, {},
                                   [](const std::string& path) { return path.ends_with("f2.bin"); });
    EXPECT_EQ(hub.peakConcurrentDownloads(), 1);
    EXPECT_TRUE(fs::exists(root() / "optimized/dih3/f1.bin"));
    EXPECT_FALSE(fs::exists(root() / "optimized/dih3/f2.bin"));

    hub.setListing(lseend, "optimized/dih2", R"([{"type":"file","path":"optimized/dih2/gone.bin","size":5}])");
    const auto error = downloadError([&] { ModelHub::downloadSubdirectory(Repo::lseendDihard2, "optimized/dih2", root()); });
    EXPECT_EQ(error.kind(), DownloadError::Kind::downloadFailed);
    EXPECT_EQ(error.subject(), "optimized/dih2/gone.bin");
}

TEST(ModelHubIncludeRule, RootAndSubPathRules) {
    struct Case {
        std::optional<std::string> subPath;
        std::string path;
        bool isDirectory;
        bool accepted;
    };
    const std::vector<std::string> rootPatterns{"Encoder.mlmodelc/"};
    const std::vector<std::string> subPatterns{"160ms/decoder.mlmodelc/"};
    const Case rootCases[] = {
        {std::nullopt, "config.json", false, true},
        {std::nullopt, "tokens.txt", false, true},
        {std::nullopt, "weights.bin", false, false},
        {std::nullopt, "Encoder.mlmodelc", true, true},
        {std::nullopt, "Encoder.mlmodelc/weights", true, true},
        {std::nullopt, "Encoder.mlmodelc/weights/weight.bin", false, true},
        {std::nullopt, "Decoder.mlmodelc", true, false},
        {std::nullopt, "Decoder.mlmodelc/coremldata.bin", false, false},
    };
    for (const Case& c : rootCases) {
        EXPECT_EQ(ModelHub::repoIncludeRule(c.subPath, rootPatterns)(c.path, c.isDirectory), c.accepted) << c.path;
    }
    const Case subCases[] = {
        {"160ms", "160ms", true, true},
        {"160ms", "160ms/decoder.mlmodelc", true, true},
        {"160ms", "160ms/other.mlmodelc", true, false},
        {"160ms", "160ms/decoder.mlmodelc/coremldata.bin", false, true},
        {"160ms", "160ms/tokenizer.model", false, true},
        {"160ms", "160ms/weights.bin", false, true},
        {"160ms", "160ms/readme.txt", false, false},
        {"160ms", "320ms/config.json", false, false},
        {"160ms", "320ms", true, false},
    };
    for (const Case& c : subCases) {
        EXPECT_EQ(ModelHub::repoIncludeRule(c.subPath, subPatterns)(c.path, c.isDirectory), c.accepted) << c.path;
    }
    EXPECT_TRUE(ModelHub::repoIncludeRule(std::nullopt, {})("anything.bin", false));
}

TEST_F(ModelHubDownloadTest, ClearingCachesRemovesOnlyThePackageFolders) {
    EnvironmentScope data{"XDG_DATA_HOME", (root() / "data").string()};
    EnvironmentScope cacheHome{"XDG_CACHE_HOME", (root() / "cache").string()};
    writeFile(root() / "data/Kelvane/Models/silero-vad/x.bin", "x");
    writeFile(root() / "data/Other/keep.bin", "x");
    writeFile(root() / "cache/kelvane/y.bin", "y");
    writeFile(root() / "models/silero-vad/z.bin", "z");
    ModelHub::clearCache(Repo::vad, root() / "models");
    EXPECT_FALSE(fs::exists(root() / "models/silero-vad"));
    ModelHub::clearAllCaches();
    EXPECT_FALSE(fs::exists(root() / "data/Kelvane/Models"));
    EXPECT_FALSE(fs::exists(root() / "cache/kelvane"));
    EXPECT_TRUE(fs::exists(root() / "data/Other/keep.bin"));
}
