// Loading the engine's repository: the cache check, the hub download, the speaker
// reference backfill, the models' compute units, the manager's defaults and its log line.
#include "NeuTtsTestSupport.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/AssetDownloader.h"
#include "speech/Shared/Download/Repo.h"
#include "speech/TTS/NeuTts/NeuTtsConstants.h"
#include "speech/TTS/NeuTts/NeuTtsManager.h"
#include "speech/TTS/NeuTts/NeuTtsModels.h"
#include "speech/TTS/NeuTts/NeuTtsPrompt.h"
#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"
#include "tests/support/FailureText.h"
#include "tests/support/FakeHub.h"
#include "tests/support/FileText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

namespace kelvane::testing::neutts {
namespace {

namespace fs = std::filesystem;
using tolvek::ml::MLComputeUnits;

// Every message of the two loggers while it lives.
class LogCapture {
public:
    LogCapture() {
        // The observer keeps a pointer to this object, so the capture must stay where it was built
        // until its destructor runs; the mutex member already rules out copying. Category and text
        // are joined as "category: message", which lets a test match both at once.
        AppLogger::setMessageObserver([this](AppLogger::Level level, const std::string& category, std::string_view message) {
            std::lock_guard lock(mutex_);
            lines_.push_back({level, category + ": " + std::string(message)});
        });
    }
    // Runs before the members are destroyed, so no later message reaches a dead list. It installs
    // an empty observer and does not bring back an earlier one, so captures cannot be nested.
    ~LogCapture() { AppLogger::setMessageObserver({}); }
    std::vector<std::pair<AppLogger::Level, std::string>> lines() const {
        // Returns a copy made under the lock, which callers can walk while other threads go on
        // logging.
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(const std::string& text) const {
        // Takes no lock itself: lines() locks the mutex, which is not recursive, and locking it
        // here as well would deadlock.
        for (const auto& line : lines())
            if (line.second.find(text) != std::string::npos) return true;
        return false;
    }

private:
    // Mutable because the const readers have to lock it too.
    mutable std::mutex mutex_;
    std::vector<std::pair<AppLogger::Level, std::string>> lines_;
};

using tolvek::testing::readFile;

const std::string kRepo = Repo(Repo::neuTts).remotePath();

// A cache root whose "neutts-2e" holds the whole repository, and a hub that serves it.
struct Fixture {
    // The order of the members matters, since each is initialised from earlier ones: root and
    // repoDir need the temporary folder, and the registry variable needs the address of a running
    // hub.
    TempFolder temp{"models"};
    fs::path root = temp.path / "cache";
    fs::path repoDir = root / "neutts-2e";
    tolvek::testing::FakeHub hub;
    EnvironmentScope registry{"REGISTRY_URL", hub.baseUrl().c_str()};

    Fixture() {
        writeRepository(repoDir);
        for (const auto& entry : fs::recursive_directory_iterator(repoDir)) {
            if (!entry.is_regular_file()) continue;
            // The hub is keyed by the path inside the repository with forward slashes, the form in
            // which the files are requested.
            hub.addFile(kRepo, fs::relative(entry.path(), repoDir).generic_string(), readFile(entry.path()));
        }
        // Tests count requests from here on, so the count has to start at zero.
        hub.clearRequests();
    }
};

TEST(NeuTtsModels, LoadsFromTheCacheWithoutTheNetwork) {
    Fixture f;
    LogCapture log;
    const NeuTtsModels models = NeuTtsModels::load(f.root);
    EXPECT_TRUE(log.contains("NeuTtsModels: NeuTTS-2E assets found in cache at " + f.repoDir.string()));
    EXPECT_TRUE(f.hub.requests().empty());
    EXPECT_EQ(models.repoDir, f.repoDir);
    // The three models run on different units on purpose: a change that loads them with one shared
    // configuration fails on at least two of these lines.
    EXPECT_EQ(models.prefill->configuration().computeUnits, MLComputeUnits::all);
    EXPECT_EQ(models.decode->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(models.codec->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.tokenizer->tokenId("<|speech_0|>"), speechBase);
    // Two state names for each of the model's 28 layers.
    EXPECT_EQ(models.decode->makeState()->names().size(), 56u);
}

// Codec code c is the id of "<|speech_0|>" plus c: a tokenizer whose speech tokens leave a
// gap would turn codes into other codes, so it is refused when the models load.
TEST(NeuTtsModels, RefusesATokenizerWhoseSpeechTokensAreNotConsecutive) {
    const std::string rule = "; the 65536 tokens <|speech_0|>... must take consecutive ids";
    // Each case edits the list of added tokens: an id out of line in the middle, then the last
    // token missing, then the first. Token 40000 should have id 1024 + 40000 = 41024.
    const std::vector<std::pair<std::function<void(nlohmann::json&)>, std::string>> cases{
        {[](nlohmann::json& added) {
             for (auto& token : added)
                 if (token["content"] == "<|speech_40000|>") token["id"] = 500;
         },
         "<|speech_40000|> has id 500, not 41024"},
        {[](nlohmann::json& added) {
             added.erase(std::remove_if(added.begin(), added.end(),
                                        [](const nlohmann::json& token) { return token["content"] == "<|speech_65535|>"; }),
                         added.end());
         },
         "<|speech_65535|> is missing"},
        {[](nlohmann::json& added) {
             added.erase(std::remove_if(added.begin(), added.end(),
                                        [](const nlohmann::json& token) { return token["content"] == "<|speech_0|>"; }),
                         added.end());
         },
         "<|speech_0|> is missing"},
    };
    for (const auto& [change, problem] : cases) {
        SCOPED_TRACE(problem);
        // A fresh repository for each case, because the change is written into the cached file and
        // would carry over to the next one.
        Fixture f;
        auto tokenizer = nlohmann::json::parse(readFile(f.repoDir / "tokenizer.json"));
        change(tokenizer["added_tokens"]);
        writeText(f.repoDir / "tokenizer.json", tokenizer.dump());
        // The files are all present, so the cache check passes and the refusal comes from the
        // content of the tokenizer.
        EXPECT_EQ(failureText([&] { NeuTtsModels::load(f.root); }), "Malformed tokenizer.json: " + problem + rule);
    }
}

TEST(NeuTtsModels, DownloadsAndFetchesMissingSpeakerReferences) {
    Fixture f;
    const auto& speakers = NeuTtsConstants::speakers();
    // One missing reference is enough for the cache to count as incomplete, although the models
    // themselves are there.
    fs::remove(f.repoDir / "samples" / (speakers[1] + ".json"));
    LogCapture log;
    NeuTtsModels::load(f.root);
    EXPECT_TRUE(log.contains("Downloading NeuTTS-2E CoreML assets from HuggingFace\u2026"));
    EXPECT_EQ(readFile(f.repoDir / "samples" / (speakers[1] + ".json")), referenceJson(5));
    // At least one request, not exactly one: the test does not fix how often the file is asked
    // for.
    EXPECT_GE(f.hub.countRequests("/" + kRepo + "/resolve/main/samples/" + speakers[1] + ".json"), 1u);
    // A reference already on disk is not requested again.
    EXPECT_EQ(f.hub.countRequests("/" + kRepo + "/resolve/main/samples/" + speakers[0] + ".json"), 0u);
}

TEST(NeuTtsModels, AReferenceTheHubLacksFailsTheLoadAndKeepsEarlierOnes) {
    Fixture f;
    const auto& speakers = NeuTtsConstants::speakers();
    // Two references are gone but the hub lacks just the later one, so the load restores the first
    // before it fails on the other.
    for (std::size_t i : {0, 2}) fs::remove(f.repoDir / "samples" / (speakers[i] + ".json"));
    f.hub.removeFile(kRepo, "samples/" + speakers[2] + ".json");
    try {
        NeuTtsModels::load(f.root);
        // Reached only when the load returns normally; without it the test would pass if no
        // exception came at all.
        ADD_FAILURE() << "loaded";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_EQ(error.description(), "neutts samples/" + speakers[2] + ".json");
        EXPECT_EQ(error.statusCode(), 404);
    }
    // The file fetched before the failure stays, so a later load does not start from nothing.
    EXPECT_TRUE(fs::exists(f.repoDir / "samples" / (speakers[0] + ".json")));
}

TEST(NeuTtsModels, DownloadsOnlyIntoTheRepositoryFolderOfARealRoot) {
    Fixture f;
    // A root of "/" and an empty root both end in a file system error, and the check after the
    // loop shows that this happens before the hub is asked for anything.
    for (const fs::path& root : {fs::path("/"), fs::path()}) {
        SCOPED_TRACE(root.string());
        EXPECT_THROW(NeuTtsModels::load(root), fs::filesystem_error);
    }
    EXPECT_TRUE(f.hub.requests().empty());
}

TEST(NeuTtsModels, DefaultRootIsTheTtsCacheModelsFolder) {
    Fixture f;
    EnvironmentScope cache("XDG_CACHE_HOME", f.temp.path.c_str());
    // The default root is "kelvane/Models" under XDG_CACHE_HOME, not the fixture's own "cache"
    // folder, so the repository is written a second time at that place.
    const fs::path repo = f.temp.path / "kelvane" / "Models" / "neutts-2e";
    writeRepository(repo);
    const NeuTtsModels models = NeuTtsModels::load();
    EXPECT_EQ(models.repoDir, repo);
    EXPECT_TRUE(f.hub.requests().empty());
}

TEST(NeuTtsManager, StartsWithoutModelsAndLoadsThemOnce) {
    Fixture f;
    EnvironmentScope cache("XDG_CACHE_HOME", f.temp.path.c_str());
    writeRepository(f.temp.path / "kelvane" / "Models" / "neutts-2e");
    NeuTtsManager manager;
    EXPECT_FALSE(manager.hasModels());
    EXPECT_EQ(NeuTtsManager::logger().category(), "NeuTtsManager");
    LogCapture log;
    int reports = 0;
    manager.initialize([&](const DownloadProgress&) { ++reports; });
    // The second call finds the models loaded and does nothing, which is why the "ready" line is
    // counted once below.
    manager.initialize();
    EXPECT_TRUE(manager.hasModels());
    int ready = 0;
    for (const auto& [level, line] : log.lines()) ready += line == "NeuTtsManager: NeuTTS-2E models ready";
    EXPECT_EQ(ready, 1);
    // Everything came from the cache, so there was no download progress to report.
    EXPECT_EQ(reports, 0);

    // Refused arguments leave the models loaded and run no model.
    for (const auto& [speaker, emotion] :
         std::vector<std::pair<std::string, std::string>>{{"nobody", "neutral"}, {NeuTtsConstants::defaultSpeaker(), "Happy"}})
        EXPECT_THROW(manager.synthesize("Hello.", speaker, emotion, 1.0f, 50, 1), PromptError);
    // An unknown speaker and a wrongly capitalised emotion are rejected as prompt errors, after
    // which the manager can still be used without initialising it again.
    EXPECT_TRUE(manager.hasModels());
}

TEST(NeuTtsManager, TimingLineCarriesDurationsAndCountsOnly) {
    NeuTtsSynthesizer::Result result;
    // 36000 samples at 24000 per second are 1.50 s, and 75 codes of 480 samples each give the same
    // 36000.
    result.samples.assign(36000, 0.0f);
    result.codeCount = 75;
    result.prefillSeconds = 0.1234;
    result.decodeSeconds = 2.0;
    result.generatedTokenCount = 80;
    result.codecSeconds = 0.05;
    // The decode figure is an average: 2.0 s over 80 tokens is 25.0 ms. 0.1234 s is shown as whole
    // milliseconds, 123.
    EXPECT_EQ(NeuTtsManager::timingLine(result), "Synthesized 1.50s (75 codes): prefill 123ms, decode 25.0ms/token, codec 50ms");
    result.generatedTokenCount = 0;
    // With no tokens the time is divided by one instead of zero, so the full 2000.0 ms appears.
    EXPECT_EQ(NeuTtsManager::timingLine(result), "Synthesized 1.50s (75 codes): prefill 123ms, decode 2000.0ms/token, codec 50ms");
}

} // namespace
} // namespace kelvane::testing::neutts
