#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"

#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"
#include "tests/speech/ASR/Parakeet/SlidingWindow/SlidingWindowTestSupport.h"
#include "tests/speech/ASR/Parakeet/support/CtcFixtures.h"
#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <thread>

namespace kelvane {
namespace {

using namespace slidingtest;
using oracle::Item;

constexpr int framesPerSecond = 16000 / 1280; // 12.5

// One-token words from `firstId` on, `count` of them, each `span` blocks long with the
// given duration bin (the oracle's confidence is 0.5 + 0.1 x bin).
std::vector<Item> words(int count, int bin, int span = 4, int firstId = 200) {
    std::vector<Item> script;
    for (int k = 0; k < count; ++k) script.push_back({firstId + k, bin, span});
    return script;
}

std::vector<Item> joined(std::initializer_list<std::vector<Item>> parts) {
    std::vector<Item> script;
    for (const auto& part : parts) script.insert(script.end(), part.begin(), part.end());
    return script;
}

// Audio of a script, padded with silence to `seconds` when given.
std::vector<float> audioOf(const std::vector<Item>& script, double seconds = 0) {
    auto samples = oracle::render(script);
    if (seconds > 0) samples.resize(static_cast<std::size_t>(seconds * 16000), 0.0f);
    return samples;
}

// The text of the script's tokens whose head frame passes `keep`.
std::string textWhere(const std::vector<Item>& script, const std::function<bool(int frame)>& keep) {
    const auto expectation = oracle::expect(script);
    std::vector<Item> kept;
    for (std::size_t i = 0; i < expectation.ids.size(); ++i)
        if (keep(expectation.frames[i])) kept.push_back({expectation.ids[i], expectation.durations[i], 1});
    return scriptText(kept);
}

TEST(SlidingWindowAsrManager, StreamsWithoutLosingOrRepeatingWords) {
    const auto script = oracle::wordScript(40, AsrModelVersion::v3, 7);
    const auto run = transcribe(audioOf(script));
    EXPECT_EQ(run.text, scriptText(script));
    // Windows at 13, 24 and 35 s, then the rest: one update each, no token in two of them.
    ASSERT_EQ(run.updates.size(), 4u);
    std::vector<std::int64_t> ids;
    for (const auto& update : run.updates) ids.insert(ids.end(), update.tokenIds.begin(), update.tokenIds.end());
    std::vector<std::int64_t> expected;
    for (const auto& item : tokensOf(script)) expected.push_back(item.id);
    EXPECT_EQ(ids, expected);
    // Timings are stream-relative: the last update's tokens lie in the last seconds.
    ASSERT_FALSE(run.updates.back().tokenTimings.empty());
    EXPECT_GT(run.updates.back().tokenTimings.front().startTime, 30.0);
}

TEST(SlidingWindowAsrManager, AWindowOverItsTokenLimitLeavesTheRestToTheNext) {
    // A word on every block for 30 s: the first window holds 162 of them, more than the 150
    // a window decodes, and the next ones start where the limit stopped them.
    std::vector<Item> script;
    for (int k = 0; k < 375; ++k) script.push_back({200 + k, 1, 1});
    const auto run = transcribe(audioOf(script));
    EXPECT_EQ(run.text, scriptText(script));
}

TEST(SlidingWindowAsrManager, TwentyMinutesWithoutDuplicatedOrLostWords) {
    const auto script = oracle::wordScript(1200, AsrModelVersion::v3, 11);
    const auto audio = audioOf(script, 1200.0);
    const auto run = transcribe(audio);
    const auto expected = scriptText(script);
    EXPECT_EQ(run.text.size(), expected.size());
    EXPECT_TRUE(run.text == expected) << "the transcript differs from the script";
    EXPECT_EQ(run.failedWindows, 0);
}

// At the final seam a word decoded by the earlier window never comes out twice, and a word
// said twice is kept: the final window goes on where the earlier one stopped, or, when the
// earlier window's last token would run past its end, on that token's frame. Twelve seconds
// decode as [0, 176000) and the final window [144000, 192000), 11.2 s as [0, 176000) and
// [144000, 179200): windows that start half a frame into block 112. Thirty seconds end with
// [320000, 480000), which starts on a frame.
TEST(SlidingWindowAsrManager, TheFinalSeamNeitherRepeatsAWordNorDropsOneSaidTwice) {
    const int other = 300, bye = 250;
    struct Case {
        const char* name;
        double seconds;
        int bin; // of every token: its duration in frames
        int otherBlock, byeBlock;
        std::optional<int> againBlock; // the word said a second time
        std::vector<int> ids;
    };
    const Case cases[] = {
        // The final window decodes "other" (before its emit limit) and then "bye" again.
        {"12 s, bye decoded twice at the seam", 12.0, 4, 120, 130, std::nullopt, {other, bye}},
        {"11.2 s, bye decoded twice at the seam", 11.2, 2, 125, 134, std::nullopt, {other, bye}},
        {"30 s, bye decoded twice at a seam on a frame", 30.0, 4, 285, 292, std::nullopt, {other, bye}},
        // The first window reaches "bye" but its duration would run past the window's end:
        // the final window emits it, once.
        {"11.2 s, bye the first window cannot emit", 11.2, 4, 125, 134, std::nullopt, {other, bye}},
        // "bye" ends the earlier window; the final window emits it once more a few frames on.
        {"12 s, bye at 133 and again at 137", 12.0, 4, 100, 133, 137, {other, bye, bye}},
        {"11.2 s, bye at 135 and again at 137", 11.2, 2, 100, 135, 137, {other, bye, bye}},
        {"12 s, bye at 130 and again at 136", 12.0, 4, 100, 130, 136, {other, bye, bye}},
        {"12 s, bye at 133 and again at 138", 12.0, 4, 100, 133, 138, {other, bye, bye}},
        {"30 s, bye at 297 and again at 300", 30.0, 2, 280, 297, 300, {other, bye, bye}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Item> script{oracle::pause(c.otherBlock), {other, c.bin, c.byeBlock - c.otherBlock}, {bye, c.bin, 1}};
        auto audio = audioOf(script, c.seconds);
        if (c.againBlock) std::fill_n(audio.begin() + *c.againBlock * 1280, 1280, -oracle::tokenLevel(bye, c.bin));
        const auto run = transcribe(audio, SlidingWindowAsrConfig::defaultConfig(), repeatingOnce(oracleModels(), bye, c.bin));
        std::vector<std::int64_t> ids;
        for (const auto& update : run.updates) ids.insert(ids.end(), update.tokenIds.begin(), update.tokenIds.end());
        EXPECT_EQ(ids, std::vector<std::int64_t>(c.ids.begin(), c.ids.end()));
        std::vector<Item> spoken;
        for (const int id : c.ids) spoken.push_back({id, c.bin, 1});
        EXPECT_EQ(run.text, scriptText(spoken));
    }
}

TEST(SlidingWindowAsrManager, ConfirmationByContextAndConfidence) {
    const struct {
        const char* name;
        std::vector<Item> script;
        double seconds;
        float confidence; // of the first window
        bool confirmed;
        const char* reason; // of its debug line, when volatile
    } cases[] = {
        {"6 s in all: too little context", words(10, 4), 6.0, 0.9f, false, "insufficient context (6.0s)"},
        {"confident window after 13 s", words(60, 4), 30.0, 0.9f, true, nullptr},
        {"0.8 is below 0.85", words(60, 3), 30.0, 0.8f, false, "low confidence"},
        // The first window decodes frames 0 to 162: 16 words at 0.9 and 24 at 0.8.
        {"0.84 is below 0.85", joined({words(16, 4), words(24, 3, 4, 300), {oracle::pause(40)}, words(40, 4, 4, 400)}), 30.0, 0.84f,
         false, "low confidence"},
        {"silence: no tokens", {}, 6.0, 0.1f, false, "insufficient context (6.0s)"},
    };
    for (const auto& c : cases) {
        LogLines log({"SlidingWindowASR"});
        const auto run = transcribe(audioOf(c.script, c.seconds));
        ASSERT_FALSE(run.updates.empty()) << c.name;
        const auto& first = run.updates.front();
        EXPECT_NEAR(first.confidence, c.confidence, 1e-5) << c.name;
        EXPECT_EQ(first.isConfirmed, c.confirmed) << c.name;
        const auto volatileLines = log.startingWith("VOLATILE (");
        const auto confirmedLines = log.startingWith("CONFIRMED (");
        if (c.confirmed) {
            ASSERT_FALSE(confirmedLines.empty()) << c.name;
            EXPECT_NE(confirmedLines[0].find(", 13.0s context): promoted to confirmed; new volatile "), std::string::npos)
                << confirmedLines[0];
        } else {
            ASSERT_FALSE(volatileLines.empty()) << c.name;
            EXPECT_NE(volatileLines[0].find(std::string("): ") + c.reason + " - "), std::string::npos) << volatileLines[0];
        }
        if (c.script.empty()) {
            EXPECT_EQ(first.text, "");
            EXPECT_TRUE(first.tokenIds.empty());
            EXPECT_TRUE(first.tokenTimings.empty());
        }
        // Lengths and counts only: no word of the transcript reaches the log.
        for (const auto& line : log.texts()) {
            for (const auto& update : run.updates) {
                if (!update.text.empty()) {
                    EXPECT_EQ(line.find(update.text), std::string::npos) << line;
                }
            }
        }
    }
}

// Boosting on, with scripted CTC models and the fixture's tokenizer in a temporary data folder.
struct BoostingScope {
    BoostingScope() {
        const auto file = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m) / "tokenizer.json";
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << ctcfixture::tokenizerJson();
    }
    void configure(SlidingWindowAsrManager& recognizer) const {
        std::vector<std::vector<float>> scores(ctcfixture::windowFrames, std::vector<float>(ctcfixture::classes, 0.0f));
        for (auto& row : scores) row[ctcfixture::blankId] = 100.0f;
        recognizer.configureVocabularyBoosting(
            CustomVocabularyContext({CustomVocabularyTerm("Zentrix")}, 0.5f, -12.0f, 0.52f, 0.54f, 3),
            ctcfixture::scriptedModels(scores));
    }
    tolvek::testing::TempDir home;
    testing::EnvironmentScope xdg{"XDG_DATA_HOME", home.path().c_str()};
};

TEST(SlidingWindowAsrManager, UnconfirmedWindowsKeepTheirTextUntilAConfirmationPromotesIt) {
    // Windows 1 to 3 hold only unsure words (confidence 0.5); window 4 (frames 437 to 575)
    // only sure ones (0.9); then silence, so the flush adds nothing.
    const auto script = joined({words(109, 0), words(30, 4, 4, 400), {oracle::pause(30)}});
    BoostingScope boosting;
    const auto recognizer = SlidingWindowAsrManager::create();
    recognizer->loadModels(oracleModels());
    boosting.configure(*recognizer);
    const auto updates = recognizer->transcriptionUpdates();
    recognizer->startStreaming();
    streamAll(*recognizer, audioOf(script, 46.0));
    const std::string text = recognizer->finish();
    recognizer->cancel();
    const auto seen = drain(*updates);
    ASSERT_GE(seen.size(), 4u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_FALSE(seen[static_cast<std::size_t>(k)].isConfirmed) << k;
        EXPECT_FALSE(seen[static_cast<std::size_t>(k)].text.empty()) << k;
    }
    EXPECT_TRUE(seen[3].isConfirmed);
    // All four windows' texts, in order: the three volatile ones were promoted together.
    const std::string expected = seen[0].text + " " + seen[1].text + " " + seen[2].text + " " + seen[3].text;
    EXPECT_EQ(recognizer->confirmedTranscript(), seen[0].text + " " + seen[1].text + " " + seen[2].text);
    EXPECT_EQ(text, expected);
    EXPECT_EQ(text, scriptText(script));
}

TEST(SlidingWindowAsrManager, AFailedWindowIsSkippedCountedAndRecoveredFrom) {
    // 35 s: windows [0, 13 s), [9, 24 s), [20, 35 s) and the flush [31, 35 s). The marker at
    // 13.6 s lies in the second window only.
    const auto script = oracle::wordScript(35, AsrModelVersion::v3, 3);
    auto audio = audioOf(script, 35.0);
    std::fill_n(audio.begin() + 170 * 1280, 1280, failureMarker);

    LogLines log({"SlidingWindowASR"});
    const auto recognizer = SlidingWindowAsrManager::create();
    recognizer->loadModels(tapped(oracleModels(), failOnMarker()));
    const auto updates = recognizer->transcriptionUpdates();
    recognizer->startStreaming();
    streamAll(*recognizer, audio);
    const std::string text = recognizer->finish();
    recognizer->cancel();

    EXPECT_EQ(drain(*updates).size(), 3u) << "no update for the failed window";
    EXPECT_EQ(recognizer->failedWindowCount(), 1);
    // The first window reaches frame 163, the third starts afresh at frame 250.
    EXPECT_EQ(text, textWhere(script, [](int frame) { return frame < 163 || frame >= 250; }));

    // The failure and recovery lines, in order (other threads' lines may come between them).
    std::vector<LogLines::Line> recovery;
    for (const auto& line : log.lines()) {
        for (const char* prefix :
             {"Model processing error", "Attempting error recovery", "Recovering from", "Successfully reset decoder"})
            if (line.text.starts_with(prefix)) recovery.push_back(line);
    }
    ASSERT_EQ(recovery.size(), 4u);
    EXPECT_EQ(recovery[0].level, AppLogger::Level::error);
    EXPECT_TRUE(recovery[0].text.starts_with("Model processing error (window failure #1): Model processing failed: "))
        << recovery[0].text;
    EXPECT_NE(recovery[0].text.find("injected preprocessor failure"), std::string::npos) << recovery[0].text;
    EXPECT_EQ(recovery[1].level, AppLogger::Level::warning);
    EXPECT_TRUE(recovery[1].text.starts_with("Attempting error recovery for: Model processing failed: ")) << recovery[1].text;
    EXPECT_EQ(recovery[2].text, "Recovering from model processing error - resetting decoder state");
    EXPECT_EQ(recovery[3].text, "Successfully reset decoder state during error recovery");
    EXPECT_EQ(recovery[3].level, AppLogger::Level::info);
    EXPECT_EQ(log.startingWith("1 window(s) failed during streaming; transcript may be missing segments").size(), 1u);

    // reset() clears the count.
    recognizer->reset();
    EXPECT_EQ(recognizer->failedWindowCount(), 0);
}

TEST(SlidingWindowAsrManager, EveryWindowFailingThrowsTheLastError) {
    auto audio = audioOf(oracle::wordScript(20, AsrModelVersion::v3, 5), 20.0);
    std::fill_n(audio.begin() + 120 * 1280, 1280, failureMarker); // in both windows
    LogLines log({"SlidingWindowASR"});
    const auto recognizer = SlidingWindowAsrManager::create();
    recognizer->loadModels(tapped(oracleModels(), failOnMarker()));
    recognizer->startStreaming();
    streamAll(*recognizer, audio);
    try {
        recognizer->finish();
        ADD_FAILURE() << "finish() returned";
    } catch (const SlidingWindowAsrError& error) {
        EXPECT_EQ(error.errorCase(), SlidingWindowAsrError::Case::modelProcessingFailed);
    }
    EXPECT_EQ(
        log.startingWith("All 2 window(s) failed to process; throwing last error instead of returning an empty transcript").size(),
        1u);
    EXPECT_EQ(recognizer->failedWindowCount(), 2);
}

TEST(SlidingWindowAsrManager, AReplacedUpdateStreamEnds) {
    const auto recognizer = SlidingWindowAsrManager::create();
    recognizer->loadModels(oracleModels());
    const auto first = recognizer->transcriptionUpdates();
    const auto second = recognizer->transcriptionUpdates();
    EXPECT_EQ(first->next(), std::nullopt) << "the first reader sees the end";
    recognizer->startStreaming();
    const auto script = oracle::wordScript(8, AsrModelVersion::v3, 2);
    streamAll(*recognizer, audioOf(script));
    EXPECT_EQ(recognizer->finish(), scriptText(script));
    // The update stream stays open after finish(); cancel() ends it.
    EXPECT_FALSE(second->isFinished());
    recognizer->cancel();
    const auto updates = drain(*second);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].text, scriptText(script));
}

TEST(SlidingWindowAsrManager, StartFinishAndLifecycle) {
    // No models; an invalid configuration is refused first, models or not.
    auto bare = SlidingWindowAsrManager::create();
    try {
        bare->startStreaming();
        ADD_FAILURE() << "started without models";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
    }
    for (const bool loaded : {false, true}) {
        const auto tooLong = SlidingWindowAsrManager::create(SlidingWindowAsrConfig::custom(12, 0.9));
        if (loaded) tooLong->loadModels(oracleModels());
        EXPECT_THROW(tooLong->startStreaming(), SlidingWindowAsrError) << loaded;
    }

    // Nothing streamed: an empty transcript, nothing decoded.
    LogLines log({"SlidingWindowASR"});
    const auto recognizer = SlidingWindowAsrManager::create(SlidingWindowAsrConfig::streaming());
    EXPECT_EQ(log.startingWith("Initialized SlidingWindowAsrManager with config: chunk=11.0s left=2.0s right=2.0s").size(), 1u);
    recognizer->loadModels(oracleModels());
    recognizer->startStreaming(AudioSource::system);
    EXPECT_EQ(recognizer->source(), AudioSource::system);
    EXPECT_EQ(recognizer->finish(), "");
    EXPECT_EQ(recognizer->processedChunks(), 0);
    // Audio after finish() is dropped; the same result comes again.
    streamAll(*recognizer, audioOf(words(20, 4)));
    EXPECT_EQ(recognizer->finish(), "");
    recognizer->cleanup();
    EXPECT_EQ(log.startingWith("SlidingWindowAsrManager cancelled").size(), 1u);
    EXPECT_EQ(log.startingWith("SlidingWindowAsrManager resources cleaned up").size(), 1u);
    EXPECT_THROW(recognizer->startStreaming(), ASRError);
}

TEST(SlidingWindowAsrManager, AWindowInFlightDuringResetStaysOutOfTheNextStream) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    const auto recognizer = SlidingWindowAsrManager::create();
    recognizer->loadModels(tapped(oracleModels(), [gate](const WindowInput&) {
        std::unique_lock lock(gate->mutex);
        gate->entered = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open; });
    }));
    const auto updates = recognizer->transcriptionUpdates();
    recognizer->startStreaming();
    // 13 s: exactly the first window, which now waits in the preprocessor.
    streamAll(*recognizer, audioOf(words(40, 4), 13.0));
    {
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(120), [&] { return gate->entered; }));
    }
    std::atomic<bool> resetDone = false;
    std::thread resetter([&] {
        recognizer->reset();
        resetDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(resetDone) << "reset() returned while the window was in flight";
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->changed.notify_all();
    resetter.join();
    EXPECT_EQ(recognizer->volatileTranscript(), "");
    EXPECT_EQ(recognizer->confirmedTranscript(), "");

    // The next stream starts at sample 0 and holds only its own words.
    const auto next = words(15, 2, 4, 3000);
    streamAll(*recognizer, audioOf(next));
    EXPECT_EQ(recognizer->finish(), scriptText(next));
    // The update stream goes on across the reset: the window in flight, then the new stream's.
    recognizer->cancel();
    const auto seen = drain(*updates);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].text, scriptText(next));
    ASSERT_FALSE(seen[1].tokenTimings.empty());
    EXPECT_LT(seen[1].tokenTimings.front().startTime, 1.0) << "stream times start again from 0";
}

} // namespace
} // namespace kelvane
