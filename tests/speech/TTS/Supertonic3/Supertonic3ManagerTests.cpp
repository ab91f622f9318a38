/*
 * Runs whole syntheses against a small fixture repository and checks audio, durations, logs,
 * errors and lifecycle. A manager has to be initialized before it can synthesize; it then holds a
 * store of models, cuts the text into chunks, and joins their audio with silence. Some tests build
 * a synthesizer directly on that store to look at one chunk and count the predictions of each
 * model. Expected lengths come from the fixture's duration for a given number of code points, and
 * seeded noise makes outputs comparable between runs.
 */
#include "speech/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3Synthesizer.h"
#include "speech/TTS/Supertonic3/Supertonic3Manager.h"
#include "tests/speech/TTS/Supertonic3/support/Supertonic3Fixtures.h"
#include "tests/speech/TTS/Supertonic3/support/Supertonic3TestSupport.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;
namespace Sampler = Supertonic3LatentSampler;
using tolvek::ml::MLComputeUnits;
using Kind = Supertonic3Error::Kind;
using VE = Supertonic3VectorEstimator;
using Q = Supertonic3Quantization;

// The samples of a fixture duration at 44100 Hz, as the synthesizer cuts them.
std::size_t samplesOf(float duration) { return static_cast<std::size_t>(static_cast<double>(duration) * 44100.0); }

// The repository is written once and read by the tests of this suite. A test that needs different
// files writes its own temporary directory, so the shared one must stay unchanged.
class Supertonic3ManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared = std::make_unique<tolvek::testing::TempDir>();
        writeRepository(fs::path(shared->path()) / "supertonic-3");
    }
    static void TearDownTestSuite() { shared.reset(); }
    static fs::path root() { return shared->path(); }

    // Builds and initializes a manager on the CPU only. Each call makes a new manager, so a test's
    // prediction counts are not mixed with those of another test.
    static std::unique_ptr<Supertonic3Manager> ready(VE option = VE::defaultOption(), const fs::path& at = root()) {
        auto manager = std::make_unique<Supertonic3Manager>(at, MLComputeUnits::cpuOnly, option);
        manager->initialize();
        return manager;
    }

    static inline std::unique_ptr<tolvek::testing::TempDir> shared;
};

TEST_F(Supertonic3ManagerTest, StartsNotReady) {
    Supertonic3Manager manager(root(), MLComputeUnits::all, VE::defaultOption());
    EXPECT_EQ(manager.logger().category(), "Supertonic3Manager");
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(manager.store(), nullptr);
    // The helper hands back the error's kind and its message, so both can be checked from one
    // failing call.
    const auto [kind, text] = supertonic3Failure([&] { manager.synthesize("Hello", "en", fixtureStyle()); });
    EXPECT_EQ(kind, Kind::notInitialized);
    EXPECT_EQ(text, "Supertonic3 manager has not been initialized. Call initialize() first.");
}

TEST_F(Supertonic3ManagerTest, JoinsTwoChunksWithSilence) {
    // Set up before the manager is created, so that the line logged during initialization is
    // captured as well.
    LogLines log({"Supertonic3Manager", "Supertonic3Synthesizer", "Supertonic3ModelStore"});
    auto manager = ready();
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_EQ(log.at(AppLogger::Level::info).back(), "Supertonic-3 ready (compute units: cpuOnly)");

    // "<en>Hello world.</en>" is 21 code points, "<en>Good day.</en>" 18.
    const std::string text = "Hello world.\n\nGood day.";
    const float first = fixtureDuration(21), second = fixtureDuration(18);
    const auto result = manager->synthesize(text, "en", fixtureStyle(), 2, 1.0f, 0.05f, Sampler::seededRandom(3));
    // The pause is 0.05 * 44100 = 2205 samples, placed once between the two chunks and not after
    // the last.
    ASSERT_EQ(result.samples.size(), samplesOf(first) + 2205 + samplesOf(second));
    EXPECT_FLOAT_EQ(result.duration, first + second + 0.05f);
    // The gap must be exact zeros. The two checks after it show that the ends carry sound, so an
    // all-zero result could not pass.
    for (std::size_t i = samplesOf(first); i < samplesOf(first) + 2205; ++i) ASSERT_EQ(result.samples[i], 0.0f) << i;
    EXPECT_NE(result.samples.front(), 0.0f);
    EXPECT_NE(result.samples.back(), 0.0f);

    // The user's words never reach the log.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.text.find("Hello"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("Good day"), std::string::npos) << line.text;
    }

    // No silence, and a negative one: chunks joined directly, the duration lowered.
    const auto direct = manager->synthesize(text, "en", fixtureStyle(), 2, 1.0f, 0.0f, Sampler::seededRandom(3));
    EXPECT_EQ(direct.samples.size(), samplesOf(first) + samplesOf(second));
    const auto negative = manager->synthesize(text, "en", fixtureStyle(), 2, 1.0f, -0.5f, Sampler::seededRandom(3));
    EXPECT_EQ(negative.samples.size(), samplesOf(first) + samplesOf(second));
    EXPECT_FLOAT_EQ(negative.duration, first + second - 0.5f);

    // A silence that cannot be a pause is refused before any model runs: the reported
    // duration would count it (these inserted nothing but were counted before).
    const struct {
        float silence;
        const char* text;
    } refused[] = {{std::numeric_limits<float>::quiet_NaN(), "nan"},
                   {std::numeric_limits<float>::infinity(), "inf"},
                   {600.5f, "600.5"},
                   {1e9f, "1e+09"}};
    // The count is taken after the successful runs above, so any prediction made by the refused
    // calls would show as a difference.
    const auto predictions = manager->store()->durationPredictor()->predictionCount();
    for (const auto& r : refused) {
        try {
            manager->synthesize(text, "en", fixtureStyle(), 1, 1.0f, r.silence, Sampler::seededRandom(3));
            ADD_FAILURE() << r.text << " accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()),
                      std::string("silenceDuration ") + r.text + " s is not a pause between chunks: at most 600 s");
        }
    }
    EXPECT_EQ(manager->store()->durationPredictor()->predictionCount(), predictions);

    // One chunk: its own samples and duration.
    const auto single = manager->synthesize("Hello world.", "en", fixtureStyle(), 2, 1.0f, 0.05f, Sampler::seededRandom(3));
    // With nothing to join, the requested 0.05 s of silence adds neither samples nor duration.
    EXPECT_EQ(single.samples.size(), samplesOf(first));
    EXPECT_FLOAT_EQ(single.duration, first);
}

TEST_F(Supertonic3ManagerTest, ChunksKoreanAndJapaneseAgainstTheShorterLimit) {
    auto manager = ready();
    EXPECT_EQ(manager->store()->computeUnits(), MLComputeUnits::cpuOnly);
    // 119 characters in words of four kana.
    std::string kana;
    // 24 words of four characters and 23 spaces make 96 + 23 = 119 characters.
    for (int i = 0; i < 24; ++i) kana += (i ? " " : "") + std::string("\u3042\u3044\u3046\u3048");
    // The same in Hangul syllables, which decompose into two or three letters each: chunks of 57
    // characters take more than the 128 code points the synthesizer reads, and are cut further.
    std::string hangul;
    // One word decomposes into 3 + 3 + 2 + 2 = 10 letters, so the whole text grows to 240 + 23 =
    // 263 code points. This is why equal character counts lead to more chunks here than for kana.
    for (int i = 0; i < 24; ++i) hangul += (i ? " " : "") + std::string("\uC548\uB155\uD558\uC138");
    struct Row {
        // A reference, so the strings have to outlive the rows; both are locals of the test.
        const std::string& text;
        const char* language;
        int chunks;
    };
    // The same kana text is cut into three chunks for Korean and Japanese but two for German, so
    // the limit follows the language argument and not the script of the text.
    for (const Row& row : {Row{kana, "ko", 3}, Row{kana, "ja", 3}, Row{kana, "de", 2}, Row{hangul, "ko", 5}}) {
        // A new capture for each row makes the first info line belong to that row's synthesis, not
        // to the initialization or an earlier row.
        LogLines log({"Supertonic3Manager"});
        manager->synthesize(row.text, row.language, fixtureStyle(), 1, 1.0f, 0.05f, Sampler::seededRandom(1));
        const auto lines = log.at(AppLogger::Level::info);
        ASSERT_FALSE(lines.empty());
        // rfind with position 0 matches only at the start of the line, so this is a prefix test.
        EXPECT_EQ(lines.front().rfind("Synthesizing " + std::to_string(row.chunks) + " chunk(s)", 0), 0u)
            << row.language << ": " << lines.front();
    }
}

TEST_F(Supertonic3ManagerTest, BucketedAndDynamicEstimatorsGiveTheSameAudio) {
    const std::string text = "Hello world.\n\nGood day.";
    std::vector<std::vector<float>> outputs;
    // Text, steps and seed are the same for the three estimators, which leaves the estimator as
    // the only source of a difference.
    for (const auto& option : {VE::aneBucketed(Q::int4), VE::fp16Dynamic(), VE::dynamic(Q::int8)}) {
        auto manager = ready(option);
        outputs.push_back(manager->synthesize(text, "en", fixtureStyle(), 3, 1.0f, 0.05f, Sampler::seededRandom(11)).samples);
    }
    ASSERT_EQ(outputs[0].size(), outputs[1].size());
    EXPECT_EQ(outputs[0], outputs[1]) << "padding and cropping leave the audio as it was";
    ASSERT_EQ(outputs[2].size(), outputs[1].size());
    // The int8 variant is only required to be close, within 0.001, and every 97th sample is
    // compared to keep the loop short.
    for (std::size_t i = 0; i < outputs[1].size(); i += 97) EXPECT_NEAR(outputs[2][i], outputs[1][i], 1e-3f) << i;

    // Different noise, different audio.
    auto manager = ready();
    // The default option picks the same int4 bucketed estimator as the first output, so only the
    // seed, 12 instead of 11, can change the audio.
    EXPECT_NE(manager->synthesize(text, "en", fixtureStyle(), 3, 1.0f, 0.05f, Sampler::seededRandom(12)).samples, outputs[0]);
}

TEST_F(Supertonic3ManagerTest, RunsTheModelsInOrderWithTheirTensors) {
    auto manager = ready();
    const auto store = manager->store();
    // Shares the manager's store, so predictions made through this synthesizer are counted on the
    // models read from that store below.
    Supertonic3Synthesizer synthesizer(store, Supertonic3UnicodeProcessor(fixtureIndexer()));
    EXPECT_EQ(synthesizer.logger().category(), "Supertonic3Synthesizer");

    // 2.0 s at speed 1: 88200 samples, latent length 29 in the 128 bucket.
    const std::string fortyPositions = std::string(30, 'a'); // "<en>" + 30 + "." + "</en>" = 40
    const auto result = synthesizer.infer(fortyPositions, "en", fixtureStyle(), 8, 1.0f, Sampler::seededRandom(5));
    EXPECT_FLOAT_EQ(result.duration, fixtureDuration(40));
    EXPECT_EQ(result.samples.size(), samplesOf(fixtureDuration(40)));
    // One prediction is made per step, hence 8. A length of 29 selects the same 128 bucket model
    // that the synthesis used. The vocoder runs once, after the steps.
    EXPECT_EQ(store->vectorEstimator(29).model->predictionCount(), 8u);
    EXPECT_EQ(store->vocoder()->predictionCount(), 1u);

    // With zero steps the vocoder hears the starting noise: each step's channel mean.
    const auto raw = synthesizer.infer(fortyPositions, "en", fixtureStyle(), 0, 1.0f, Sampler::seededRandom(5));
    // Repeats the sampling with the same duration, geometry and seed, which reproduces the noise
    // the synthesizer started from.
    const auto noise = Sampler::sampleNoisyLatent({fixtureDuration(40)}, 44100, 512, 6, 24, Sampler::seededRandom(5));
    ASSERT_EQ(noise.dims.length, 29);
    double mean = 0;
    // Index c * 29 is the first frame of channel c, so the loop averages frame 0 over the 144
    // channels, and the first audio sample has to match it.
    for (std::size_t c = 0; c < 144; ++c) mean += noise.noisyLatent[c * 29];
    EXPECT_NEAR(raw.samples[0], mean / 144.0, 1e-4);

    // Speed: 2.0 halves the duration, 0 or below counts as 0.05, no duration under 0.05 s.
    EXPECT_FLOAT_EQ(synthesizer.infer(fortyPositions, "en", fixtureStyle(), 1, 2.0f, Sampler::seededRandom(5)).duration,
                    fixtureDuration(40) / 2);
    // The text becomes "<en>a.</en>", 4 + 1 + 1 + 5 = 11 code points. Speed -3 counts as 0.05,
    // which makes the speech 20 times as long.
    EXPECT_FLOAT_EQ(synthesizer.infer("a", "en", fixtureStyle(), 1, -3.0f, Sampler::seededRandom(5)).duration,
                    fixtureDuration(11) / 0.05f);
    EXPECT_FLOAT_EQ(synthesizer.infer("a", "en", fixtureStyle(), 1, 1000.0f, Sampler::seededRandom(5)).duration, 0.05f);
}

TEST_F(Supertonic3ManagerTest, FeedsUnmappedCodePointsAsPaddingWithOneWarning) {
    auto manager = ready();
    Supertonic3Synthesizer synthesizer(manager->store(), Supertonic3UnicodeProcessor(fixtureIndexer()));
    LogLines log({"Supertonic3Synthesizer"});
    // '~' is a hole in the table, U+4E00 lies beyond it: -1 in the row, 0 at the model (a -1
    // there would add the fixture's 10 s penalty).
    const std::string text = "a~\u4E00";
    // Positions 0 to 3 hold "<en>" and position 4 the letter a, so index 5 is the '~'.
    ASSERT_EQ(synthesizer.processor().encode({text}, {"en"}).ids[0][5], -1);
    const auto result = synthesizer.infer(text, "en", fixtureStyle(), 1, 1.0f, Sampler::seededRandom(5));
    // Unmapped characters still take a position: 4 + 3 + 1 + 5 = 13 code points.
    EXPECT_FLOAT_EQ(result.duration, fixtureDuration(13));
    const auto warnings = log.at(AppLogger::Level::warning);
    ASSERT_EQ(warnings.size(), 1u);
    // Both unmapped characters are reported in one line by their number; the check below makes
    // sure the character itself is not written to the log.
    EXPECT_EQ(warnings[0].rfind("2 code points", 0), 0u) << warnings[0];
    EXPECT_EQ(warnings[0].find("~"), std::string::npos);

    synthesizer.infer("abc", "en", fixtureStyle(), 1, 1.0f, Sampler::seededRandom(5));
    // The capture is still the one from above, so the count stays at 1 unless the second text adds
    // a warning.
    EXPECT_EQ(log.at(AppLogger::Level::warning).size(), 1u) << "no further warning for a text without holes";
}

TEST_F(Supertonic3ManagerTest, RefusesDurationsThatCannotSizeTheAudio) {
    for (const auto variant : {DurationVariant::nan, DurationVariant::huge}) {
        tolvek::testing::TempDir dir;
        // Gives this case its own repository, whose duration model returns an unusable value.
        writeRepository(fs::path(dir.path()) / "supertonic-3", {variant, true, false});
        auto manager = ready(VE::fp16Dynamic(), dir.path());
        const auto [kind, text] = supertonic3Failure([&] { manager->synthesize("Hello", "en", fixtureStyle(), 2, 1.0f, 0.05f); });
        EXPECT_EQ(kind, Kind::inferenceFailed);
        EXPECT_EQ(text.rfind("Supertonic3 duration_predictor inference failed: ", 0), 0u) << text;
        const auto store = manager->store();
        // The bad value comes from the model, so the duration predictor has to run once before it
        // can be refused; the later models must not run.
        EXPECT_EQ(store->durationPredictor()->predictionCount(), 1u);
        EXPECT_EQ(store->textEncoder()->predictionCount(), 0u) << "refused before anything is sized from it";
        EXPECT_EQ(store->vectorEstimator(1).model->predictionCount(), 0u);
    }

    auto manager = ready();
    // A non-finite speed gives the same error kind as a bad prediction but a message that names
    // the speed.
    for (const float speed : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        const auto [kind, text] = supertonic3Failure([&] { manager->synthesize("Hello", "en", fixtureStyle(), 2, speed, 0.05f); });
        EXPECT_EQ(kind, Kind::inferenceFailed) << speed;
        EXPECT_EQ(text, "Supertonic3 duration_predictor inference failed: speed is not finite");
    }
    // Has to be checked before the next call, which succeeds and so does run the text encoder.
    EXPECT_EQ(manager->store()->textEncoder()->predictionCount(), 0u);
    // A finite speed so small it counts as 0.05 stays usable.
    EXPECT_NO_THROW(manager->synthesize("Hello", "en", fixtureStyle(), 1, 1e-30f, 0.05f));
}

TEST_F(Supertonic3ManagerTest, FailsOnBadInputsAndKeepsItsState) {
    auto manager = ready();
    // Whitespace and blank lines alone leave nothing to speak, so they fail just like an empty
    // string.
    for (const char* empty : {"", "   \n\n  "}) {
        const auto [kind, text] = supertonic3Failure([&] { manager->synthesize(empty, "en", fixtureStyle()); });
        EXPECT_EQ(kind, Kind::emptyText);
        EXPECT_EQ(text, "Supertonic3 received empty text after normalization.");
    }
    EXPECT_EQ(supertonic3Failure([&] { manager->synthesize("Hello", "zh", fixtureStyle()); }).first, Kind::unsupportedLanguage);
    EXPECT_EQ(manager->store()->durationPredictor()->predictionCount(), 0u) << "no model ran for an unknown language";

    auto style = fixtureStyle();
    // The expected shape [1, 8, 16] needs 128 values, so 100 no longer fit.
    style.dpValues.resize(100);
    const auto [kind, text] = supertonic3Failure([&] { manager->synthesize("Hello", "en", style); });
    EXPECT_EQ(kind, Kind::invalidTensorShape);
    EXPECT_EQ(text.rfind("Supertonic3 tensor tensor shape mismatch: expected [1, 8, 16], got len=100 (", 0), 0u) << text;
    // A failed synthesis does not take the manager out of its ready state.
    EXPECT_TRUE(manager->isAvailable());

    // Latent lengths beyond the largest bucket: the bucket error.
    auto longStyle = fixtureStyle();
    // 512 frames of 3072 samples hold about 35.67 s. The slow speed stretches the 79 code points
    // of this text past that, yet not past the 600 s limit, so the failure comes from choosing a
    // bucket and not from the duration check.
    const auto tooLong = supertonic3Failure([&] { manager->synthesize(std::string(69, 'a'), "en", longStyle, 1, 0.01f, 0.0f); });
    EXPECT_EQ(tooLong.first, Kind::inferenceFailed);
    EXPECT_NE(tooLong.second.find("exceeds largest ANE bucket 512"), std::string::npos) << tooLong.second;
}

TEST_F(Supertonic3ManagerTest, InitializesOnceAndAgainAfterCleanup) {
    auto manager = ready();
    // Kept across the cleanup so that the old store can still be questioned afterwards and
    // compared with the new one.
    const auto store = manager->store();
    manager->initialize();
    EXPECT_EQ(manager->store(), store) << "a second initialize does nothing";

    manager->cleanup();
    EXPECT_FALSE(manager->isAvailable());
    EXPECT_EQ(manager->store(), nullptr);
    EXPECT_EQ(supertonic3Failure([&] { store->textEncoder(); }).first, Kind::notInitialized) << "the old store was unloaded";
    // A second cleanup in a row must be harmless.
    manager->cleanup();

    manager->initialize();
    EXPECT_TRUE(manager->isAvailable());
    // Initializing after a cleanup builds a new store instead of reviving the unloaded one.
    EXPECT_NE(manager->store(), store);
    EXPECT_NO_THROW(manager->synthesize("Hello", "en", fixtureStyle(), 1, 1.0f, 0.05f));

    // The factory returns a manager that is already initialized, with no separate initialize call.
    const auto created = Supertonic3Manager::downloadAndCreate(root(), MLComputeUnits::all, VE::dynamic(Q::int8));
    EXPECT_TRUE(created->isAvailable());
    EXPECT_EQ(created->store()->computeUnits(), MLComputeUnits::all);
}

// json.dump of a table held as floats writes "12.0"; indent=2 puts each entry on a line.
TEST_F(Supertonic3ManagerTest, ReadsAnIndexerOfWholeNumbersWrittenAsFloats) {
    tolvek::testing::TempDir dir;
    const fs::path folder = fs::path(dir.path()) / "supertonic-3";
    writeRepository(folder);
    std::string text = "[";
    // The text holds only "[" before the first entry, so its size of 1 tells that no comma is due
    // yet.
    for (const std::int64_t id : fixtureIndexer()) text += (text.size() > 1 ? ",\n  " : "\n  ") + std::to_string(id) + ".0";
    writeText(folder / "unicode_indexer.json", text + "\n]");
    const std::string words = "Hello world.\n\nGood day.";
    auto manager = ready(VE::defaultOption(), dir.path());
    // The second manager reads the integer table of the shared repository. With equal seeds, equal
    // audio means both tables were read as the same ids.
    EXPECT_EQ(manager->synthesize(words, "en", fixtureStyle(), 2, 1.0f, 0.05f, Sampler::seededRandom(3)).samples,
              ready()->synthesize(words, "en", fixtureStyle(), 2, 1.0f, 0.05f, Sampler::seededRandom(3)).samples);
}

TEST_F(Supertonic3ManagerTest, RefusesAnIndexerThatIsNotAnArrayOfIntegers) {
    // The cases are an object, a fraction, a string, a truncated array, a number too large for a
    // 64-bit integer, and NaN, which JSON does not have. Whole numbers written as floats are
    // accepted, so 2.5 is refused for its fraction and not for its decimal point.
    for (const char* indexer : {R"({"a": 1})", "[1, 2.5]", "[1, \"2\"]", "[1,", "[1, 1e300]", "[1, NaN]"}) {
        tolvek::testing::TempDir dir;
        const fs::path folder = fs::path(dir.path()) / "supertonic-3";
        writeRepository(folder, {DurationVariant::perPosition, true, false});
        writeText(folder / "unicode_indexer.json", indexer);
        Supertonic3Manager manager(dir.path(), MLComputeUnits::cpuOnly, VE::fp16Dynamic());
        const auto [kind, text] = supertonic3Failure([&] { manager.initialize(); });
        EXPECT_EQ(kind, Kind::unicodeIndexerLoadFailed) << indexer;
        EXPECT_EQ(text.rfind("Supertonic3 unicode_indexer.json load failed: ", 0), 0u);
        // A failed initialization leaves the manager as it was before: not available and without a
        // store.
        EXPECT_FALSE(manager.isAvailable());
        EXPECT_EQ(manager.store(), nullptr);
    }
}

} // namespace
} // namespace kelvane::testing
