/*
 * Tests the byte-level model that turns a word and a language into characters. The input is the
 * language tag and the word in UTF-8, each byte raised by 3; the decoder's ids become bytes again,
 * are read as UTF-8 and split into characters, with whitespace left out. The generated decoder
 * normally copies the word part of its input, so results and run counts follow from the bytes of
 * the word. Decoder variants, missing files and overlong words lead to the step limit, the errors
 * and the behaviour under CI.
 */
#include "speech/TTS/G2P/MultilingualG2PModel.h"

#include "support/G2PFixtures.h"
#include "support/G2PModelTestSupport.h"
#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"
#include "tests/speech/ASR/Parakeet/support/MessageCapture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace kelvane;
using namespace kelvane::testing;
namespace fs = std::filesystem;
using Language = MultilingualG2PLanguage;
using Characters = std::vector<std::string>;
using Variant = MultilingualG2PDecoderVariant;

namespace {

class MultilingualG2PModelTest : public G2PFolderTest {};

template <typename Call>
std::optional<MultilingualG2PError> multilingualErrorOf(Call&& call) {
    return thrownError<MultilingualG2PError>(std::forward<Call>(call));
}

} // namespace

// After the word the fixture decoder gives the ids 2 and 299, which stand for no byte and must be
// dropped, then the end id 1. So "bonjour" takes 7 + 2 + 1 = 10 runs, and the two Japanese
// characters, 6 bytes, take 9.
TEST_F(MultilingualG2PModelTest, TheBytesAfterTheLanguageTagComeBackAsCharacters) {
    writeMultilingualG2PFolder(folder());
    MultilingualG2PModel model(folder());
    struct Case {
        const char* word;
        Language language;
        std::optional<Characters> characters;
        std::uint64_t decoderRuns; // bytes + the two dropped ids + the end
    };
    // An empty list and nullopt differ: two blanks are text without a character to give, while no
    // bytes give nullopt. The bad byte in the last word grows to the 3 bytes of U+FFFD, which
    // makes 1 + 3 + 1 + 3 = 8 runs.
    const std::vector<Case> cases = {
        {"bonjour", Language::french, Characters{"b", "o", "n", "j", "o", "u", "r"}, 10},
        {"\xE6\x97\xA5\xE6\x9C\xAC", Language::japanese, Characters{"\xE6\x97\xA5", "\xE6\x9C\xAC"}, 9},
        // A combining mark stays with its letter; the blank between the letters is left out.
        {"e\xCC\x81 b", Language::spanish, Characters{"e\xCC\x81", "b"}, 8},
        {"a\tb\n", Language::italian, Characters{"a", "b"}, 7},
        // Only whitespace: text, but no character to give.
        {"  ", Language::hindi, Characters{}, 5},
        // No bytes at all.
        {"", Language::americanEnglish, std::nullopt, 3},
        // A word that is not UTF-8 goes in with U+FFFD for the bad byte.
        {"a\xFF"
         "b",
         Language::britishEnglish, Characters{"a", "\xEF\xBF\xBD", "b"}, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        // The decoder is null until the first phonemize call has loaded it, and its count includes
        // the earlier cases.
        const std::uint64_t before = model.decoder() ? model.decoder()->predictionCount() : 0;
        EXPECT_EQ(model.phonemize(c.word, c.language), c.characters);
        EXPECT_EQ(model.decoder()->predictionCount() - before, c.decoderRuns);
    }
    EXPECT_EQ(model.encoder()->configuration().computeUnits, tolvek::ml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(model.decoder()->configuration().computeUnits, tolvek::ml::MLComputeUnits::cpuOnly);
}

// The echo decoder starts at the first input byte and not after the tag, which makes the tag
// visible in the result.
TEST_F(MultilingualG2PModelTest, TheInputIsTheLanguageTagAndTheWordAsBytesPlusThree) {
    writeMultilingualG2PFolder(folder(), Variant::echo);
    MultilingualG2PModel model(folder());
    for (const Language language : Language::allCases()) {
        SCOPED_TRACE(language.charsiuCode());
        Characters expected;
        // The real prefix ends in a blank, as in "<fra>: ab", but whitespace is left out of the
        // characters, so the expected text has none.
        for (const char c : "<" + language.charsiuCode() + ">:ab") expected.emplace_back(1, c);
        EXPECT_EQ(model.phonemize("ab", language), expected);
    }
}

TEST_F(MultilingualG2PModelTest, DecodingEndsAtTheEndIdOrAfter128StepsAndRefusesBadOutput) {
    struct Case {
        Variant variant;
        std::optional<Characters> characters;
        std::uint64_t decoderRuns;
    };
    // The 3 letters of the word, then 125 more of "a" up to the step limit.
    Characters forever{"b", "a", "t"};
    forever.resize(128, "a");
    // Bytes that are not UTF-8 cost the whole result: "bat" before the bad byte is not returned.
    const std::vector<Case> cases = {
        {Variant::immediateEos, std::nullopt, 1},
        {Variant::neverEos, forever, 128},
        {Variant::invalidUtf8, std::nullopt, 5}, // "bat", then 0xFF: not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.variant));
        fs::remove_all(folder());
        writeMultilingualG2PFolder(folder(), c.variant);
        // Each variant gets its own model, so the run count starts at 0 and needs no difference.
        MultilingualG2PModel model(folder());
        EXPECT_EQ(model.phonemize("bat", Language::americanEnglish), c.characters);
        EXPECT_EQ(model.decoder()->predictionCount(), c.decoderRuns);
    }
}

// One row of logits comes back however many ids go in. It serves step 0; step 1 then lacks its
// row.
TEST_F(MultilingualG2PModelTest, LogitsWithFewerRowsThanTheStepAreRefused) {
    writeMultilingualG2PFolder(folder(), Variant::shortLogits);
    MultilingualG2PModel model(folder());
    MessageCapture log("MultilingualG2PModel");
    const auto error = multilingualErrorOf([&] { model.phonemize("bat", Language::french); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), MultilingualG2PError::Kind::decoderPredictionFailed);
    EXPECT_STREQ(error->what(), "Multilingual G2P decoder prediction failed.");
    const auto messages = log.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().level, AppLogger::Level::error);
    EXPECT_EQ(messages.back().text, "Decoder logits of shape [1, 1, 300] hold no row 1 (2 rows needed)");
}

// The literal is split because \xBCde would be read as one hex escape. The word has 5 bytes but 4
// characters, and the warning under CI counts characters.
TEST_F(MultilingualG2PModelTest, MissingModelsThrowWithoutCIAndGiveNothingUnderCI) {
    MultilingualG2PModel model(folder());
    const std::string prefix = "Failed to load multilingual G2P CoreML model: ";
    {
        const auto error = multilingualErrorOf([&] {
            model.phonemize("m\xC3\xBC"
                            "de",
                            Language::french);
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), MultilingualG2PError::Kind::modelLoadFailed);
        EXPECT_EQ(error->what(),
                  prefix + "MultilingualG2PEncoder.mlmodelc not found at " + (folder() / "MultilingualG2PEncoder.mlmodelc").string());
    }
    // With the encoder in place the message names the decoder, so the encoder is looked for first.
    writeMultilingualG2PFolder(folder());
    fs::remove_all(folder() / "MultilingualG2PDecoder.mlmodelc");
    {
        const auto error = multilingualErrorOf([&] { model.ensureModelsAvailable(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->what(),
                  prefix + "MultilingualG2PDecoder.mlmodelc not found at " + (folder() / "MultilingualG2PDecoder.mlmodelc").string());
    }

    EnvironmentScope ci("CI", "1");
    MessageCapture log("MultilingualG2PModel");
    EXPECT_EQ(model.phonemize("m\xC3\xBC"
                              "de",
                              Language::french),
              std::nullopt);
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].level, AppLogger::Level::warning);
    EXPECT_EQ(messages[0].text, "Multilingual G2P unavailable in CI, returning nil for a word of 4 characters");
    EXPECT_TRUE(multilingualErrorOf([&] { model.ensureModelsAvailable(); }));
}

// The null checks need a run in which nothing has loaded the process-wide instance yet.
TEST_F(MultilingualG2PModelTest, TheSharedModelStartsWithItsStoredDefaultsAndReadsTheKokoroFolderOfTheCache) {
    MultilingualG2PModel& shared = MultilingualG2PModel::shared();
    EXPECT_EQ(&shared, &MultilingualG2PModel::shared());
    EXPECT_EQ(shared.logger().subsystem(), "com.kelvane.tts");
    EXPECT_EQ(shared.logger().category(), "MultilingualG2PModel");
    EXPECT_EQ(MultilingualG2PModel::padTokenId, 0);
    EXPECT_EQ(MultilingualG2PModel::eosTokenId, 1);
    EXPECT_EQ(MultilingualG2PModel::byteOffset, 3);
    EXPECT_EQ(MultilingualG2PModel::maxDecodeSteps, 128);
    EXPECT_EQ(shared.encoder(), nullptr);
    EXPECT_EQ(shared.decoder(), nullptr);

    const fs::path cache = folder().parent_path() / "cache";
    const fs::path kokoro = cache / "kelvane" / "Models" / "kokoro";
    writeMultilingualG2PFolder(kokoro);
    // The instance existed before this variable was set and must still read the new cache, so its
    // folder has to be worked out when it loads, not when it is created.
    EnvironmentScope xdg("XDG_CACHE_HOME", cache.c_str());
    MessageCapture log("MultilingualG2PModel");
    EXPECT_EQ(shared.phonemize("ok", Language::italian), (Characters{"o", "k"}));
    EXPECT_EQ(log.startingWith("Loaded"), (std::vector<std::string>{"Loaded multilingual G2P CoreML models from " + kokoro.string()}));
}

TEST_F(MultilingualG2PModelTest, NetworkFailuresBecomeThePredictionErrors) {
    writeMultilingualG2PFolder(folder());
    MultilingualG2PModel model(folder());
    // The tag shares the encoder input with the word: "<fra>: " takes 7 bytes and `room` is what
    // remains. The expected result also needs `room` to stay within the 128 decode steps.
    const std::size_t room = multilingualG2PEncoderMaxBytes - Language(Language::french).prefix().size();
    EXPECT_EQ(model.phonemize(std::string(room, 'a'), Language::french), Characters(room, "a"));
    const auto encoder = multilingualErrorOf([&] { model.phonemize(std::string(room + 1, 'a'), Language::french); });
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->kind(), MultilingualG2PError::Kind::encoderPredictionFailed);
    EXPECT_STREQ(encoder->what(), "Multilingual G2P encoder prediction failed.");

    // The output is called "scores" here, so there are no logits to read.
    fs::remove_all(folder());
    writeMultilingualG2PFolder(folder(), Variant::withoutLogits);
    MultilingualG2PModel withoutLogits(folder());
    const auto decoder = multilingualErrorOf([&] { withoutLogits.phonemize("bat", Language::french); });
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->kind(), MultilingualG2PError::Kind::decoderPredictionFailed);
}
