/*
 * Checks the parts of LuxTTS that are exercised here without loading a model: token lookup,
 * log-mel frames, the solver's arithmetic, seeded noise and error texts. Tokenizer tests write a
 * small tokens.txt into a temporary folder, load it, and compare both the ids and the log lines
 * that a lookup leaves behind. Those lines arrive through one AppLogger observer shared by the
 * process, so it is installed around the lookups and removed by scope. One test runs espeak-ng as
 * a child process and needs that program installed. The numeric tests compare against values
 * worked out by hand.
 */
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/LuxTts/LuxTtsConstants.h"
#include "speech/TTS/LuxTts/LuxTtsError.h"
#include "speech/TTS/LuxTts/LuxTtsMelExtractor.h"
#include "speech/TTS/LuxTts/LuxTtsSolver.h"
#include "speech/TTS/LuxTts/LuxTtsSynthesizer.h"
#include "speech/TTS/LuxTts/LuxTtsTokenizer.h"

#include "tests/support/CanonicalForm.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <span>

#include <cmath>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace kelvane;
using tolvek::testing::TempDir;

namespace {

// Returns the message of the LuxTtsError that loading this table raises, or "loaded" when the
// constructor succeeds. An exception of another type is not caught and fails the calling test.
std::string tokenizerFailure(const std::string& text) {
    TempDir dir;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the tokenizer opens the file.
    std::ofstream(dir.file("tokens.txt"), std::ios::binary) << text;
    try {
        LuxTtsTokenizer tokenizer(dir.file("tokens.txt"));
    } catch (const LuxTtsError& error) {
        return error.what();
    }
    return "loaded";
}

// Collects the tokenizer's log messages for as long as the object lives. The observer holds a
// pointer to this object, so the destructor has to take it out again before the members go away.
struct Captured {
    std::mutex mutex;
    std::vector<std::string> lines;
    Captured() {
        AppLogger::setMessageObserver([this](AppLogger::Level, const std::string& category, std::string_view message) {
            // Other categories are dropped before the lock is taken, so unrelated logging cannot
            // disturb the exact list comparisons in the tests.
            if (category != "LuxTtsTokenizer") return;
            std::lock_guard lock(mutex);
            lines.emplace_back(message);
        });
    }
    ~Captured() { AppLogger::setMessageObserver({}); }
};

} // namespace

TEST(LuxTtsTokenizer, MapsScalarsAndReportsOnlyCountsOfSkippedOnes) {
    TempDir dir;
    // The table has a blank line, an empty token with id 5, and a token made of two scalars with
    // id 9. The blank line adds no entry, and the size of 5 counts entries, not the highest id
    // plus one.
    std::ofstream(dir.file("tokens.txt"), std::ios::binary) << "_\t0\na\t1\n\nb\t2\n\t5\ne\xCC\x81\t9\n";
    const LuxTtsTokenizer tokenizer(dir.file("tokens.txt"));
    EXPECT_EQ(tokenizer.vocabSize(), 5u);
    EXPECT_EQ(tokenizer.padId(), 0);
    EXPECT_EQ(tokenizer.tokenToId().at(""), 5);
    // Installed after the table is loaded, so the list can hold only messages from the lookups
    // below.
    Captured captured;
    EXPECT_EQ(tokenizer.tokenIds(std::string_view("abxa")), (std::vector<std::int64_t>{1, 2, 1}));
    // Both z and both q are skipped, which the log reports as 4 tokens but 2 distinct ones.
    EXPECT_EQ(tokenizer.tokenIds(std::string_view("zqzqa")), (std::vector<std::int64_t>{1}));
    // A letter and its combining mark are two scalars.
    EXPECT_EQ(tokenizer.tokenIds(std::string_view("e\xCC\x81")), (std::vector<std::int64_t>{}));
    // This overload matches each string as a whole, so the two-scalar token is found as 9 here
    // although the text overload above could not reach it. The unknown "zz" is left out of the ids
    // and adds no log line.
    EXPECT_EQ(tokenizer.tokenIds(std::vector<std::string>{"e\xCC\x81", "a", "zz"}), (std::vector<std::int64_t>{9, 1}));
    std::lock_guard lock(captured.mutex);
    // Comparing the whole list also shows that the messages carry counts and none of the skipped
    // text.
    EXPECT_EQ(captured.lines,
              (std::vector<std::string>{"Skipped 1 OOV phoneme token(s) (1 distinct)", "Skipped 4 OOV phoneme token(s) (2 distinct)",
                                        "Skipped 2 OOV phoneme token(s) (2 distinct)"}));
}

namespace {

// A token table of one line per distinct scalar of `text`, ids from 1 in order of the scalars.
std::string tableOfScalars(const std::string& text) {
    std::set<UChar32> seen;
    std::string table = "_\t0\n";
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    // Steps by code point, so a scalar stored as a surrogate pair is read once and not as two
    // halves.
    for (std::int32_t i = 0; i < unicode.length(); i = unicode.moveIndex32(i, 1)) {
        const UChar32 scalar = unicode.char32At(i);
        // The pad already has its own line, and a tab or newline would break the table's format.
        // The insert comes last, so those scalars don't enter the set and the ids, taken from its
        // size, run without gaps: "a_ba" gives a 1 and b 2.
        if (scalar == U'_' || scalar == U'\n' || scalar == U'\t' || !seen.insert(scalar).second) continue;
        std::string token;
        icu::UnicodeString(scalar).toUTF8String(token);
        table += token + "\t" + std::to_string(seen.size()) + "\n";
    }
    return table;
}

} // namespace

TEST(LuxTtsTokenizer, ReadsALetterWithMarksInTheSpellingTheTableHolds) {
    TempDir dir;
    // "ç" precomposed only; "a" and the combining tilde apart only; "n" and the syllabic mark both.
    std::ofstream(dir.file("tokens.txt"), std::ios::binary)
        << "_\t0\na\t1\nc\t2\n\xCC\x83\t3\n\xC3\xA7\t4\nn\t5\n\xCC\xA9\t6\ne\t7\n\xC3\xA9\t8\n\xCC\x81\t9\n";
    const LuxTtsTokenizer tokenizer(dir.file("tokens.txt"));
    Captured captured;
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>> cases = {
        {"c\u0327", {4}},    // read as the "ç" the table holds
        {"\u00E7", {4}},     // as written
        {"\u00E3", {1, 3}},  // read as "a" and the tilde
        {"a\u0303", {1, 3}}, // as written
        {"ac\u0327\u00E3n\u0329", {1, 4, 1, 3, 5, 6}},
        {"n\u0329", {5, 6}}, // two scalars the table holds: as written
        {"e\u0301", {7, 9}}, // both spellings held: each as written
        {"\u00E9", {8}},
    };
    for (const auto& [text, ids] : cases) EXPECT_EQ(tokenizer.tokenIds(std::string_view(text)), ids) << text;
    // A mark that no spelling makes known is still skipped and reported.
    EXPECT_EQ(tokenizer.tokenIds(std::string_view("c\u0328a")), (std::vector<std::int64_t>{2, 1}));
    std::lock_guard lock(captured.mutex);
    // One message in all means that the cases above skipped nothing; the only report comes from
    // the mark U+0328, for which the table has no spelling.
    EXPECT_EQ(captured.lines, (std::vector<std::string>{"Skipped 1 OOV phoneme token(s) (1 distinct)"}));
}

// Uses real phoneme output instead of hand-picked letters. The program is started through
// /usr/bin/env, so it is found on the PATH, and a missing espeak-ng fails the test at the exit
// code check.
TEST(LuxTtsTokenizer, EspeakIpaReadsTheSameInBothNormalForms) {
    const auto result =
        tolvek::testing::runProcess("/usr/bin/env", {"espeak-ng", "-q", "-v", "de", "--ipa", "Ich möchte ein Bärchen, danke."});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::string ipa = result.out;
    // Further voices widen the set of marked letters in the sample; each one reads the same mixed
    // French and Japanese text.
    for (const char* voice : {"fr", "ja", "en-us"}) {
        const auto more = tolvek::testing::runProcess("/usr/bin/env",
                                                      {"espeak-ng", "-q", "-v", voice, "--ipa", "Bonjour garçon, enfant. こんにちは"});
        ASSERT_EQ(more.exitCode, 0) << voice << ": " << more.err;
        ipa += more.out;
    }
    for (char& c : ipa)
        if (c == '\n') c = ' '; // line ends are no phonemes of the table
    const std::string composed = tolvek::testing::canonicalForm(ipa, true), decomposed = tolvek::testing::canonicalForm(ipa, false);
    // If both forms were equal, the comparisons below would hold for a tokenizer that does no
    // conversion at all.
    ASSERT_NE(composed, decomposed) << "the sample holds no letter with marks: " << ipa;
    // A table made from either spelling reads the other one to the same ids, with nothing skipped.
    for (const std::string& tableText : {composed, decomposed}) {
        TempDir dir;
        std::ofstream(dir.file("tokens.txt"), std::ios::binary) << tableOfScalars(tableText);
        const LuxTtsTokenizer tokenizer(dir.file("tokens.txt"));
        Captured captured;
        // The table was built from this very spelling, so these ids are the baseline. Of the next
        // two checks one repeats this lookup and the other crosses over to the opposite spelling.
        const auto ids = tokenizer.tokenIds(std::string_view(tableText));
        EXPECT_EQ(tokenizer.tokenIds(std::string_view(composed)), ids);
        EXPECT_EQ(tokenizer.tokenIds(std::string_view(decomposed)), ids);
        // Declared after the capture, so it is destroyed first and the mutex is unlocked before
        // the object that owns it goes away.
        std::lock_guard lock(captured.mutex);
        EXPECT_EQ(captured.lines, std::vector<std::string>{}) << tableText;
    }
}

TEST(LuxTtsTokenizer, RefusesMalformedTables) {
    // The first four tables each break the line format in one way: a third column, a space before
    // the id, no tab, and an empty id. The message quotes the offending line unchanged.
    EXPECT_EQ(tokenizerFailure("_\t0\na\t1\tx\n"), "LuxTTS tokenizer failure: malformed tokens.txt line: a\t1\tx");
    EXPECT_EQ(tokenizerFailure("_\t0\na\t 1\n"), "LuxTTS tokenizer failure: malformed tokens.txt line: a\t 1");
    EXPECT_EQ(tokenizerFailure("_\t0\nab\n"), "LuxTTS tokenizer failure: malformed tokens.txt line: ab");
    EXPECT_EQ(tokenizerFailure("_\t0\na\t\n"), "LuxTTS tokenizer failure: malformed tokens.txt line: a\t");
    EXPECT_EQ(tokenizerFailure("_\t0\na\t1\na\t2\n"), "LuxTTS tokenizer failure: duplicate token: a");
    EXPECT_EQ(tokenizerFailure("a\t1\nb\t2\n"), "LuxTTS tokenizer failure: tokens.txt has no pad token '_'");
    // The byte 0xFF cannot occur in UTF-8. Searching backwards from position 0 can match only at
    // the start, so this tests the prefix and leaves the rest of the message open.
    EXPECT_EQ(tokenizerFailure("_\t0\n\xFF\t1\n").rfind("LuxTTS tokenizer failure: cannot read ", 0), 0u);
    try {
        LuxTtsTokenizer("/nonexistent/tokens.txt");
        // Returns from the test, so a constructor that throws nothing is reported here and not
        // taken for a pass.
        FAIL();
    } catch (const LuxTtsError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("LuxTTS tokenizer failure: cannot read /nonexistent/tokens.txt: ", 0), 0u);
    }
}

TEST(LuxTtsMelExtractor, CountsFramesAndFloorsSilence) {
    // All four counts fit the sample count divided by the hop of 256 and rounded to the nearest
    // whole: 127 falls just under half a hop and gives none, 128 gives one, and 24000 / 256 =
    // 93.75 gives 94.
    for (const auto& [samples, frames] : std::vector<std::pair<int, int>>{{127, 0}, {128, 1}, {24000, 94}, {120000, 469}})
        EXPECT_EQ(LuxTtsMelExtractor::frameCount(samples), frames) << samples;
    LuxTtsMelExtractor extractor;
    // Too little audio for one frame yields an empty result and no exception.
    EXPECT_TRUE(extractor.extract(std::vector<float>(127, 0.5f)).empty());
    const auto silence = extractor.extract(std::vector<float>(24000, 0.0f));
    ASSERT_EQ(silence.size(), 94u);
    for (const auto& frame : silence) {
        ASSERT_EQ(frame.size(), 100u);
        // The expected value is the natural logarithm of 1e-7, a finite floor where the logarithm
        // of zero energy would be minus infinity.
        for (const float v : frame) EXPECT_NEAR(v, -16.118095f, 1e-5f);
    }
    // A 200-sample constant signal pads with itself; its energy sits in the lowest bands.
    const auto constant = extractor.extract(std::vector<float>(200, 1.0f));
    ASSERT_EQ(constant.size(), 1u);
    EXPECT_GT(constant[0][0], constant[0][99]);
    // A 3 kHz tone peaks in the band whose centre is nearest 3 kHz.
    std::vector<float> tone(24000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<float>(std::sin(2.0 * M_PI * 3000.0 * static_cast<double>(i) / 24000.0));
    const auto frames = extractor.extract(tone);
    // Frame 40 lies around sample 10240, far enough from both ends that padding has no part in it.
    const auto& middle = frames[40];
    const auto peak = std::max_element(middle.begin(), middle.end()) - middle.begin();
    const auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
    // A hundred triangular bands need 102 edges, hence 101 equal steps on the mel scale, and band
    // k is centred on edge k + 1. For 3 kHz this gives about 1876.4 / 32.34 - 1, so the peak
    // should be near band 57.
    const double centre = mel(3000.0) / (mel(12000.0) / 101.0) - 1.0;
    EXPECT_NEAR(static_cast<double>(peak), centre, 1.0);

    const auto bank = LuxTtsMelExtractor::htkMelFilterbank(1024, 100, 24000);
    // One flat array holds 513 weights for each band, as a 1024-point real transform has 1024 / 2
    // + 1 distinct bins.
    ASSERT_EQ(bank.size(), 100u * 513u);
    const auto window = LuxTtsMelExtractor::periodicHannWindow(1024);
    EXPECT_EQ(window[0], 0.0f);
    // A periodic window peaks exactly at its middle index. A symmetric one of the same length
    // would be about 2.4e-6 below one here, which the tolerance rejects.
    EXPECT_NEAR(window[512], 1.0f, 1e-6f);
    EXPECT_EQ(extractor.nFFT(), 1024);
    EXPECT_EQ(extractor.hop(), 256);
    EXPECT_EQ(extractor.nMels(), 100);
    EXPECT_EQ(extractor.sampleRate(), 24000);
}

TEST(LuxTtsSolver, EstimatesAlignsAndSteps) {
    // 281 scaled by 20 / 40 is 140.5, rounded up to 141 and added to the 281. At speed 2.0 the
    // share is 70.25, which becomes 71, so the rounding is upwards and not to the nearest.
    EXPECT_EQ(LuxTtsSolver::featuresLength(281, 40, 20, 1.0), 422);
    EXPECT_EQ(LuxTtsSolver::featuresLength(281, 40, 20, 2.0), 281 + 71);
    // Ten frames over three tokens give 10 / 3 = 3 frames each; the frame left over gets index 3,
    // one past the last token, which is the pad slot.
    EXPECT_EQ(LuxTtsSolver::tokensIndex(3, 10), (std::vector<std::int64_t>{0, 0, 0, 1, 1, 1, 2, 2, 2, 3}));
    try {
        // With fewer frames than tokens the whole-number share is zero, so the call throws where
        // it would otherwise put all frames on the pad slot.
        LuxTtsSolver::tokensIndex(5, 3);
        FAIL();
    } catch (const LuxTtsError& error) {
        EXPECT_EQ(error.kind(), LuxTtsError::Kind::degenerateDuration);
        EXPECT_STREQ(error.what(), "LuxTTS duration estimate is degenerate: features length 3 < token count 5 yields < 1 frame per "
                                   "token, which would collapse every frame onto the pad slot (prompt too short or too many tokens)");
    }
    EXPECT_THROW(LuxTtsSolver::tokensIndex(3, 2), LuxTtsError);
    const auto shifted = LuxTtsSolver::timeSteps(4, 0.5);
    // These are the even steps t bent by 0.5t / (1 - 0.5t): for t = 0.25 that is 0.125 / 0.875 =
    // 1/7. The ends stay at 0 and 1, and a shift of 1.0 leaves the steps even.
    const std::vector<double> expected = {0.0, 1.0 / 7.0, 1.0 / 3.0, 0.6, 1.0};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(shifted[i], expected[i], 1e-12);
    EXPECT_EQ(LuxTtsSolver::timeSteps(4, 1.0), (std::vector<double>{0.0, 0.25, 0.5, 0.75, 1.0}));
    // The last step goes straight to the end along the velocity: 1 + (1 - 0.6) * 2 = 1.8.
    EXPECT_EQ(LuxTtsSolver::anchorEulerUpdate({1.0}, {2.0}, 0.6, 1.0, true), (std::vector<double>{1.8}));
    const auto mid = LuxTtsSolver::anchorEulerUpdate({1.0}, {2.0}, 0.25, 0.5, false);
    // Any other step estimates both ends, 1 - 0.25 * 2 = 0.5 and 1 + 0.75 * 2 = 2.5, and blends
    // them for the next time 0.5, giving 1.5.
    EXPECT_NEAR(mid[0], 0.5 * (1.0 - 0.5) + 0.5 * (1.0 + 0.75 * 2.0), 1e-12);

    // The synthesizer's form: in place, in 32-bit floats, the same rule.
    std::vector<float> state{1.0f, -2.0f, 0.5f}, stepped = state;
    const std::vector<float> velocity{2.0f, 0.25f, -1.0f};
    // This overload overwrites its first argument, so it works on a copy and the loop can still
    // read the starting values from state.
    LuxTtsSolver::anchorEulerUpdate(std::span<float>(stepped), velocity, 0.25, 0.5, false);
    for (std::size_t i = 0; i < state.size(); ++i) {
        const float x0 = state[i] - 0.25f * velocity[i], x1 = state[i] + 0.75f * velocity[i];
        // Exact equality is fair here because all inputs and weights are short binary fractions,
        // so no rounding takes place.
        EXPECT_EQ(stepped[i], 0.5f * x0 + 0.5f * x1) << i;
    }
    // The expected values use 0.4f. Narrowing 0.6 to float before the subtraction would leave
    // 0.39999998 and change the third element, so the order of subtraction and narrowing matters.
    LuxTtsSolver::anchorEulerUpdate(std::span<float>(state), velocity, 0.6, 1.0, true);
    EXPECT_EQ(state, (std::vector<float>{1.0f + 0.4f * 2.0f, -2.0f + 0.4f * 0.25f, 0.5f - 0.4f}));
}

TEST(LuxTtsSynthesizer, SeededNoiseIsReproducible) {
    const auto zero = LuxTtsSynthesizer::seededNoise(0, 1000);
    // Seed 0 is replaced by this fixed constant, so the two seeds share one sequence.
    EXPECT_EQ(zero, LuxTtsSynthesizer::seededNoise(0xDEADBEEFCAFEBABEULL, 1000));
    EXPECT_NE(LuxTtsSynthesizer::seededNoise(42, 16), LuxTtsSynthesizer::seededNoise(43, 16));
    double sum = 0, squares = 0;
    for (const float v : zero) {
        sum += v;
        squares += static_cast<double>(v) * v;
    }
    // For 1000 normal samples the mean strays by about 0.03 and the mean square by about 0.045, so
    // 0.15 is a wide margin. The seed is fixed, so the outcome does not change from run to run.
    EXPECT_NEAR(sum / 1000.0, 0.0, 0.15);
    EXPECT_NEAR(squares / 1000.0, 1.0, 0.15);
}

TEST(LuxTtsErrors, DescribeThemselves) {
    // The error is a temporary that lives until the comparison is done, so the pointer from what()
    // is still valid when it is read.
    EXPECT_STREQ(LuxTtsError::corruptedModel("gpu/FmDecoder.mlmodelc", "boom").what(),
                 "LuxTTS model gpu/FmDecoder.mlmodelc failed to load: boom");
    EXPECT_STREQ(LuxTtsError::inferenceFailed("Vocoder282", "no audio output").what(),
                 "LuxTTS inference failed at Vocoder282: no audio output");
    EXPECT_STREQ(LuxTtsError::notInitialized().what(), "LuxTTS is not initialized. Call initialize() first.");
    EXPECT_STREQ(LuxTtsError::downloadFailed("x").what(), "LuxTTS model download failed: x");
    EXPECT_STREQ(LuxTtsError::modelFileNotFound("f").what(), "LuxTTS model file not found: f");
    EXPECT_STREQ(LuxTtsError::inputTooLong("m").what(), "LuxTTS input exceeds the fixed CoreML shape bucket: m");
    EXPECT_STREQ(LuxTtsError::invalidPromptAudio("m").what(), "LuxTTS prompt audio invalid: m");
    EXPECT_EQ(LuxTtsConstants::vocoderBuckets, (std::array<int, 2>{282, 555}));
}
