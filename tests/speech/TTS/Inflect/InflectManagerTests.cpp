/*
 * Checks InflectManager from construction to cleanup against small fixture models and a test hub.
 * The fixture writes the micro models to disk and serves the lexicon; a test then calls ready()
 * and compares the manager's audio, sample for sample, with chunkAudio() results joined by zeros.
 * Text tests reduce to the IPA path: with one seed, a sentence and its phonemes must give the same
 * samples. The G2P assets have to be served before initialize(), which loads the front end. A
 * model error makes initialize() throw, while a front end failure is logged there and thrown only
 * when text is synthesized.
 */
#include "speech/Shared/Download/Repo.h"
#include "speech/TTS/Inflect/Assets/InflectModelStore.h"
#include "speech/TTS/Inflect/InflectManager.h"
#include "speech/TTS/Inflect/InflectSymbols.h"
#include "speech/TTS/Inflect/Pipeline/InflectSynthesizer.h"
#include "speech/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2Phonemizer.h"
#include "support/InflectFixtures.h"
#include "support/InflectTestSupport.h"
#include "tests/speech/Shared/Download/HubTestSupport.h"
#include "tests/speech/TTS/G2P/support/G2PFixtures.h"
#include "tests/speech/TTS/StyleTTS2/support/StyleTTS2Fixtures.h"
#include "tests/speech/TTS/StyleTTS2/support/StyleTTS2TestSupport.h"
#include "tests/support/FailureText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using Kind = InflectError::Kind;
using kelvane::testing::failureText;
using testing::inflectFailure;
using tolvek::ml::MLComputeUnits;

const std::string notInitialized = "Inflect backend is not initialized; call initialize() first.";

std::string repeated(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

void append(std::vector<float>& to, const std::vector<float>& samples) { to.insert(to.end(), samples.begin(), samples.end()); }

// A hub serving the lexicon (and, on request, the G2P assets), a cache root of its own, and
// the micro fixture models already in a custom models directory.
class InflectManagerTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        testing::writeLexicon(root() / "lexicon");
        hub.addFile(Repo(Repo::kokoro).remotePath(), "us_lexicon_cache.json",
                    hubtest::readFile(root() / "lexicon" / "us_lexicon_cache.json"));
        // "ː" lasts ten frames, so 240 of them overflow the largest bucket.
        testing::InflectFixtureOptions options;
        // The half leaves room for float error in exp(log(x)): 9.5 rounds up to 10 frames, and 240
        // × 10 = 2400 is past the largest bucket, 2048.
        options.logwById[158] = std::log(9.5f);
        testing::writeInflectFolder(custom() / "inflect-v2-coreml" / "micro", InflectVariant::micro, options);
    }

    // Call this before initialize(). The model bundles are folders, so their files are served one
    // by one under paths relative to the generated folder.
    void serveG2P() {
        const fs::path generated = root() / "generated";
        testing::writeG2PFolder(generated);
        for (const auto& entry : fs::recursive_directory_iterator(generated)) {
            if (!entry.is_regular_file()) continue;
            hub.addFile(Repo(Repo::kokoro).remotePath(), fs::relative(entry.path(), generated).generic_string(),
                        hubtest::readFile(entry.path()));
        }
    }

    // Works without serveG2P() too, since initialize() does not throw when only the front end is
    // unavailable. Speed 1 leaves the fixture's durations unscaled, which the sample counts below
    // rely on.
    std::unique_ptr<InflectManager> ready() {
        auto manager = std::make_unique<InflectManager>(InflectVariant::micro, custom(), MLComputeUnits::all, 0.667f, 1.0f);
        manager->initialize();
        return manager;
    }

    // What one chunk gives on its own.
    static std::vector<float> chunkAudio(const InflectManager& manager, const std::string& chunk, std::uint64_t seed) {
        // Uses the manager's own store, which is null until initialize() has run. intersperse()
        // turns n symbols into 2n + 1 ids; the same ids, settings and seed give identical samples,
        // so tests can compare exactly.
        const InflectSynthesizer synthesizer(manager.store(), InflectVariant::micro);
        return synthesizer.synthesize(InflectSymbols::intersperse(InflectSymbols::sequence(chunk)), manager.noiseScale(),
                                      manager.speed(), seed);
    }

    fs::path custom() const { return root() / "custom"; }

    // Set while the fixture object is built, so the default cache root already lies in the test's
    // scratch folder when SetUp() runs.
    hubtest::EnvironmentScope cache{"XDG_CACHE_HOME", (fs::path(scratch.path()) / "cache").string()};
    hubtest::EnvironmentScope ci{"CI", std::nullopt};
};

// The constructor itself throws, so no models are needed. -0.0 compares equal to 0, and NaN makes
// ordered comparisons false, so a plain `speed <= 0` check would let NaN through.
TEST(InflectManagerCreation, RefusesASpeedThatIsNotPositiveAndFinite) {
    for (const float speed : {0.0f, -0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        EXPECT_EQ(inflectFailure([&] { InflectManager(InflectVariant::micro, std::nullopt, MLComputeUnits::all, 0.667f, speed); }),
                  std::make_pair(Kind::inputProcessingFailed,
                                 std::string("Inflect input processing failed: speed must be positive and finite")))
            << speed;
    }
    EXPECT_EQ(InflectManager(InflectVariant::nano, std::nullopt, MLComputeUnits::all, 0.667f, 1e-3f).speed(), 1e-3f);
}

// At 24000 samples a second, "?" gives 6720 samples or 280 ms, "." gives 5280 or 220 ms, and a
// chunk without a mark gives 1920 or 80 ms.
TEST(InflectManagerPauses, ByTheLastCharacterOfTheChunk) {
    // The last row fixes what counts as the last character: trailing spaces, tabs and no-break
    // spaces are passed over, but a newline is not. A combining accent merges with the "?" into a
    // different character, so the default of 1920 applies.
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {"ab?", 6720},    {"ab!", 5760},       {"ab.", 5280},      {"ab;", 3840},       {"ab:", 3120},
        {"ab,", 2160},    {"ab\u2026", 1920},  {"ab\u2014", 1920}, {"ab", 1920},        {"", 1920},
        {"ab? \t", 6720}, {"ab?\u00A0", 6720}, {"ab?\n", 1920},    {"ab?\u0301", 1920}, {"?", 6720},
    };
    for (const auto& [chunk, samples] : cases) EXPECT_EQ(InflectManager::pauseSamples(chunk), samples) << chunk;
}

TEST_F(InflectManagerTest, IpaChunksAreJoinedByThePauseOfTheChunkBefore) {
    const auto manager = ready();
    EXPECT_TRUE(manager->isAvailable());

    // Two chunks: twenty "a" and a mark, then 230 "b".
    const std::string tail = repeated("b", 230);
    // The head has 21 characters; with the space and 230 more the input reaches 252, over the
    // limit of 240, so it splits at the space.
    for (const std::string mark : {"?", "!", ".", ";", ":", ",", "\u2026", "\u2014"}) {
        const std::string head = repeated("a", 20) + mark;
        const auto output = manager->synthesizeIPA(head + " " + tail, 40);
        // The pause depends on the head's own mark, and the tail takes the next seed, 41. No
        // silence follows the last chunk.
        std::vector<float> expected = chunkAudio(*manager, head, 40);
        expected.resize(expected.size() + static_cast<std::size_t>(InflectManager::pauseSamples(head)), 0.0f);
        append(expected, chunkAudio(*manager, tail, 41));
        EXPECT_EQ(output, expected) << mark;
    }
    const auto question = manager->synthesizeIPA(repeated("a", 20) + "? " + tail, 40);
    // Each id lasts one frame of 256 samples here: 21 symbols become 2 × 21 + 1 = 43 frames and
    // 230 become 461, in total 11008 + 6720 + 118016 = 135744 samples.
    EXPECT_EQ(question.size(), 43u * 256u + 6720u + 461u * 256u);

    // A first chunk without a known symbol speaks nothing but keeps its pause.
    const auto skipped = manager->synthesizeIPA(repeated("1", 20) + " " + tail, 7);
    // The silent chunk still uses up its seed, so the tail takes 7 + 1 = 8. It ends in no mark,
    // hence 1920 zeros.
    std::vector<float> expected(1920, 0.0f);
    append(expected, chunkAudio(*manager, tail, 8));
    EXPECT_EQ(skipped, expected);

    // One chunk: no pause at all.
    EXPECT_EQ(manager->synthesizeIPA(repeated("a", 100), 3), chunkAudio(*manager, repeated("a", 100), 3));

    // Chunk k takes the seed plus k, wrapping around.
    const auto wrapped = manager->synthesizeIPA(repeated("a", 20) + ", " + tail, std::numeric_limits<std::uint64_t>::max());
    // The largest 64-bit value plus 1 is 0 in unsigned arithmetic, so the tail below uses seed 0.
    std::vector<float> wrappedExpected = chunkAudio(*manager, repeated("a", 20) + ",", std::numeric_limits<std::uint64_t>::max());
    wrappedExpected.resize(wrappedExpected.size() + 2160, 0.0f);
    append(wrappedExpected, chunkAudio(*manager, tail, 0));
    EXPECT_EQ(wrapped, wrappedExpected);

    // Chunking at 240 characters: 300 letters without a break make 240 + 60.
    const auto hard = manager->synthesizeIPA(repeated("a", 300), 1);
    // The cut falls between two letters, so the first chunk ends in no mark and gets the 1920
    // pause.
    EXPECT_EQ(hard.size(), 481u * 256u + 1920u + 121u * 256u);

    for (const std::string blank : {"", "   "})
        EXPECT_EQ(failureText([&] { manager->synthesizeIPA(blank, 1); }),
                  "Inflect input processing failed: no speakable phonemes in input");
    EXPECT_EQ(failureText([&] { manager->synthesizeIPA("123", 1); }), "Inflect input processing failed: synthesis produced no audio");
    // The limit counts characters, not UTF-8 bytes: all 240 stay in one chunk. Two halves of 120
    // would need 1200 + 121 = 1321 frames each and would fit a bucket.
    EXPECT_EQ(inflectFailure([&] { manager->synthesizeIPA(repeated("\u02D0", 240), 1); }).first, Kind::durationOverflow)
        << "a chunk's synthesizer error passes unchanged";
    // Nothing is needed of the text front end for IPA.
    EXPECT_EQ(failureText([&] { manager->synthesizeIPA("h\u0259lo\u028A", 1); }), "");
}

TEST_F(InflectManagerTest, TextGoesThroughTheStyleTTS2PhonemizerAndNeverReachesTheLog) {
    serveG2P();
    testing::AllLogs logs;
    const auto manager = ready();
    EXPECT_TRUE(manager->hasPhonemizer());
    EXPECT_TRUE(logs.contains("InflectManager: Inflect micro ready \u2014 lexicon 4 entries, compute all"));
    EXPECT_FALSE(logs.contains("English frontend load failed"));

    const std::string ipa =
        StyleTTS2Phonemizer({{"hello", {"h", "\u0259", "l", "O"}}, {"world", {"w", "\u025C", "\u0279", "l", "d"}}}, {})
            .phonemize("Hello, world!");
    EXPECT_EQ(ipa, "h\u0259lo\u028A , w\u025C\u0279ld !");
    EXPECT_EQ(manager->synthesize("Hello, world!", 12), manager->synthesizeIPA(ipa, 12));

    // A second initialize does nothing.
    const auto store = manager->store();
    testing::AllLogs second;
    manager->initialize();
    EXPECT_EQ(manager->store(), store);
    // rfind(text, 0) can match only at the start of the line, so this forbids lines that begin
    // with "Inflect". The equal store pointer shows that the models were not replaced.
    for (const auto& line : second.lines()) EXPECT_EQ(line.rfind("Inflect", 0), std::string::npos) << line;

    const std::string marker = "Quorvexil";
    EXPECT_FALSE(manager->synthesize("hello " + marker + ".", 2).empty());
    EXPECT_FALSE(manager->synthesizeIPA(marker, 2).empty());
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(marker), std::string::npos) << line;
}

TEST_F(InflectManagerTest, WithoutTheG2PAssetsTextSynthesisSaysWhyAndIpaStillWorks) {
    testing::AllLogs logs;
    const auto manager = ready();
    EXPECT_TRUE(manager->isAvailable()) << "the models are loaded";
    // True although the front end failed to load, so this flag does not promise that text
    // synthesis works.
    EXPECT_TRUE(manager->hasPhonemizer());
    std::size_t warnings = 0;
    for (const auto& line : logs.lines())
        if (line.rfind("InflectManager: English frontend load failed (", 0) == 0) {
            ++warnings;
            EXPECT_NE(line.find("); text synthesis unavailable, use synthesize(ipa:). Detail: "), std::string::npos) << line;
        }
    EXPECT_EQ(warnings, 1u);

    // The error reaches the caller only now, and carries the StyleTTS2 message so that the cause
    // is not lost.
    const auto [kind, text] = inflectFailure([&] { manager->synthesize("Hello, world!", 1); });
    EXPECT_EQ(kind, Kind::phonemizationFailed);
    EXPECT_EQ(text.rfind("Inflect phonemization failed: English front end unavailable: StyleTTS2 download failed: ", 0), 0u) << text;
    EXPECT_FALSE(manager->synthesizeIPA("h\u0259lo\u028A", 1).empty());

    // After cleanup a new initialize tries the front end again.
    manager->cleanup();
    // Served only at this point, so that the first initialize() had to fail and the second can
    // succeed.
    serveG2P();
    manager->initialize();
    EXPECT_EQ(manager->synthesize("Hello, world!", 1), manager->synthesizeIPA("h\u0259lo\u028A , w\u025C\u0279ld !", 1));
}

TEST_F(InflectManagerTest, LifecycleAndDefaults) {
    InflectManager manager(InflectVariant::micro, custom(), MLComputeUnits::all, 0.667f, 1.0f);
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(failureText([&] { manager.synthesize("Hello", 1); }), notInitialized);
    EXPECT_EQ(failureText([&] { manager.synthesizeIPA("a", 1); }), notInitialized);
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(manager.store(), nullptr);
    EXPECT_EQ(failureText([&] { manager.synthesizeIPA("a", 1); }), notInitialized);
    EXPECT_EQ(failureText([&] { manager.synthesize("a", 1); }), notInitialized);
    manager.initialize();
    EXPECT_FALSE(manager.synthesizeIPA("a", 1).empty());

    const auto created = InflectManager::downloadAndCreate(InflectVariant::micro, custom());
    EXPECT_TRUE(created->isAvailable());
    EXPECT_EQ(created->noiseScale(), 0.667f);
    EXPECT_EQ(created->speed(), 1.0f);
    EXPECT_EQ(created->computeUnits(), MLComputeUnits::all);
    // Read from the loaded model, which shows that the setting reaches the encoder and is not
    // merely stored in the manager.
    EXPECT_EQ(created->store()->encoder()->configuration().computeUnits, MLComputeUnits::all);
    EXPECT_EQ(InflectManager::sampleRate(), 24000);
}

TEST_F(InflectManagerTest, ModelFailuresPassAndNothingIsFetchedOutsideTheRoot) {
    InflectManager rooted(InflectVariant::micro, fs::path("/"), MLComputeUnits::all, 0.667f, 1.0f);
    EXPECT_EQ(inflectFailure([&] { rooted.initialize(); }).first, Kind::downloadFailed);
    EXPECT_FALSE(rooted.isAvailable());
    EXPECT_EQ(rooted.store(), nullptr);
    // The root is refused before any request. The lexicon is on the hub as well, so the empty list
    // also shows that the front end is not fetched once the models fail.
    EXPECT_TRUE(hub.requests().empty());

    // Only a file inside the bundle goes. The bundle folder stays, so the model still counts as
    // present and the error is a failed load, not a failed download.
    fs::remove_all(custom() / "inflect-v2-coreml" / "micro" / "encoder.mlmodelc" / "metadata.json");
    InflectManager broken(InflectVariant::micro, custom(), MLComputeUnits::all, 0.667f, 1.0f);
    const auto [kind, text] = inflectFailure([&] { broken.initialize(); });
    EXPECT_EQ(kind, Kind::corruptedModel);
    EXPECT_EQ(text.rfind("Inflect model encoder.mlmodelc failed to load: ", 0), 0u) << text;
    EXPECT_FALSE(broken.isAvailable());
    EXPECT_EQ(broken.store(), nullptr) << "the manager keeps no store";
}

} // namespace
} // namespace kelvane
