/*
 * Runs the downloader against a fake hub and a temporary cache folder, so no test reaches the
 * network. The fixture points the process-wide registry at the hub and fills it with the files of
 * each estimator option and a few voices. The tests then look from both sides: which files appear
 * under the cache root, and which requests the hub saw. A filled cache must cause no request, and
 * failures must surface as downloadFailed with a readable text.
 */
#include "speech/Shared/Download/HFClient.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.h"
#include "tests/speech/TTS/Supertonic3/support/Supertonic3Fixtures.h"
#include "tests/speech/TTS/Supertonic3/support/Supertonic3TestSupport.h"
#include "tests/support/FakeHub.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;
namespace Downloader = Supertonic3ResourceDownloader;
using Kind = Supertonic3Error::Kind;
using VE = Supertonic3VectorEstimator;
using Q = Supertonic3Quantization;

// The hub serves files under this full name and the request paths contain it, while the local
// cache folder is plain "supertonic-3".
const std::string repoId = "Drevani/supertonic-3-coreml";

// Listed by hand: an option left out here is neither served by the fake hub nor checked by the
// loops below.
std::vector<VE> allOptions() {
    return {VE::dynamic(Q::int8),     VE::dynamic(Q::int6),     VE::dynamic(Q::int4), VE::aneBucketed(Q::int8),
            VE::aneBucketed(Q::int6), VE::aneBucketed(Q::int4), VE::fp16Dynamic()};
}

class Supertonic3DownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset comes before setBaseURL, since the registry outlives each test and a later reset
        // would drop the fake hub's address.
        ModelRegistry::resetForTesting();
        ModelRegistry::setBaseURL(hub.baseUrl());
        HFClient::setOfflineMode(false);
        // Every file of every option; model folders hold one small file each.
        std::set<std::string> names;
        // Options share files such as the text models, and the set keeps each name once.
        for (const auto& option : allOptions())
            for (const auto& name : ModelNames::Supertonic3::requiredFiles(option.downloadVariant())) names.insert(name);
        for (const auto& name : names) {
            // The suffix has 9 characters. Without the size check, size() - 9 would wrap for a
            // shorter name such as "tts.json" and substr would throw.
            if (name.size() > 9 && name.substr(name.size() - 9) == ".mlmodelc")
                hub.addFile(repoId, name + "/model.mil", "program of " + name);
            else hub.addFile(repoId, name, "{}");
        }
        // M5 is left out on purpose: a test below relies on the hub not having it.
        for (const char* voice : {"M1", "M2", "F3"})
            hub.addFile(repoId, std::string("voice_styles/") + voice + ".json", voiceStyleData().encode());
    }
    void TearDown() override {
        // Tests end with offline mode switched on, and that state is shared by the process, so it
        // must be undone here. GoogleTest runs TearDown after a failed assertion too.
        HFClient::setOfflineMode(false);
        ModelRegistry::resetForTesting();
    }

    tolvek::testing::FakeHub hub;
    tolvek::testing::TempDir dir;
};

TEST_F(Supertonic3DownloaderTest, EnsuresTheFilesOfEachOption) {
    // The union of estimator names over the options. What an option does not require from this set
    // must not be fetched for it.
    std::set<std::string> everyEstimator;
    for (const auto& option : allOptions())
        for (const auto& name : ModelNames::Supertonic3::requiredFiles(option.downloadVariant()))
            if (name.find("VectorEstimator") != std::string::npos) everyEstimator.insert(name);

    int index = 0;
    for (const auto& option : allOptions()) {
        // A fresh root for each option; in a shared one, files fetched for an earlier option would
        // fail the check for unwanted estimators.
        const fs::path root = fs::path(dir.path()) / ("root" + std::to_string(index++));
        const auto required = ModelNames::Supertonic3::requiredFiles(option.downloadVariant());
        const fs::path folder = Downloader::ensureModels(root, option.downloadVariant());
        EXPECT_EQ(folder, root / "supertonic-3");
        for (const auto& name : required) EXPECT_TRUE(fs::exists(folder / name)) << option.description() << " " << name;
        for (const auto& name : everyEstimator)
            if (!required.count(name)) {
                EXPECT_FALSE(fs::exists(folder / name)) << option.description() << " fetched " << name;
            }
        EXPECT_FALSE(fs::exists(folder / "voice_styles")) << "voices are fetched one at a time";

        // The log is emptied between the two calls, so any request seen afterwards comes from the
        // second one.
        hub.clearRequests();
        EXPECT_EQ(Downloader::ensureModels(root, option.downloadVariant()), folder);
        EXPECT_TRUE(hub.requests().empty()) << option.description() << ": a complete cache needs no hub";
    }

    // A failing hub: downloadFailed with its reason.
    HFClient::setOfflineMode(true);
    // The "offline" folder has never been filled. A root from the loop above could be served from
    // the cache and would not fail.
    const auto [kind, text] = supertonic3Failure([&] { Downloader::ensureModels(fs::path(dir.path()) / "offline", std::nullopt); });
    EXPECT_EQ(kind, Kind::downloadFailed);
    // rfind with position 0 matches only at the start, so this tests a prefix; the reason after it
    // is left open.
    EXPECT_EQ(text.rfind("Supertonic3 download failed: ", 0), 0u) << text;
}

TEST_F(Supertonic3DownloaderTest, FetchesOneVoiceAtATime) {
    const fs::path root = dir.path();
    const fs::path file = Downloader::downloadVoiceStyle(Supertonic3Voice::m2, root);
    EXPECT_EQ(file, root / "supertonic-3/voice_styles/M2.json");
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(root / "supertonic-3/voice_styles/M1.json"));
    EXPECT_FALSE(fs::exists(root / "supertonic-3/voice_styles/F3.json"));
    // One request under voice_styles/ in total: neither a listing of the folder's files nor a
    // second voice went through this path.
    EXPECT_EQ(hub.countRequests("/" + repoId + "/resolve/main/voice_styles/"), 1u);

    hub.clearRequests();
    const auto style = Downloader::loadVoiceStyle(Supertonic3Voice::m2, root);
    EXPECT_EQ(style.name, "M2");
    // 12800 is 50 rows of 256 values, the style_ttl shape that the fixture models take.
    EXPECT_EQ(style.ttlValues.size(), 12800u);
    EXPECT_TRUE(hub.requests().empty()) << "a cached voice needs no hub";

    const auto [kind, text] = supertonic3Failure([&] { Downloader::downloadVoiceStyle(Supertonic3Voice::m5, root); });
    EXPECT_EQ(kind, Kind::downloadFailed);
    EXPECT_EQ(text, "Supertonic3 download failed: voice M5 missing after download");

    // F1 has not been cached in this test, so the call must turn to the hub. M2 would still load
    // from disk while offline.
    HFClient::setOfflineMode(true);
    const auto offline = supertonic3Failure([&] { Downloader::downloadVoiceStyle(Supertonic3Voice::f1, root); });
    EXPECT_EQ(offline.first, Kind::downloadFailed);
    EXPECT_EQ(offline.second.rfind("Supertonic3 download failed: voice F1: ", 0), 0u) << offline.second;
}

TEST_F(Supertonic3DownloaderTest, RefusesFoldersThatAreNotTheRepositorysOwn) {
    // The repository folder is a link to another repository's folder.
    const fs::path root = fs::path(dir.path()) / "models";
    // The link's target has to exist and be empty at the start, because fs::is_empty below throws
    // for a missing path.
    fs::create_directories(root / "kokoro-82m-coreml");
    fs::create_directory_symlink(root / "kokoro-82m-coreml", root / "supertonic-3");
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { Downloader::ensureModels(root, std::nullopt); },
             [&] { Downloader::downloadVoiceStyle(Supertonic3Voice::m1, root); },
         }) {
        EXPECT_EQ(supertonic3Failure(call).first, Kind::downloadFailed);
    }
    EXPECT_TRUE(fs::is_empty(root / "kokoro-82m-coreml")) << "nothing written into the other repository";

    // The file-system root as the cache root.
    EXPECT_EQ(supertonic3Failure([&] { Downloader::downloadVoiceStyle(Supertonic3Voice::m1, fs::path("/")); }).first,
              Kind::downloadFailed);
    EXPECT_FALSE(fs::exists("/supertonic-3"));
    // Covers all the calls of this test, as the log is never cleared here: the folders are refused
    // before the hub is asked.
    EXPECT_TRUE(hub.requests().empty());
}

} // namespace
} // namespace kelvane::testing
