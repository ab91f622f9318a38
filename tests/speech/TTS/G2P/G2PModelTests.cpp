/*
 * Tests the English grapheme-to-phoneme model against generated networks whose answers can be
 * worked out by hand. A test writes a vocabulary and two networks into the fixture's folder and
 * builds a G2PModel on it. The first phonemize call loads the files; the decoder then runs step by
 * step until the end id or 64 steps. The fixture decoder copies the encoder input, so phonemes and
 * run counts follow from the characters of the word. Other tests alter the vocabulary, leave files
 * out or break a network, and check the error kind, its text and the log.
 */
#include "speech/TTS/G2P/G2PModel.h"

#include "support/G2PFixtures.h"
#include "support/G2PModelTestSupport.h"
#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"
#include "tests/speech/ASR/Parakeet/support/MessageCapture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace kelvane;
using namespace kelvane::testing;
namespace fs = std::filesystem;
using Error = G2PModel::G2PModelError;
using Tokens = std::vector<std::string>;

namespace {

class G2PModelTest : public G2PFolderTest {
protected:
    // Replaces the vocabulary and leaves networks already in the folder alone. The temporary
    // stream closes at the end of the statement, so the text is written before a model reads it.
    void writeVocabulary(const std::string& text) {
        fs::create_directories(folder());
        std::ofstream(folder() / "g2p_vocab.json", std::ios::trunc) << text;
    }
};

// Fixes the error type for this file. Tests assert that a value came back before they read its
// kind or text.
template <typename Call>
std::optional<Error> errorOf(Call&& call) {
    return thrownError<Error>(std::forward<Call>(call));
}

// A head that already has `total` entries comes back unchanged. With b, æ, t and a total of 64 it
// adds 61 tokens.
Tokens repeated(Tokens head, const std::string& token, std::size_t total) {
    while (head.size() < total) head.push_back(token);
    return head;
}

} // namespace

// The word goes in between the bos and eos ids and is read back one character per step. For "bat"
// the input is 1, 5, 4, 12, 2: three steps give b, æ, t and the fourth reaches the end id, hence 4
// runs.
TEST_F(G2PModelTest, WordsMapThroughTheCopyNetworkOneIdPerCharacter) {
    writeG2PFolder(folder());
    G2PModel model(folder());
    struct Case {
        const char* word;
        std::optional<Tokens> phonemes;
        std::uint64_t decoderRuns; // characters + the step that predicts the end
    };
    const std::vector<Case> cases = {
        {"bat", Tokens{"b", "æ", "t"}, 4},
        {"cod", Tokens{"s", "ɔ", "d"}, 4},
        {"e\xCC\x81", Tokens{"e"}, 2},     // e + combining acute: one character, the key "é"
        {"\xC3\xA9", Tokens{"e"}, 2},      // precomposed é
        {"\xC3\xB6", Tokens{"ø"}, 2},      // precomposed ö finds the key written decomposed
        {"BAT", Tokens{"ʔ", "ʔ", "ʔ"}, 4}, // no case folding: unknown
        {"bxt", Tokens{"b", "ʔ", "t"}, 4}, // "x" is only part of the two-character key "xy"
        {"xy", Tokens{"ʔ", "ʔ"}, 3},
        {"b\xFFt", Tokens{"b", "ʔ", "t"}, 4}, // a bad byte is one unknown character
        {"", std::nullopt, 1},                // still runs on [bos, eos]
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        // The count runs on from case to case, so each takes a difference. The decoder is still
        // null before the first phonemize call, which does the loading.
        const std::uint64_t before = model.decoder() ? model.decoder()->predictionCount() : 0;
        EXPECT_EQ(model.phonemize(c.word), c.phonemes);
        EXPECT_EQ(model.decoder()->predictionCount() - before, c.decoderRuns);
    }
    EXPECT_EQ(model.encoder()->configuration().computeUnits, tolvek::ml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(model.decoder()->configuration().computeUnits, tolvek::ml::MLComputeUnits::cpuOnly);
}

// The end id stops decoding and is not part of the result. When the first step already gives it,
// the result is nullopt.
TEST_F(G2PModelTest, DecodingStopsAtTheEndIdOrAfterSixtyFourSteps) {
    {
        writeG2PFolder(folder(), G2PDecoderVariant::immediateEos);
        G2PModel model(folder());
        EXPECT_EQ(model.phonemize("bat"), std::nullopt);
        EXPECT_EQ(model.decoder()->predictionCount(), 1u);
    }
    fs::remove_all(folder());
    writeG2PFolder(folder(), G2PDecoderVariant::neverEos);
    G2PModel model(folder());
    // Past the word this decoder repeats the phoneme of "a", so the step limit has to end the
    // loop: 3 phonemes of the word and 61 more.
    EXPECT_EQ(model.phonemize("bat"), repeated({"b", "æ", "t"}, "æ", 64));
    EXPECT_EQ(model.decoder()->predictionCount(), 64u);
}

// The fixture cuts the logits to a single row. Step 0 still finds its row; step 1 needs row 1, so
// the failure comes on the second decoder run.
TEST_F(G2PModelTest, LogitsWithFewerRowsThanTheStepAreRefused) {
    writeG2PFolder(folder(), G2PDecoderVariant::shortLogits);
    G2PModel model(folder());
    MessageCapture log("G2PModel");
    const auto error = errorOf([&] { model.phonemize("bat"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Error::Kind::decoderPredictionFailed);
    EXPECT_STREQ(error->what(), "G2P decoder prediction failed.");
    // Loading logs messages of its own, so the decoder's error is looked for at the end of the
    // list.
    const auto messages = log.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().level, AppLogger::Level::error);
    EXPECT_EQ(messages.back().text, "Decoder logits of shape [1, 1, 36] hold no row 1 (2 rows needed)");
}

TEST_F(G2PModelTest, VocabularyTokenIdsReplaceTheDefaultsOnlyWhenPresent) {
    writeG2PFolder(folder(), G2PDecoderVariant::copy, {.bosTokenId = false});
    {
        G2PModel model(folder());
        EXPECT_EQ(model.phonemize("bat"), (Tokens{"b", "æ", "t"})); // the decoder checks that it starts with 1
        EXPECT_EQ(model.bosTokenId(), 1);
        EXPECT_EQ(model.eosTokenId(), 2);
        EXPECT_EQ(model.unkTokenId(), 3);
    }
    auto vocabulary = nlohmann::json::parse(g2pVocabularyText());
    vocabulary["bos_token_id"] = 7;
    vocabulary["eos_token_id"] = "8"; // not an integer: ignored
    vocabulary["unk_token_id"] = 9;
    writeVocabulary(vocabulary.dump());
    G2PModel model(folder());
    // Loading is enough here. The fixture decoder answers with the end id unless its input starts
    // with 1, so a bos id of 7 would give no phonemes.
    model.ensureModelsAvailable();
    EXPECT_EQ(model.bosTokenId(), 7);
    EXPECT_EQ(model.eosTokenId(), 2);
    EXPECT_EQ(model.unkTokenId(), 9);
}

// Python's json.dump writes an id held as a float "4.0", escapes every non-ASCII key
// ("\u00e6") and, with indent=2 or sort_keys, lays the file out otherwise: the same vocabulary.
TEST_F(G2PModelTest, ReadsAVocabularyAsPythonWritesIt) {
    writeG2PFolder(folder());
    auto vocabulary = nlohmann::json::parse(g2pVocabularyText());
    for (auto& [key, id] : vocabulary["grapheme_to_id"].items()) id = id.get<double>();
    for (const char* key : {"bos_token_id", "eos_token_id", "unk_token_id"}) vocabulary[key] = vocabulary[key].get<double>();
    writeVocabulary(vocabulary.dump(2, ' ', true));
    {
        G2PModel model(folder());
        for (const auto& [word, phonemes] : std::vector<std::pair<std::string, Tokens>>{
                 {"bat", {"b", "æ", "t"}}, {"\xC3\xA9", {"e"}}, {"\xC3\xB6", {"ø"}}, {"BAT", {"ʔ", "ʔ", "ʔ"}}})
            EXPECT_EQ(model.phonemize(word), phonemes) << word;
    }

    // Whole ids replace the defaults however written; a fractional one is no id and is ignored.
    vocabulary["bos_token_id"] = 7.0;
    vocabulary["eos_token_id"] = 8.5;
    vocabulary["unk_token_id"] = 9e0;
    writeVocabulary(vocabulary.dump());
    G2PModel model(folder());
    model.ensureModelsAvailable();
    EXPECT_EQ(model.bosTokenId(), 7);
    EXPECT_EQ(model.eosTokenId(), 2);
    EXPECT_EQ(model.unkTokenId(), 9);
}

// A parser that stops at the first non-digit would take "26a" as 26, and one that skips blanks
// would take " 27" as 27: the phoneme ids of "c" and "d". The word has both letters, so such an
// entry would show.
TEST_F(G2PModelTest, IdKeysThatAreNotDecimalIntegersAreSkipped) {
    writeG2PFolder(folder(), G2PDecoderVariant::copy, {.nonNumericIdKeys = true});
    G2PModel model(folder());
    MessageCapture log("G2PModel");
    EXPECT_EQ(model.phonemize("cdb"), (Tokens{"s", "d", "b"}));
    // Of the 11 grapheme keys the two-character "xy" is not counted, which leaves 10. The 15
    // phonemes are those of the 11 keys, the unknown one and three special tokens.
    EXPECT_EQ(log.startingWith("Loaded G2P"),
              (std::vector<std::string>{"Loaded G2P vocab (10 graphemes, 15 phonemes)", "Loaded G2P CoreML models"}));
}

// The vocabulary is loaded before the networks, and the folder holds no network here. A case that
// ends in the missing-encoder message therefore shows that its vocabulary was accepted.
TEST_F(G2PModelTest, EachLoadingFailureHasItsMessage) {
    const std::string prefix = "Failed to load G2P g2p_vocab.json: ";
    const std::string invalid = prefix + "invalid JSON structure";
    const std::string noEncoder =
        "Failed to load G2P CoreML model: G2PEncoder.mlmodelc not found at " + (folder() / "G2PEncoder.mlmodelc").string();
    struct Case {
        const char* vocabulary; // nullptr: no file
        std::string message;
    };
    // 4294967300 is 2^32 + 4 and would become a valid 4 if cut to 32 bits; -2147483649 is one
    // below the smallest 32-bit integer. A fractional id fails the load in grapheme_to_id (4.5)
    // but is ignored as bos_token_id (1.5).
    const std::vector<Case> cases = {
        {nullptr, prefix + "g2p_vocab.json not found at " + (folder() / "g2p_vocab.json").string()},
        {R"([1, 2])", invalid},
        {R"({"id_to_phoneme": {}})", invalid},
        {R"({"grapheme_to_id": [], "id_to_phoneme": {}})", invalid},
        {R"({"grapheme_to_id": {"a": "4"}, "id_to_phoneme": {}})", invalid},
        {R"({"grapheme_to_id": {"a": 4.5}, "id_to_phoneme": {}})", invalid},
        {R"({"grapheme_to_id": {"a": 4}})", invalid},
        {R"({"grapheme_to_id": {"a": 4}, "id_to_phoneme": {"24": 24}})", invalid},
        {R"({"grapheme_to_id": {"a": 4}, "id_to_phoneme": []})", invalid},
        // Ids the network cannot take as 32-bit integers.
        {R"({"grapheme_to_id": {"a": 4294967300}, "id_to_phoneme": {}})", invalid},
        {R"({"grapheme_to_id": {"a": 18446744073709551615}, "id_to_phoneme": {}})", invalid},
        {R"({"grapheme_to_id": {"a": 4}, "id_to_phoneme": {}, "eos_token_id": -2147483649})", invalid},
        // A good vocabulary (an empty one too) leads on to the model files.
        {R"({"grapheme_to_id": {}, "id_to_phoneme": {}})", noEncoder},
        {R"({"grapheme_to_id": {"ab": 4}, "id_to_phoneme": {"x": "y"}, "bos_token_id": 1.5})", noEncoder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vocabulary ? c.vocabulary : "no file");
        fs::remove_all(folder());
        fs::create_directories(folder());
        if (c.vocabulary) writeVocabulary(c.vocabulary);
        G2PModel model(folder());
        const auto error = errorOf([&] { model.ensureModelsAvailable(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.message == noEncoder ? Error::Kind::modelLoadFailed : Error::Kind::vocabLoadFailed);
        EXPECT_EQ(error->what(), c.message);
    }

    // Text that does not parse is not turned into a G2PModelError: the parser's own exception
    // reaches the caller, unlike valid JSON of the wrong structure.
    writeVocabulary("{\"grapheme_to_id\": {");
    G2PModel unparsable(folder());
    EXPECT_THROW(unparsable.ensureModelsAvailable(), nlohmann::json::parse_error);
}

// A failed load is not final. Once the decoder is back under its name, the same object loads and
// answers.
TEST_F(G2PModelTest, AMissingDecoderFailsAndTheNextCallLoadsEverythingAgain) {
    writeG2PFolder(folder());
    fs::rename(folder() / "G2PDecoder.mlmodelc", folder() / "aside");
    G2PModel model(folder());
    const auto error = errorOf([&] { model.phonemize("bat"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Error::Kind::modelLoadFailed);
    EXPECT_EQ(error->what(),
              "Failed to load G2P CoreML model: G2PDecoder.mlmodelc not found at " + (folder() / "G2PDecoder.mlmodelc").string());
    EXPECT_EQ(model.decoder(), nullptr);

    fs::rename(folder() / "aside", folder() / "G2PDecoder.mlmodelc");
    EXPECT_EQ(model.phonemize("bat"), (Tokens{"b", "æ", "t"}));
}

// The word has 5 characters but 7 bytes, since "e" and its combining acute count as one. The
// warning gives this length and leaves the word out.
TEST_F(G2PModelTest, UnderCIAMissingModelGivesNothingAndALengthOnlyWarning) {
    G2PModel model(folder());
    {
        const auto error = errorOf([&] { model.phonemize("he\xCC\x81llo"); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), Error::Kind::vocabLoadFailed);
        EXPECT_TRUE(std::string(error->what()).ends_with((folder() / "g2p_vocab.json").string()));
    }
    // From here the same call on the same model gives nullopt and one warning where it threw
    // before.
    EnvironmentScope ci("CI", "true");
    MessageCapture log("G2PModel");
    EXPECT_EQ(model.phonemize("he\xCC\x81llo"), std::nullopt);
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].level, AppLogger::Level::warning);
    EXPECT_EQ(messages[0].text, "G2P unavailable in CI, returning nil for a word of 5 characters");
    // Preloading still reports the failure.
    EXPECT_TRUE(errorOf([&] { model.ensureModelsAvailable(); }));
}

// The shared instance lasts as long as the process, so the null networks and default ids below
// need a run in which nothing has loaded it yet.
TEST_F(G2PModelTest, TheSharedModelReadsTheKokoroFolderOfTheCache) {
    const fs::path cache = folder().parent_path() / "cache";
    writeG2PFolder(cache / "kelvane" / "Models" / "kokoro");
    // The cache root has to point at the test's folder before the first load, which the phonemize
    // call below sets off.
    EnvironmentScope xdg("XDG_CACHE_HOME", cache.c_str());
    G2PModel& shared = G2PModel::shared();
    EXPECT_EQ(&shared, &G2PModel::shared());
    EXPECT_EQ(shared.logger().subsystem(), "com.kelvane.tts");
    EXPECT_EQ(shared.logger().category(), "G2PModel");
    EXPECT_EQ(shared.encoder(), nullptr);
    EXPECT_EQ(shared.decoder(), nullptr);
    EXPECT_EQ(shared.bosTokenId(), 1);
    EXPECT_EQ(shared.eosTokenId(), 2);
    EXPECT_EQ(shared.unkTokenId(), 3);
    EXPECT_EQ(shared.phonemize("bat"), (Tokens{"b", "æ", "t"}));
    EXPECT_EQ(shared.encoder()->bundlePath(), cache / "kelvane" / "Models" / "kokoro" / "G2PEncoder.mlmodelc");
}

TEST_F(G2PModelTest, NetworkFailuresBecomeThePredictionErrors) {
    writeG2PFolder(folder());
    G2PModel model(folder());
    // The longest word the encoder takes: its characters plus bos and eos fill the input exactly.
    // One more character is out of range and makes the prediction fail.
    EXPECT_EQ(model.phonemize(std::string(g2pEncoderMaxCharacters, 'a')), Tokens(g2pEncoderMaxCharacters, "æ"));
    const auto encoder = errorOf([&] { model.phonemize(std::string(g2pEncoderMaxCharacters + 1, 'a')); });
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->kind(), Error::Kind::encoderPredictionFailed);
    EXPECT_STREQ(encoder->what(), "G2P encoder prediction failed.");

    // This decoder names its output "scores". It loads, but there are no "logits" to read, which
    // counts as a failed prediction.
    fs::remove_all(folder());
    writeG2PFolder(folder(), G2PDecoderVariant::withoutLogits);
    G2PModel withoutLogits(folder());
    const auto decoder = errorOf([&] { withoutLogits.phonemize("bat"); });
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->kind(), Error::Kind::decoderPredictionFailed);
}
