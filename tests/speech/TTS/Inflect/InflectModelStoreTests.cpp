/*
 * Checks how Inflect model bundles are located, downloaded and loaded. ensureModels() returns one
 * variant's folder and downloads when a bundle is absent; the store's loadIfNeeded() goes through
 * it, remembers the folder and loads the encoder, so it has to run before encoder() or
 * synthesizer(). Buckets are loaded later, when a frame count first calls for them. The store
 * tests use a complete fixture folder, and the download tests a hub that serves both variants.
 */
#include "speech/Shared/Download/Repo.h"
#include "speech/TTS/Inflect/Assets/InflectModelStore.h"
#include "speech/TTS/Inflect/Assets/InflectResourceDownloader.h"
#include "speech/TTS/Inflect/InflectManager.h"
#include "support/InflectFixtures.h"
#include "support/InflectTestSupport.h"
#include "tests/speech/Shared/Download/HubTestSupport.h"
#include "tests/speech/TTS/StyleTTS2/support/StyleTTS2TestSupport.h"
#include "tests/support/FailureText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using Kind = InflectError::Kind;
using kelvane::testing::failureText;
using testing::inflectFailure;
using tolvek::ml::MLComputeUnits;

// There are eight sizes: 256 to 1024 in steps of 128, then 2048. The smallest that holds the
// frames wins, so 384 stays at 384, 385 goes to 512, and 1025 jumps to 2048. Zero frames still get
// 256.
TEST(InflectModelStore, BucketForEachEdge) {
    const std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> cases = {
        {0, 256},   {1, 256},   {256, 256},  {257, 384},   {384, 384},   {385, 512},   {640, 640},
        {641, 768}, {896, 896}, {897, 1024}, {1024, 1024}, {1025, 2048}, {2048, 2048}, {2049, std::nullopt},
    };
    for (const auto& [frames, bucket] : cases) EXPECT_EQ(InflectModelStore::bucketFor(frames), bucket) << frames;

    InflectModelStore store(InflectVariant::micro, fs::path("unused"), MLComputeUnits::cpuOnly);
    // The size is checked before the store's state: 2049 frames overflow even with nothing loaded,
    // while 10 frames fit and so get as far as the absent folder.
    EXPECT_EQ(
        inflectFailure([&] { store.synthesizer(2049); }),
        std::make_pair(Kind::durationOverflow,
                       std::string("Predicted duration 2049 frames exceeds the largest bucket (2048); shorten the input chunk.")));
    EXPECT_EQ(inflectFailure([&] { store.synthesizer(10); }).first, Kind::notInitialized) << "no repository folder yet";
    EXPECT_EQ(inflectFailure([&] { store.encoder(); }).first, Kind::notInitialized);
}

TEST(InflectModelStore, LoadsTheEncoderAtOnceAndBucketsOnFirstUse) {
    testing::InflectFixtureRoot fixture(InflectVariant::micro);
    testing::AllLogs logs;
    InflectModelStore store(InflectVariant::micro, fixture.root(), MLComputeUnits::cpuAndGPU);
    store.loadIfNeeded();
    // This line shows that a complete folder is used as it stands, without a download.
    EXPECT_TRUE(logs.contains("InflectResourceDownloader: Inflect micro models found in cache at " + fixture.folder().string()));
    EXPECT_TRUE(logs.contains("InflectModelStore: Inflect micro encoder loaded from " + fixture.folder().string()));
    EXPECT_EQ(store.encoder()->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(store.loadedBucketCount(), 0u);

    // 300 frames do not fit 256, so the 384 bucket is loaded, with the same compute units as the
    // encoder.
    const auto first = store.synthesizer(300);
    EXPECT_EQ(first.bucket, 384);
    EXPECT_EQ(first.model->bundlePath().filename(), "synthesizer_f384.mlmodelc");
    EXPECT_EQ(first.model->configuration().computeUnits, MLComputeUnits::cpuAndGPU);

    // A loaded bucket comes back without the disk or a log line.
    fs::remove_all(fixture.folder() / "synthesizer_f384.mlmodelc");
    testing::AllLogs again;
    // 384 frames fall into the same bucket as 300. Its bundle is gone from disk, so the equal
    // pointer can come only from the store's cache.
    EXPECT_EQ(store.synthesizer(384).model, first.model);
    EXPECT_FALSE(again.contains("bucket f384 loaded"));

    // After unload the encoder is gone and buckets load from disk again.
    store.unload();
    EXPECT_EQ(inflectFailure([&] { store.encoder(); }).first, Kind::notInitialized);
    EXPECT_EQ(store.repoDirectory(), fixture.folder());
    // unload() keeps the folder, so the store goes to disk and names the file it misses. Without a
    // folder the error would be notInitialized.
    EXPECT_EQ(inflectFailure([&] { store.synthesizer(300); }),
              std::make_pair(Kind::modelFileNotFound, std::string("Inflect model file not found: synthesizer_f384.mlmodelc")));
    EXPECT_EQ(store.loadedBucketCount(), 0u) << "a failed load caches nothing";
    // A bucket whose bundle is still on disk loads without another loadIfNeeded().
    EXPECT_EQ(store.synthesizer(200).bucket, 256);
}

TEST(InflectModelStore, ABrokenEncoderIsCorrupted) {
    testing::InflectFixtureRoot fixture(InflectVariant::nano);
    fs::remove_all(fixture.folder() / "encoder.mlmodelc" / "model.mil");
    // The bundle stays in place, so it counts as present and fails only when loaded. The temporary
    // stream closes at the end of this statement, which puts the text on disk before the store
    // reads it.
    std::ofstream(fixture.folder() / "encoder.mlmodelc" / "model.mil") << "not a program";
    InflectModelStore store(InflectVariant::nano, fixture.root(), MLComputeUnits::all);
    const auto [kind, text] = inflectFailure([&] { store.loadIfNeeded(); });
    EXPECT_EQ(kind, Kind::corruptedModel);
    EXPECT_EQ(text.rfind("Inflect model encoder.mlmodelc failed to load: ", 0), 0u) << text;
    // The folder is recorded before the encoder loads, so a known repoDirectory() does not mean
    // that the store is ready.
    EXPECT_EQ(store.repoDirectory(), fixture.folder());
}

// A hub serving the micro and nano fixture folders under the repository's sub-folders.
class InflectDownloadTest : public hubtest::HubTest {
protected:
    // Both variants are served, each under its own sub-folder, so a test can see that asking for
    // one does not fetch the other.
    void SetUp() override {
        HubTest::SetUp();
        for (const InflectVariant variant : InflectVariant::allCases()) {
            const fs::path generated = root() / "generated" / variant.rawValue();
            testing::writeInflectFolder(generated, variant);
            for (const auto& entry : fs::recursive_directory_iterator(generated)) {
                if (!entry.is_regular_file()) continue;
                hub.addFile("Drevani/inflect-v2-coreml",
                            variant.rawValue() + "/" + fs::relative(entry.path(), generated).generic_string(),
                            hubtest::readFile(entry.path()));
            }
        }
    }
    // SetUp() leaves this folder absent, so the first ensureModels() call on it has to download.
    fs::path models() const { return root() / "models"; }
    // Counts requests for file contents only. A result of 0 therefore does not mean that the hub
    // received no request at all.
    std::size_t fileRequests() const {
        std::size_t count = 0;
        for (const auto& request : hub.requests())
            if (request.path.find("/resolve/main/") != std::string::npos) ++count;
        return count;
    }
};

TEST_F(InflectDownloadTest, DownloadsWhenAnyModelIsMissingAndNotOtherwise) {
    testing::AllLogs logs;
    const fs::path folder = InflectResourceDownloader::ensureModels(InflectVariant::nano, models());
    EXPECT_EQ(folder, models() / "inflect-v2-coreml" / "nano");
    EXPECT_TRUE(logs.contains("InflectResourceDownloader: Downloading Inflect nano CoreML models from HuggingFace\u2026"));
    for (const char* name : {"encoder.mlmodelc", "synthesizer_f256.mlmodelc", "synthesizer_f2048.mlmodelc"})
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_FALSE(fs::exists(models() / "inflect-v2-coreml" / "micro"));

    // The download above filled the record, so it is emptied before checking that the next call
    // adds nothing.
    hub.clearRequests();
    EXPECT_EQ(InflectResourceDownloader::ensureModels(InflectVariant::nano, models()), folder);
    EXPECT_TRUE(hub.requests().empty()) << "all nine present: no request";

    // One absent bucket is enough to start a download, even with the encoder and the other buckets
    // in place.
    fs::remove_all(folder / "synthesizer_f2048.mlmodelc");
    InflectResourceDownloader::ensureModels(InflectVariant::nano, models());
    EXPECT_GT(fileRequests(), 0u);
    EXPECT_TRUE(fs::exists(folder / "synthesizer_f2048.mlmodelc"));
}

TEST_F(InflectDownloadTest, DefaultRootAndFailures) {
    // Without a directory argument the models go under the cache root, so the variable must point
    // into the test's folder before the call.
    hubtest::EnvironmentScope cache{"XDG_CACHE_HOME", (root() / "cache").string()};
    const fs::path folder = InflectResourceDownloader::ensureModels(InflectVariant::micro, std::nullopt);
    EXPECT_EQ(folder, root() / "cache" / "kelvane" / "Models" / "inflect-v2-coreml" / "micro");
    EXPECT_TRUE(fs::exists(folder / "encoder.mlmodelc"));

    // Switched only now, because the call above needs the hub. That call filled the default root
    // and not models(), so this one still has to download and fails.
    HFClient::setOfflineMode(true);
    const auto [kind, text] = inflectFailure([&] { InflectResourceDownloader::ensureModels(InflectVariant::micro, models()); });
    EXPECT_EQ(kind, Kind::downloadFailed);
    EXPECT_EQ(text.rfind("Inflect model download failed: ", 0), 0u) << text;
}

TEST_F(InflectDownloadTest, RefusesToDownloadOutsideItsOwnFolder) {
    // The root "/" and a repository folder that is a link to another place.
    EXPECT_EQ(inflectFailure([&] { InflectResourceDownloader::ensureModels(InflectVariant::micro, fs::path("/")); }).first,
              Kind::downloadFailed);
    // The variant's folder will be a link, so files written through it would land here. The link's
    // parent must exist before the link can be made.
    const fs::path elsewhere = root() / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "keep.txt") << "mine";
    fs::create_directories(models() / "inflect-v2-coreml");
    fs::create_directory_symlink(elsewhere, models() / "inflect-v2-coreml" / "micro");
    EXPECT_EQ(inflectFailure([&] { InflectResourceDownloader::ensureModels(InflectVariant::micro, models()); }).first,
              Kind::downloadFailed);
    // Covers both refused calls, the one for "/" and the one through the link.
    EXPECT_EQ(fileRequests(), 0u) << "nothing fetched";
    // Comparing the whole listing shows that no entry was added or removed. With a single entry,
    // the unspecified order of directory_iterator does not matter.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(elsewhere), fs::directory_iterator()),
              std::vector<fs::path>{elsewhere / "keep.txt"});
}

// Neither object is loaded or initialized here, so no hub is set up. An absent directory is
// reported as nullopt and not replaced by the default root.
TEST(InflectStoredDefaults, LoggersAndAbsentComponents) {
    InflectModelStore store(InflectVariant::nano, std::nullopt, MLComputeUnits::all);
    EXPECT_EQ(store.logger().category(), "InflectModelStore");
    EXPECT_EQ(store.logger().subsystem(), AppLogger::defaultSubsystem());
    EXPECT_FALSE(store.repoDirectory().has_value());
    EXPECT_EQ(store.loadedBucketCount(), 0u);
    EXPECT_EQ(inflectFailure([&] { store.encoder(); }).first, Kind::notInitialized);
    EXPECT_EQ(InflectResourceDownloader::logger().category(), "InflectResourceDownloader");

    // These values differ from the defaults of all, 0.667 and 1, so a getter that returned a
    // default would be noticed.
    InflectManager manager(InflectVariant::micro, std::nullopt, MLComputeUnits::cpuOnly, 0.5f, 1.25f);
    EXPECT_EQ(manager.logger().category(), "InflectManager");
    EXPECT_EQ(manager.logger().subsystem(), AppLogger::defaultSubsystem());
    EXPECT_EQ(manager.store(), nullptr);
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_FALSE(manager.hasPhonemizer());
    EXPECT_EQ(manager.variant(), InflectVariant::micro);
    EXPECT_FALSE(manager.directory().has_value());
    EXPECT_EQ(manager.computeUnits(), MLComputeUnits::cpuOnly);
    EXPECT_EQ(manager.noiseScale(), 0.5f);
    EXPECT_EQ(manager.speed(), 1.25f);
    EXPECT_EQ(InflectManager::sampleRate(), 24000);
}

} // namespace
} // namespace kelvane
