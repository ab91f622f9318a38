/*
 * Drives the diarizer manager through its public calls: installing models, processing samples or a
 * file, reporting progress, exporting and cancelling. Models arrive through initialize() or
 * prepareModels(), or process() loads them itself after checking the configuration. Most tests
 * provoke a failure and check which error surfaces and what state remains, such as the installed
 * models or temporary files. Environment variables and offline mode apply to the whole process, so
 * the tests that touch them affect more than their own manager.
 */
#include "tests/support/FailureText.h"
#include "SyntheticModels.h"

#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerManager.h"
#include "speech/Shared/AudioWAV.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/TaskCancellation.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

using namespace kelvane;
using namespace kelvane::testing;
namespace fs = std::filesystem;

namespace {

// Takes the configuration by value, so a test can go on changing its own copy for the next
// manager.
OfflineDiarizerManager readyManager(OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultConfig()) {
    OfflineDiarizerManager manager(std::move(config));
    manager.initialize(syntheticModels());
    return manager;
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnvironment {
public:
    // Copies the old value into a string before setting the new one, because setenv may invalidate
    // the pointer getenv returned.
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // A variable that was unset before is removed again, since an empty value is not the same as
    // no value.
    ~ScopedEnvironment() {
        if (saved_) ::setenv(name_, saved_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Not owned: the name must outlive the object, which the string literals used here do.
    const char* name_;
    // Empty if the variable was not set at construction.
    std::optional<std::string> saved_;
};

} // namespace

TEST(OfflineDiarizerManager, TwoVoicesOfTwentySecondsGiveTwoSpeakers) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.exposeChunkEmbeddings = true;
    auto manager = readyManager(config);
    std::mutex mutex;
    std::vector<std::pair<int64_t, int64_t>> progress;
    const auto result = manager.process(synthesizeMeeting({{0, 0.0, 9.0}, {1, 9.5, 20.0}}, 20.0), [&](int64_t done, int64_t expected) {
        // The lock lets the callback run on a thread other than the test's.
        std::lock_guard lock(mutex);
        progress.emplace_back(done, expected);
    });
    // Twenty seconds in steps of two make ten windows. Progress must count from 1 to 10 without
    // gaps or repeats, against a fixed total.
    ASSERT_EQ(progress.size(), 10u);
    for (size_t i = 0; i < progress.size(); ++i) EXPECT_EQ(progress[i], std::make_pair(int64_t(i + 1), int64_t{10}));

    ASSERT_EQ(result.segments.size(), 2u);
    EXPECT_NE(result.segments[0].speakerId, result.segments[1].speakerId);
    EXPECT_NEAR(result.segments[0].startTimeSeconds, 0.0, 0.5);
    EXPECT_NEAR(result.segments[0].endTimeSeconds, 9.0, 0.5);
    EXPECT_NEAR(result.segments[1].startTimeSeconds, 9.5, 0.5);
    EXPECT_NEAR(result.segments[1].endTimeSeconds, 20.0, 0.5);
    ASSERT_TRUE(result.speakerDatabase);
    EXPECT_EQ(result.speakerDatabase->size(), 2u);
    EXPECT_EQ(result.speakerDatabase->at(result.segments[0].speakerId).size(), 256u);
    ASSERT_TRUE(result.chunkEmbeddings);
    EXPECT_FALSE(result.chunkEmbeddings->empty());

    const auto& t = *result.timings;
    EXPECT_GE(t.postProcessingSeconds, 0.0);
    // The total is the sum of the six stages, not a separate clock reading, hence the tiny
    // tolerance.
    EXPECT_NEAR(t.totalProcessingSeconds,
                t.modelCompilationSeconds + t.audioLoadingSeconds + t.segmentationSeconds + t.embeddingExtractionSeconds +
                    t.speakerClusteringSeconds + t.postProcessingSeconds,
                1e-9);
}

TEST(OfflineDiarizerManager, RecordingsWithoutSpeech) {
    auto manager = readyManager();
    int calls = 0;
    // A null callback is allowed, and silence is reported with the same error as an empty
    // recording.
    EXPECT_EQ(failureText([&] { manager.process(std::vector<float>(16000 * 12, 0.0f), nullptr); }), "No speech detected in audio");
    EXPECT_EQ(failureText([&] { manager.process(std::vector<float>{}, [&](int64_t, int64_t) { ++calls; }); }),
              "No speech detected in audio");
    // Empty audio fails before any window is reported, even though expectedChunkCount(0) below is
    // 1.
    EXPECT_EQ(calls, 0);
    // Shorter than a step: one window, reported against one.
    std::vector<std::pair<int64_t, int64_t>> progress;
    // The single window is reported before the run fails for lack of speech.
    EXPECT_ANY_THROW(manager.process(std::vector<float>(100, 0.0f), [&](int64_t a, int64_t b) { progress.emplace_back(a, b); }));
    EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{1, 1}}));
    EXPECT_EQ(manager.expectedChunkCount(0), 1);
    // Windows start every 32000 samples, so one extra sample needs a second window.
    EXPECT_EQ(manager.expectedChunkCount(32001), 2);
}

TEST(OfflineDiarizerManager, ConfigurationAndModelFailuresComeFirst) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.clustering.threshold = 0.0;
    // Construction accepts the invalid threshold, and process() rejects it before it loads models,
    // so none are installed afterwards.
    OfflineDiarizerManager invalid(config);
    EXPECT_EQ(failureText([&] { invalid.process(std::vector<float>(1000, 0.1f)); }),
              "Invalid configuration: clustering.threshold must be within (0, 2], got 0.0");
    EXPECT_FALSE(invalid.models());

    // Without installed models a run loads them from the package's folder; offline and
    // with an empty folder that fails, and the failure is the run's.
    tolvek::testing::TempDir data;
    // Declared after the folder, so it is destroyed first and the variable is restored while the
    // folder object still exists.
    ScopedEnvironment xdg("XDG_DATA_HOME", data.path());
    ModelHub::setOfflineMode(true);
    OfflineDiarizerManager empty(OfflineDiarizerConfig::defaultConfig());
    EXPECT_NE(failureText([&] { empty.process(std::vector<float>(1000, 0.1f)); }), "");
    EXPECT_FALSE(empty.models());
    // Unlike process(), cluster() doesn't try to load models and reports that none are installed.
    EXPECT_EQ(failureText([&] { empty.cluster(PreparedDiarization{}); }), "Model not loaded: offline-diarizer");

    // Loading from a folder that holds the set installs it; a second call loads nothing.
    OfflineDiarizerManager loader(OfflineDiarizerConfig::defaultConfig());
    loader.prepareModels(syntheticModelsDirectory());
    ASSERT_TRUE(loader.models());
    // Keeps the first model for comparison: a reload would install a different one.
    const auto first = loader.models()->segmentationModel;
    loader.prepareModels(syntheticModelsDirectory());
    EXPECT_EQ(loader.models()->segmentationModel, first);
}

TEST(OfflineDiarizerManager, BrokenModelsFailTheRunWithoutReadingPastTheirOutputs) {
    // Twelve seconds give six windows, which is the batch of 6 in the first message. An output
    // with one window must be rejected by its shape before the other five are read.
    const auto audio = synthesizeMeeting({{0, 0.0, 6.0}, {1, 6.0, 12.0}}, 12.0);
    struct Row {
        Variant variant;
        std::string message;
    };
    const std::vector<Row> rows = {
        {Variant::segmentationSingleWindow, "Processing failed: Segmentation output [1, 589, 7] holds 1 windows for a batch of 6"},
        {Variant::pldaShortRho, "Processing failed: PldaRho rho output holds"},
        {Variant::embeddingShort, "Processing failed: Embedding model output embedding holds 128"},
        {Variant::fbankWithoutAudio, "Processing failed: FBANK model is missing `audio` multiarray input"},
    };
    for (const auto& row : rows) {
        OfflineDiarizerManager manager(OfflineDiarizerConfig::defaultConfig());
        manager.prepareModels(writeVariantRepository(row.variant));
        const auto message = failureText([&] { manager.process(audio); });
        // rfind from position 0 can match only at the start, so the expected text is a prefix and
        // the rest of the message may vary.
        EXPECT_EQ(message.rfind(row.message, 0), 0u) << message;
    }
}

TEST(OfflineDiarizerManager, ExportAndFileInput) {
    tolvek::testing::TempDir dir;
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.exportSettings.embeddingsPath = dir.file("missing/export.json");
    auto failing = readyManager(config);
    const auto audio = synthesizeMeeting({{0, 0.0, 6.0}, {2, 6.0, 12.0}}, 12.0);
    // The absent folder makes the write fail, and that failure ends the run instead of being
    // dropped.
    EXPECT_EQ(failureText([&] { failing.process(audio); }).rfind("Failed to export data: could not write", 0), 0u);

    config.exportSettings.embeddingsPath = dir.file("export.json");
    auto exporting = readyManager(config);
    const auto result = exporting.process(audio);
    EXPECT_FALSE(result.chunkEmbeddings); // only when asked for
    EXPECT_TRUE(fs::exists(dir.file("export.json")));

    // The file variant reads through a temporary file that is gone after the run.
    tolvek::testing::TempDir scratch;
    // Points temporary files at an empty folder, so anything the run leaves behind is easy to
    // detect.
    ScopedEnvironment tmp("TMPDIR", scratch.path());
    const auto bytes = AudioWAV::data(audio, 16000, false);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before it is read.
    std::ofstream(dir.file("meeting.wav"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const auto fromFile = readyManager().process(fs::path(dir.file("meeting.wav")));
    EXPECT_EQ(fromFile.segments.size(), 2u);
    EXPECT_TRUE(fs::is_empty(scratch.path()));
    EXPECT_ANY_THROW(readyManager().process(std::vector<float>{}));
    EXPECT_ANY_THROW(readyManager().process(fs::path(dir.file("silence.wav")))); // no such file
    // A run that fails must leave no temporary file either.
    EXPECT_TRUE(fs::is_empty(scratch.path()));
}

TEST(OfflineDiarizerManager, ACancelledTaskStopsTheRun) {
    auto manager = readyManager();
    tolvek::dispatch::CancellationToken token;
    // Cancelled before the run starts, so the outcome doesn't depend on timing. The scope makes
    // the token current for this block, and the run must notice it without being passed the token.
    token.cancel();
    TaskCancellation::Scope scope(token);
    EXPECT_THROW(manager.process(synthesizeMeeting({{0, 0.0, 12.0}}, 12.0)), CancellationError);
}

TEST(OfflineDiarizerManager, ForcedReloadDeletesTheCachedFolderAndKeepsTheOldSetOnFailure) {
    ModelHub::setOfflineMode(true); // the deleted folder cannot come back
    // The forced reload deletes the folder under this root, so the test writes its own repository
    // and leaves syntheticModelsDirectory() alone.
    const auto root = writeVariantRepository(Variant::good);
    OfflineDiarizerManager manager(OfflineDiarizerConfig::defaultConfig());
    manager.prepareModels(root);
    const auto installed = manager.models()->embeddingModel;
    // The third argument forces the reload: the cached folder is deleted first, and the load that
    // follows then fails.
    EXPECT_ANY_THROW(manager.prepareModels(root, std::nullopt, true));
    EXPECT_FALSE(fs::exists(root / "speaker-diarization"));
    // The new set must replace the old one only after loading succeeds, so the manager stays
    // usable after a failed reload.
    EXPECT_EQ(manager.models()->embeddingModel, installed);
}
