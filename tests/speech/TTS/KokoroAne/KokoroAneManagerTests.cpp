/*
 * Drives the manager from text or phonemes through token ids and fixture models to samples and WAV
 * bytes, for the English, Japanese and Mandarin variants. Most tests get their manager from the
 * fixture's helper, which writes a small model repository into a temporary folder and plugs in
 * functions that count their calls. Those counters show what was loaded, when, and how often.
 * Tests that need another grammar, a shared store or the standard resources construct the manager
 * directly.
 */
#include "speech/Shared/Download/HFClient.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.h"
#include "speech/TTS/KokoroAne/KokoroAneManager.h"
#include "speech/TTS/Shared/TtsText.h"
#include "support/KokoroFixtures.h"
#include "support/KokoroTestSupport.h"
#include "tests/speech/TTS/StyleTTS2/support/StyleTTS2TestSupport.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::kokoroErrorOf;
using Units = tolvek::ml::MLComputeUnits;

// A grammar that cannot normalise anything: texts stay as written.
char* noGrammar(const char*, const char*) { return nullptr; }
// Partner of noGrammar, which hands out no memory, so there is nothing to release.
void freeNothing(char*) {}
// A grammar that answers every Mandarin text with one pinyin line.
char* pinyinGrammar(const char*, const char* lang) {
    if (std::strcmp(lang, "zh") != 0) return nullptr;
    static const char answer[] = "ni3 hao3";
    // The copy comes from malloc because the binding pairs this function with freeMalloced. sizeof
    // counts the terminating zero, so the copied string is complete.
    char* copy = static_cast<char*>(std::malloc(sizeof answer));
    std::memcpy(copy, answer, sizeof answer);
    return copy;
}
// Must stay paired with a grammar that allocates with malloc; given a string literal or memory
// from new, free would be undefined behaviour.
void freeMalloced(char* s) { std::free(s); }

// Copies the bytes instead of casting the pointer, so an odd offset is fine. The value comes out
// in the host's byte order, which matches WAV fields on a little-endian machine. The caller makes
// sure that four bytes exist at the offset.
std::int32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::int32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}
std::int16_t le16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::int16_t value = 0;
    std::memcpy(&value, bytes.data() + at, 2);
    return value;
}

// Each test gets its own folder, counters and word list, but several managers made in one test
// share them. The functions handed to a manager capture this fixture, so a manager must not
// outlive the test that made it.
class KokoroManager : public ::testing::Test {
protected:
    // A manager over a fixture repository of `variant`, with an English lexicon unless
    // `withLexicon` is false.
    std::unique_ptr<KokoroAneManager> manager(KokoroAneVariant variant, KokoroAneManagerOptions options = {},
                                              bool withLexicon = true) {
        // Written once per variant, so a second manager of the same variant in a test reads the
        // same folder, along with whatever the test has added to it.
        const fs::path repo = root_ / variant.rawValue();
        if (!fs::exists(repo)) testing::writeKokoroRepository(repo, variant);
        const fs::path lexicon = root_ / "kokoro";
        if (!fs::exists(lexicon))
            testing::writeEnglishLexicon(lexicon,
                                         {{"hello", {"h", "ə", "l", "O"}}, {"world", {"w", "ɜ", "ɹ", "l", "d"}}, {"ai", {"A", "I"}}},
                                         {{"A", {"A"}}, {"I", {"I"}}, {"B", {"b", "i"}}});
        // Resources are replaced whatever the caller passed in, and calls_ goes in by address so
        // that the counts can be read from the test. Without the lexicon folder, English words
        // have to come from the fallback below.
        options.resources = testing::folderResources(repo, withLexicon ? std::optional(lexicon) : std::nullopt, &calls_);
        // Unlike resources and grammar, these two functions are filled in only when the caller
        // left them empty.
        if (!options.loadEnglishG2P) options.loadEnglishG2P = [this] { ++calls_["loadEnglishG2P"]; };
        if (!options.englishFallback)
            options.englishFallback = [this](const std::string& word) -> std::optional<std::vector<std::string>> {
                // Records the word, then gives the same three phonemes for any input. A test can
                // therefore recognise fallback output by its ids and see which words got this far.
                fallbackWords_.push_back(word);
                return std::vector<std::string>{"s", "ɪ", "ŋ"};
            };
        // Overwrites a grammar set by the caller, which is why the Mandarin test builds its
        // managers with other grammars by hand.
        options.grammar = {noGrammar, freeNothing};
        return std::make_unique<KokoroAneManager>(variant, std::nullopt, std::nullopt, std::nullopt, nullptr, std::move(options));
    }

    tolvek::testing::TempDir scratch_;
    fs::path root_{scratch_.path()};
    std::map<std::string, int> calls_;
    std::vector<std::string> fallbackWords_;
};

// Follows one sentence from text to file bytes. The phoneme string, the ids, the sample count and
// the WAV header are checked in turn, so the first failing line shows which step went wrong.
TEST_F(KokoroManager, SpeaksASentenceAsWavOfTheImpliedLength) {
    const auto english = manager(KokoroAneVariant::english);
    english->initialize();
    EXPECT_EQ(english->phonemes("Hello, world!"), "h\u0259lO, w\u025c\u0279ld!");
    const auto result = english->synthesizeDetailed("Hello, world!");
    // BOS, h ə l O , space w ɜ ɹ l d !, EOS: each token lasts its id (at least one frame).
    const std::vector<std::int32_t> ids = {0, 6, 7, 8, 9, 2, 1, 10, 11, 12, 8, 13, 4, 0};
    EXPECT_EQ(result.inputIds, ids);
    // The two zeros count one frame each and the other twelve ids add up to 91, so these ids stand
    // for 93 frames.
    EXPECT_EQ(result.acousticFrames, testing::expectedFrames(ids));
    ASSERT_EQ(result.samples.size(), static_cast<std::size_t>(result.acousticFrames) * testing::fixtureSamplesPerFrame);

    const auto wav = english->synthesize("Hello, world!");
    // Two bytes per sample, since the file holds 16-bit mono audio.
    const std::size_t dataBytes = result.samples.size() * 2;
    ASSERT_EQ(wav.size(), 44 + dataBytes);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    // The RIFF size leaves out the first eight bytes, the tag and the size field itself: 44 - 8 =
    // 36 header bytes plus the data.
    EXPECT_EQ(le32(wav, 4), static_cast<std::int32_t>(36 + dataBytes));
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(le32(wav, 16), 16);
    // Format 1 is plain PCM, and the next field is the channel count. The later fields follow from
    // them: 24000 samples of 2 bytes give 48000 bytes per second and a block of 2 bytes.
    EXPECT_EQ(le16(wav, 20), 1);
    EXPECT_EQ(le16(wav, 22), 1);
    EXPECT_EQ(le32(wav, 24), 24000);
    EXPECT_EQ(le32(wav, 28), 48000);
    EXPECT_EQ(le16(wav, 32), 2);
    EXPECT_EQ(le16(wav, 34), 16);
    EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
    EXPECT_EQ(le32(wav, 40), static_cast<std::int32_t>(dataBytes));
    // English audio is scaled to full scale.
    std::int16_t peak = 0;
    // Starts behind the 44 header bytes and steps one 16-bit sample at a time. The loudest sample
    // must land exactly on 32767, whatever the level of the model's output.
    for (std::size_t at = 44; at < wav.size(); at += 2)
        peak = std::max<std::int16_t>(peak, static_cast<std::int16_t>(std::abs(le16(wav, at))));
    EXPECT_EQ(peak, 32767);
}

// The row is the number of phoneme characters less one, and an empty string takes row 0.
// Characters are counted, not bytes: the two characters of the third case take three bytes in
// UTF-8 and still choose row 1.
TEST_F(KokoroManager, ChoosesTheStyleRowByPhonemeCharacters) {
    const auto japanese = manager(KokoroAneVariant::japanese);
    // The fixture's audio starts at the mean of the timbre half of the chosen row:
    // row + 0.0635 (values row + column / 1000), carried through 16-bit floats.
    struct Case {
        std::string phonemes;
        int row;
    };
    for (const auto& c : {Case{"", 0}, Case{"h", 0}, Case{"h\u0259", 1}, Case{"zzz", 2}, Case{std::string(510, 'z'), 509}}) {
        const auto result = japanese->synthesizeFromPhonemesDetailed(c.phonemes);
        ASSERT_FALSE(result.samples.empty());
        // Neighbouring rows differ by 1, so a tolerance of 0.3 tells them apart. It still leaves
        // room for 16-bit floats, which near 509 are 0.25 apart: 509.0635 is stored as 509.0.
        EXPECT_NEAR(result.samples.front(), c.row + 0.0635, 0.3) << c.row;
    }
    // The error carries the character count, 600. The last case above shows that 510 characters
    // are still accepted.
    EXPECT_EQ(kokoroErrorOf([&] { japanese->synthesizeFromPhonemes(std::string(600, 'z')); }).errorDescription(),
              KokoroAneError::phonemeSequenceTooLong(600).errorDescription());
    EXPECT_GE(calls_["ensureVoicePack"], 1);
}

// Plain text is refused for this variant, while ready phonemes are spoken. The second half
// compares the WAV with the raw samples to show that no peak scaling takes place, unlike in the
// English test.
TEST_F(KokoroManager, JapaneseTakesOnlyPhonemesAndKeepsTheModelLevel) {
    const auto japanese = manager(KokoroAneVariant::japanese);
    const auto error = kokoroErrorOf([&] { japanese->synthesize("konnichiwa"); });
    EXPECT_EQ(error.errorDescription(),
              KokoroAneError::inputProcessingFailed("Japanese variant has no text G2P frontend; call "
                                                    "synthesizeFromPhonemes(_:voice:speed:) with pre-computed IPA.")
                  .errorDescription());
    // The refusal comes before any loading, so a caller with the wrong variant does not pay for
    // fetching models.
    EXPECT_EQ(calls_["ensureModels"], 0);

    const auto samples = japanese->synthesizeFromPhonemesDetailed("h\u0259").samples;
    const auto wav = japanese->synthesizeFromPhonemes("h\u0259");
    ASSERT_EQ(wav.size(), 44 + samples.size() * 2);
    // Looks at every 97th sample to keep the check quick. The expected value is clamped to the
    // range -1 to 1, multiplied by 32767 and cut toward zero, so a sample of 0.5 becomes 16383.
    for (std::size_t i = 0; i < samples.size(); i += 97)
        EXPECT_EQ(le16(wav, 44 + 2 * i), static_cast<std::int16_t>(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f)) << i;
}

// Covers the ways into the Mandarin front end: Han text, text that already is phonemes, text
// rewritten by a grammar, and phonemes that a real grammar must leave alone. The later managers
// reuse the first one's store, so its models and pipeline serve them all.
TEST_F(KokoroManager, MandarinTextGoesThroughTheMandarinFrontEnd) {
    const auto mandarin = manager(KokoroAneVariant::mandarin);
    mandarin->initialize();
    // The first syllable comes out with tone 2 although 你 alone has tone 3, because a third tone
    // changes before another third tone. The full-width comma and full stop become their ASCII
    // forms.
    EXPECT_EQ(mandarin->phonemes("你好，世界。"), "ㄋㄧ2ㄏㄠ3,ㄕ十4ㄐㄝ4.");
    EXPECT_EQ(mandarin->phonemes("ni3 hao3"), "ni3 hao3"); // no Han characters: taken as phonemes
    // Characters no reader sees inside a phrase leave it whole (the phrase and its tone sandhi
    // were lost and the character was passed on).
    for (const char* written : {"\u4F60\u200B\u597D\uFF0C\u4E16\u754C\u3002", "\uFEFF\u4F60\u597D\uFF0C\u4E16\u754C\u3002",
                                "\u4F60\u00AD\u597D\uFF0C\u4E16\u754C\u3002", "\u4F60\uFE00\u597D\uFF0C\u4E16\u754C\u3002",
                                "\u4F60\U000E0100\u597D\uFF0C\u4E16\u754C\u3002"})
        EXPECT_EQ(mandarin->phonemes(written), "\u310B\u31272\u310F\u31203,\u3115\u53414\u3110\u311D4.") << written;
    const auto result = mandarin->synthesizeDetailed("你好");
    EXPECT_EQ(result.inputIds, (std::vector<std::int32_t>{0, 27, 28, 29, 30, 0})); // ㄋㄧㄏㄠ, tone digits unknown
    // The frames are 1 + 27 + 28 + 29 + 30 + 1 = 116, with one frame for each zero at the ends.
    EXPECT_EQ(result.samples.size(),
              static_cast<std::size_t>(testing::expectedFrames(result.inputIds)) * testing::fixtureSamplesPerFrame);
    EXPECT_EQ(calls_["ensureMandarinG2P"], 1); // the pipeline is built once

    // The grammar's output is what the front end sees.
    KokoroAneManagerOptions withGrammar;
    withGrammar.grammar = {pinyinGrammar, freeMalloced};
    KokoroAneManager viaGrammar(KokoroAneVariant::mandarin, std::nullopt, std::nullopt, std::nullopt, mandarin->store(), withGrammar);
    // The grammar turns the Han text into pinyin, which has no Han characters left and so passes
    // through as phonemes. Had the front end seen the original text, bopomofo would come back.
    EXPECT_EQ(viaGrammar.phonemes("你好"), "ni3 hao3");
    // With the package's own grammar, bopomofo with tone digits is taken as phonemes as pinyin
    // is: the grammar read the digits as numerals ("ㄋㄧ二ㄏㄠ三") and the phonemes went to the
    // G2P as text. Numbers in text still go through the grammar.
    KokoroAneManagerOptions packageGrammar;
    packageGrammar.grammar = GrammarNormalizerBinding::builtIn();
    KokoroAneManager viaPackageGrammar(KokoroAneVariant::mandarin, std::nullopt, std::nullopt, std::nullopt, mandarin->store(),
                                       packageGrammar);
    for (const char* phonemes :
         {"\u310B\u31272\u310F\u31203", "\u310B\u31272 \u310F\u31203.", "\u310B\u3127\uFF12\u310F\u3120\uFF13"}) {
        // The expected text is the reading form and not the literal, because the third case writes
        // its tones with full-width digits.
        const std::string read = TtsText::readingForm(phonemes);
        EXPECT_EQ(viaPackageGrammar.phonemes(phonemes), read) << phonemes;
        // Equal ids show that the text call and the phoneme call end in the same tokens, which a
        // matching string from phonemes() alone would not prove for synthesis.
        EXPECT_EQ(viaPackageGrammar.synthesizeDetailed(phonemes).inputIds,
                  viaPackageGrammar.synthesizeFromPhonemesDetailed(read).inputIds)
            << phonemes;
    }
    EXPECT_EQ(viaPackageGrammar.phonemes("ni3 hao3"), "ni3 hao3");
    // Bare digits carry no phonemes, so they count as text and must be spelled out. This is the
    // counterpart of the cases above, where digits are tones and have to survive.
    EXPECT_EQ(viaPackageGrammar.phonemes("1 2 3").find_first_of("0123456789"), std::string::npos);
    // A given store is used whatever variant the manager is made for.
    KokoroAneManager japaneseOverMandarin(KokoroAneVariant::japanese, std::nullopt, std::nullopt, std::nullopt, mandarin->store());
    EXPECT_EQ(japaneseOverMandarin.store(), mandarin->store());
    // Its default voice is still the Japanese one, which the Mandarin folder lacks.
    EXPECT_EQ(kokoroErrorOf([&] { japaneseOverMandarin.synthesizeFromPhonemes("ㄋㄧ"); }).kind(),
              KokoroAneError::Kind::voicePackMissing);
    // With a voice the Mandarin folder does have, the same call works, and the ids 27 and 28 match
    // those the Mandarin manager gave for the same symbols.
    EXPECT_EQ(japaneseOverMandarin.synthesizeFromPhonemesDetailed("ㄋㄧ", std::string("zf_001")).inputIds,
              (std::vector<std::int32_t>{0, 27, 28, 0}));
}

// The phonemizer is built on first use and kept only while it is valid. A new custom lexicon
// discards it, and a missing lexicon keeps it from being stored at all.
TEST_F(KokoroManager, EnglishOverridesAndMissingLexiconsReachTheNextPhonemization) {
    const auto english = manager(KokoroAneVariant::english);
    EXPECT_EQ(english->phonemes("hello"), "h\u0259lO");
    EXPECT_TRUE(english->hasEnglishPhonemizer());
    // Setting the lexicon drops the phonemizer that was built for the previous call. The next
    // phonemization builds a new one, in which the custom entry wins over the fixture's own
    // "hello".
    english->setEnglishCustomLexicon({{"hello", "bA"}});
    EXPECT_FALSE(english->hasEnglishPhonemizer());
    // The lexicon keeps only tokens the vocabulary has: "I" has none left, so "AI" cannot be
    // spelled and takes the lower-case entry, filtered to "A".
    EXPECT_EQ(english->phonemes("Hello AI"), "bA A");

    const auto bare = manager(KokoroAneVariant::english, {}, false);
    // Ids 21, 25 and 26 are the three fallback phonemes. The second round shows that the first
    // failure to find a lexicon did not break later calls.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(bare->synthesizeDetailed("hello").inputIds, (std::vector<std::int32_t>{0, 21, 25, 26, 0}));
    EXPECT_FALSE(bare->hasEnglishPhonemizer());
    EXPECT_EQ(fallbackWords_, (std::vector<std::string>{"hello", "hello"}));
    EXPECT_GE(calls_["ensureEnglishLexicon"], 2); // tried again on every phonemization
}

// Walks the life of a voice choice: the default one, one named per call, an unknown one, a changed
// default, and the state after cleanup. The steps build on each other, so their order matters.
TEST_F(KokoroManager, VoicesComeFromTheStoreAndFailuresLeaveTheDefault) {
    const auto english = manager(KokoroAneVariant::english);
    english->initialize(std::vector<std::string>{"af_heart"});
    // Initializing an English manager prepares the whole text front end at once, with one call to
    // each of the three functions.
    EXPECT_EQ(calls_["ensureG2PAssets"], 1);
    EXPECT_EQ(calls_["loadEnglishG2P"], 1);
    EXPECT_EQ(calls_["ensureEnglishLexicon"], 1);
    EXPECT_TRUE(english->isAvailable());

    // The pack is written after initialize, so it can only be found by a lookup at the time of the
    // call. Its values start at 100 instead of 0, which makes row 0 give about 100.0635 and sets
    // this voice apart from the default.
    testing::writeVoicePack(root_ / "english" / "bf_other.bin", 100.0f);
    const auto other = english->synthesizeFromPhonemesDetailed("h", std::string("bf_other"));
    EXPECT_NEAR(other.samples.front(), 100.0635, 0.3);

    // An unknown voice fails only this call. The default voice checked next is unchanged.
    EXPECT_EQ(kokoroErrorOf([&] { english->synthesizeFromPhonemes("h", std::string("nobody")); }).kind(),
              KokoroAneError::Kind::voicePackMissing);
    EXPECT_EQ(english->defaultVoice(), "af_heart");
    english->setDefaultVoice("bf_other");
    EXPECT_NEAR(english->synthesizeFromPhonemesDetailed("h").samples.front(), 100.0635, 0.3);

    // Cleanup drops the loaded models but keeps the chosen default voice, so the next call reloads
    // and speaks with bf_other.
    english->cleanup();
    EXPECT_FALSE(english->isAvailable());
    EXPECT_EQ(english->defaultVoice(), "bf_other");
    EXPECT_NO_THROW(english->synthesizeFromPhonemes("h")); // loads again
    // One load came from initialize and one from the call after cleanup; the calls in between used
    // the models already in memory.
    EXPECT_EQ(calls_["ensureModels"], 2);
}

TEST_F(KokoroManager, PlatformVersionDecidesTheWarningAndDefaultUnits) {
    struct Case {
        std::optional<KokoroAnePlatformVersion> version;
        bool warns;
        KokoroAneComputeUnits units;
    };
    const std::vector<Case> cases = {
        {std::nullopt, false, KokoroAneComputeUnits::aneTailCpu()},
        {KokoroAnePlatformVersion{26, 3}, false, KokoroAneComputeUnits::aneTailGpu()},
        {KokoroAnePlatformVersion{26, 4}, true, KokoroAneComputeUnits::aneTailGpu()},
        {KokoroAnePlatformVersion{26, 5}, true, KokoroAneComputeUnits::aneTailGpu()},
        {KokoroAnePlatformVersion{26, 6}, false, KokoroAneComputeUnits::aneTailGpu()},
        {KokoroAnePlatformVersion{27, 4}, false, KokoroAneComputeUnits::aneTailCpu()},
    };
    for (const auto& c : cases) {
        // Made anew in each round, so that a warning from one case is not counted for the next.
        testing::AllLogs logs;
        KokoroAneManagerOptions options;
        options.platformVersion = c.version;
        const auto japanese = manager(KokoroAneVariant::japanese, options);
        japanese->initialize();
        EXPECT_EQ(logs.contains("KokoroAneManager: This OS build has a known Apple BNNS bug that can intermittently crash Kokoro "
                                "synthesis (EXC_BAD_ACCESS in libBNNS) regardless of compute-unit routing. macOS 26.6 fixes "
                                "it; on iOS the 26.6 line still crashes."),
                  c.warns);
        // The helper passes no compute units, so the manager has to derive them from the version.
        // The lines after this check that the units also reached the loaded models and not just
        // the store's own record.
        EXPECT_EQ(japanese->store()->computeUnits(), c.units);
        EXPECT_EQ(japanese->store()->model(KokoroAneStage::tail)->configuration().computeUnits, c.units.tail);
        EXPECT_EQ(japanese->store()->model(KokoroAneStage::noise)->configuration().computeUnits, c.units.noise);
        EXPECT_EQ(japanese->store()->model(KokoroAneStage::albert)->configuration().computeUnits, Units::cpuAndNeuralEngine);
        EXPECT_TRUE(japanese->store()->model(KokoroAneStage::vocoder)->configuration().allowLowPrecisionAccumulationOnGPU);
    }
    // The default preset follows the version too, here 26.0, while the presets below name their
    // units outright and need no version.
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::default_, KokoroAnePlatformVersion{26, 0}),
              KokoroAneComputeUnits::aneTailGpu());
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::cpuOnly).tail, Units::cpuOnly);
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::cpuAndGpu).albert, Units::cpuAndGPU);
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::allAne), KokoroAneComputeUnits::allAne());
}

TEST_F(KokoroManager, SpeaksWithOlderBundlesWhenTheHubIsUnreachable) {
    // Bundles of the older conversion (no flexible-shape metadata) in the standard layout,
    // through the standard cache operations, in offline mode.
    testing::KokoroFixtureOptions legacy;
    legacy.flexibleShapeMarker = false;
    // The standard layout is a models folder with one subfolder per repository, named by
    // folderName(). The manager below is given the parent folder and finds the rest itself.
    const fs::path models = root_ / "Models";
    testing::writeKokoroRepository(models / KokoroAneVariant(KokoroAneVariant::japanese).repo().folderName(),
                                   KokoroAneVariant::japanese, legacy);
    // Offline mode is a switch for the whole process, so the destructor turns it off even when the
    // test leaves early. Being declared before the manager, it is destroyed after it, and the
    // manager never runs with the switch turned back.
    struct Offline {
        Offline() { HFClient::setOfflineMode(true); }
        ~Offline() { HFClient::setOfflineMode(false); }
    } offline;
    testing::AllLogs logs;
    // Built by hand because the helper would replace the resources. With none given, the standard
    // ones look in the models folder passed as the third argument.
    KokoroAneManager japanese(KokoroAneVariant::japanese, std::nullopt, models);
    EXPECT_NO_THROW(japanese.initialize());
    const auto result = japanese.synthesizeFromPhonemesDetailed("h\u0259");
    EXPECT_EQ(result.samples.size(),
              static_cast<std::size_t>(testing::expectedFrames(result.inputIds)) * testing::fixtureSamplesPerFrame);
    // The message is checked in two halves because the text between the brackets is the reason for
    // the failure, which may vary.
    EXPECT_TRUE(logs.contains("Kokoro ANE bundles lack flexible-shape metadata and could not be replaced ("));
    EXPECT_TRUE(logs.contains("); using them as they are"));
}

// Construction alone must load nothing: every cache is empty and no model was requested. The
// checks only read state, since a call such as phonemes() would trigger the very loading they rule
// out.
TEST_F(KokoroManager, StartsWithItsStoredDefaults) {
    const KokoroAneStageTimings timings;
    EXPECT_EQ(timings, (KokoroAneStageTimings{0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(timings.totalMs(), 0.0);

    const auto english = manager(KokoroAneVariant::english);
    EXPECT_EQ(english->logger().category(), "KokoroAneManager");
    EXPECT_FALSE(english->hasEnglishPhonemizer());
    EXPECT_TRUE(english->englishCustomLexicon().empty());
    EXPECT_FALSE(english->englishLexiconCache().withState([](const LexiconAssetCache::State& s) { return s.isLoaded; }));
    EXPECT_EQ(english->defaultVoice(), "af_heart");

    const auto& store = *english->store();
    EXPECT_EQ(store.logger().category(), "KokoroAneModelStore");
    EXPECT_EQ(store.loadedModelCount(), 0u);
    EXPECT_FALSE(store.vocabIfLoaded());
    EXPECT_EQ(store.cachedVoicePackCount(), 0u);
    EXPECT_FALSE(store.repoDirectory());
    EXPECT_FALSE(store.hasMandarinPipeline());
    EXPECT_TRUE(store.mandarinCustomLexicon().isEmpty());
    EXPECT_EQ(store.mandarinCustomLexicon().maxKeyCharCount(), 0);
    EXPECT_EQ(calls_["ensureModels"], 0);
}

} // namespace
} // namespace kelvane
