#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.h"
#include "tests/speech/ASR/Parakeet/CustomVocabulary/VocabularyTestSupport.h"
#include "tests/speech/ASR/Parakeet/support/CtcFixtures.h"
#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using vocabtest::errorOf;
using vocabtest::writeFile;
using Ids = std::vector<std::int64_t>;

const std::string mark = "\u2581";

class Tokenizers : public ::testing::Test {
protected:
    fs::path folder() const { return fs::path(dir.path()); }
    std::shared_ptr<const BpeTokenizer> load(const nlohmann::json& json) {
        writeFile(folder() / "tokenizer.json", json.dump());
        return BpeTokenizer::load(folder());
    }
    tolvek::testing::TempDir dir;
};

nlohmann::json tokenizerWith(nlohmann::json vocab, nlohmann::json merges, nlohmann::json added = nullptr) {
    nlohmann::json json = {{"model", {{"type", "BPE"}, {"vocab", std::move(vocab)}, {"merges", std::move(merges)}}}};
    if (!added.is_null()) json["added_tokens"] = std::move(added);
    return json;
}

TEST_F(Tokenizers, FileVariantsAndTheirErrors) {
    struct Case {
        std::string content;
        std::string error;
    };
    const std::string valid = tokenizerWith({{"a", 1}}, nlohmann::json::array()).dump();
    const Case cases[] = {
        {valid, "no error"},
        {R"([1, 2])", "Invalid JSON: Root is not a dictionary"},
        {R"({"version": "1"})", "Missing required field: model"},
        {R"({"model": []})", "Missing required field: model"},
        {R"({"model": {"vocab": {}, "merges": []}})", "Missing required field: model.type"},
        {R"({"model": {"type": 1, "vocab": {}, "merges": []}})", "Missing required field: model.type"},
        {R"({"model": {"type": "Unigram", "vocab": [], "merges": []}})",
         "Unsupported tokenizer type: Unigram. Only 'BPE' is supported."},
        {R"({"model": {"type": "bpe", "vocab": {}, "merges": []}})", "Unsupported tokenizer type: bpe. Only 'BPE' is supported."},
        {R"({"model": {"type": "BPE", "merges": []}})", "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": "1"}, "merges": []}})", "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1.5}, "merges": []}})", "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1}}})", "Missing required field: model.merges"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": [["a", "b"]]}})", "Missing required field: model.merges"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": "a b"}})", "Missing required field: model.merges"},
    };
    for (const auto& c : cases) {
        writeFile(folder() / "tokenizer.json", c.content);
        EXPECT_EQ(errorOf([&] { BpeTokenizer::load(folder()); }), c.error) << c.content;
    }
    writeFile(folder() / "tokenizer.json", "{\"model\": ");
    EXPECT_THROW(BpeTokenizer::load(folder()), nlohmann::json::parse_error) << "the parser's own error passes through";
    fs::remove(folder() / "tokenizer.json");
    EXPECT_EQ(errorOf([&] { BpeTokenizer::load(folder()); }), "tokenizer.json not found at " + (folder() / "tokenizer.json").string());
}

TEST_F(Tokenizers, MergeEntriesAndAddedTokens) {
    const auto tokenizer =
        load(tokenizerWith({{"a", 1}}, {"a b", "a b c", "  x y", "nospace", "", "   ", "p ", "q  r"},
                           {{{"content", "<unk>"}, {"id", 9}}, {{"content", "x"}}, {{"id", 4}}, {{"content", "<unk>"}, {"id", 7}}}));
    EXPECT_EQ(tokenizer->merges(),
              (std::vector<std::pair<std::string, std::string>>{{"a", "b"}, {"a", "b c"}, {"x", "y"}, {"q", " r"}}));
    EXPECT_EQ(tokenizer->addedTokens(), (std::unordered_map<std::string, std::int64_t>{{"<unk>", 7}})) << "a later entry replaces";

    // One entry that is not an object leaves every added token out.
    const auto mixed = load(tokenizerWith({{"a", 1}}, nlohmann::json::array(), {{{"content", "<unk>"}, {"id", 9}}, 5}));
    EXPECT_TRUE(mixed->addedTokens().empty());
}

TEST_F(Tokenizers, EncodingLowerCasesComposesMarksWordsAndMergesByPriority) {
    // ids: "▁"=1, letters from 10, merged pieces from 100.
    nlohmann::json vocab = {{mark, 1}, {"<unk>", 3}};
    for (char c = 'a'; c <= 'z'; ++c) vocab[std::string(1, c)] = 10 + (c - 'a');
    const std::pair<const char*, int> pieces[] = {{"he", 100}, {"ll", 101},      {"hell", 102}, {"hello", 103}, {"\u2581hello", 104},
                                                  {"wo", 105}, {"\u2581w", 106}, {"aa", 107},   {"fi", 108}};
    for (const auto& [piece, id] : pieces) vocab[piece] = id;
    const auto tokenizer =
        load(tokenizerWith(vocab, {"h e", "l l", "he ll", "hell o", "\u2581 hello", "\u2581 w", "w o", "a a", "f i"},
                           {{{"content", "hell"}, {"id", 900}}}));
    const CtcTokenizer ctc(tokenizer);

    struct Case {
        std::string text;
        Ids withBoundary;
        Ids without;
    };
    const Case cases[] = {
        {"Hello World", {104, 106, 24, 27, 21, 13}, {103, 106, 24, 27, 21, 13}},
        {"HELL", {1, 900}, {900}},        // the added token's id wins over the vocabulary's
        {"aaa", {1, 107, 10}, {107, 10}}, // one pass merges non-overlapping pairs from the left
        {"\uFB01", {1, 108}, {108}},      // the ligature ﬁ composes to "fi"
        {"x", {1, 33}, {33}},             // one character: no merge pass
        {"\u00E9", {1, 3}, {3}},          // no id: "<unk>"
        {"", {1}, {}},
        {"a\tb", {1, 10, 3, 11}, {10, 3, 11}}, // a tab is not a word boundary
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ctc.encode(c.text), c.withBoundary) << c.text;
        EXPECT_EQ(ctc.encodeWithoutBoundary(c.text), c.without) << c.text;
        EXPECT_EQ(tokenizer->encode(c.text, true, true), c.withBoundary) << "addSpecialTokens changes nothing: " << c.text;
    }
    EXPECT_EQ(ctc.encodeVariants("Hello"), (std::vector<Ids>{{104}, {103}}));
    EXPECT_EQ(ctc.encodeVariants(""), (std::vector<Ids>{{1}, {}}));

    // Without "<unk>" anywhere the fallback is id 0.
    const auto bare = load(tokenizerWith({{"a", 5}}, nlohmann::json::array()));
    EXPECT_EQ(bare->encode("ab", false, true), (Ids{0, 5, 0}));
}

TEST_F(Tokenizers, PriorityIsTheFirstPositionAndTiesGoLeft) {
    const auto tokenizer =
        load(tokenizerWith({{"ab", 1}, {"bc", 2}, {"a", 3}, {"b", 4}, {"c", 5}, {"abc", 6}}, {"b c", "a b", "b c", "ab c"}));
    // "b c" (position 0) merges before "a b" (1): a, bc; then nothing else applies.
    EXPECT_EQ(tokenizer->encode("abc", false, false), (Ids{3, 2}));
    // Equal rules on both sides: the leftmost pair is the one chosen, and every occurrence
    // merges in that pass.
    EXPECT_EQ(tokenizer->encode("abab", false, false), (Ids{1, 1}));
}

TEST_F(Tokenizers, CtcTokenizerErrorsAndTheDefaultFolder) {
    EXPECT_EQ(errorOf([&] { CtcTokenizer::load(folder()); }), "tokenizer.json not found at " + folder().string());
    writeFile(folder() / "tokenizer.json", R"({"model": {"type": "WordPiece"}})");
    try {
        CtcTokenizer::load(folder());
        ADD_FAILURE() << "loaded";
    } catch (const CtcTokenizer::Error& error) {
        EXPECT_EQ(error.errorCase(), CtcTokenizer::Error::Case::initializationFailed);
        EXPECT_STREQ(error.what(),
                     "Failed to initialize HuggingFace tokenizer: Unsupported tokenizer type: WordPiece. Only 'BPE' is supported.");
    }
    writeFile(folder() / "tokenizer.json", "not json");
    EXPECT_EQ(errorOf([&] { CtcTokenizer::load(folder()); }).rfind("Failed to initialize HuggingFace tokenizer: ", 0), 0u);
    EXPECT_EQ(CtcTokenizer::Error::missingFile("vocab.json", "/m").what(), std::string("Missing required file 'vocab.json' in /m"));
    EXPECT_EQ(CtcTokenizer::Error::applicationSupportNotFound().what(), std::string("Application Support directory not found"));

    testing::EnvironmentScope dataHome("XDG_DATA_HOME", dir.path().c_str());
    const fs::path defaultFolder = folder() / "Kelvane" / "Models" / "parakeet-ctc-110m-coreml";
    EXPECT_EQ(errorOf([] { CtcTokenizer::load(); }), "tokenizer.json not found at " + defaultFolder.string());
    writeFile(defaultFolder / "tokenizer.json", ctcfixture::tokenizerJson());
    // The fixture's merges: "▁ k", "e l", "▁k el", "v a", "va n"; ids: "▁kel" 30, "van" 31.
    EXPECT_EQ(CtcTokenizer::load().encode("Kel van"), (Ids{30, 1, 31}));
}

} // namespace
} // namespace kelvane
