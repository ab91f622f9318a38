/*
 * Writes small tokenizer.json files into a temporary folder, loads them and checks the merge
 * rules, the added tokens and the ids that text turns into. BpeTokenizer reads the file and does
 * the merging; CtcTokenizer sits on top of it, adds the forms with and without a leading word
 * mark, and reports load failures in its own words. The tests in one fixture share a single file
 * name, so each write replaces the document before it and a tokenizer has to be loaded after the
 * write it is meant to see.
 */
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

// U+2581 stands before a word in the vocabulary, so a piece such as mark + "k" can match only at
// the start of a word.
const std::string mark = "\u2581";

// GoogleTest builds a new fixture for each test, so files left by one test are not seen by the
// next.
class Tokenizers : public ::testing::Test {
protected:
    fs::path folder() const { return fs::path(dir.path()); }
    // Goes through the real file rather than an in-memory shortcut, so parsing is covered too. A
    // second call in the same test overwrites the first document.
    std::shared_ptr<const BpeTokenizer> load(const nlohmann::json& json) {
        writeFile(folder() / "tokenizer.json", json.dump());
        return BpeTokenizer::load(folder());
    }
    tolvek::testing::TempDir dir;
};

// Braced lists become JSON by shape: {{"a", 1}} turns into an object because its element is a pair
// that starts with a string, while {"a b", "b c"} stays an array. A null `added` leaves the member
// out instead of writing null.
nlohmann::json tokenizerWith(nlohmann::json vocab, nlohmann::json merges, nlohmann::json added = nullptr) {
    nlohmann::json json = {{"model", {{"type", "BPE"}, {"vocab", std::move(vocab)}, {"merges", std::move(merges)}}}};
    if (!added.is_null()) json["added_tokens"] = std::move(added);
    return json;
}

// The cases also fix the order of the checks. The Unigram document has an array for its vocab as
// well, yet the type is what gets reported, so the type is looked at before vocab and merges.
TEST_F(Tokenizers, FileVariantsAndTheirErrors) {
    struct Case {
        std::string content;
        std::string error;
    };
    // The accepted document goes first and expects "no error", which shows that the other messages
    // come from the loader and not from the way the test writes or reads the file.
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
        {R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": [["a", "b", "c"]]}})", "Missing required field: model.merges"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": [["a"]]}})", "Missing required field: model.merges"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": [["a", 1]]}})", "Missing required field: model.merges"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": ["a b", 5]}})", "Missing required field: model.merges"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": "a b"}})", "Missing required field: model.merges"},
    };
    // The whole message is compared, so rewording an error in the loader means changing the table
    // too.
    for (const auto& c : cases) {
        writeFile(folder() / "tokenizer.json", c.content);
        EXPECT_EQ(errorOf([&] { BpeTokenizer::load(folder()); }), c.error) << c.content;
    }
    // A message check would not tell a wrapped error from the original, so the exception's type is
    // tested here.
    writeFile(folder() / "tokenizer.json", "{\"model\": ");
    EXPECT_THROW(BpeTokenizer::load(folder()), nlohmann::json::parse_error) << "the parser's own error passes through";
    // BpeTokenizer names the missing file in full, whereas CtcTokenizer names only the folder.
    fs::remove(folder() / "tokenizer.json");
    EXPECT_EQ(errorOf([&] { BpeTokenizer::load(folder()); }), "tokenizer.json not found at " + (folder() / "tokenizer.json").string());
}

TEST_F(Tokenizers, MergeEntriesAndAddedTokens) {
    // The odd strings probe the split: leading spaces are skipped, the first space after the left
    // piece ends it, and what follows is the right piece, spaces included. So "q  r" gives "q" and
    // " r", while "p " and "nospace" lack a right piece and are dropped. Added entries without
    // both content and id are dropped as well.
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

// The layouts the tokenizers library and Python's json module give one tokenizer: rules as
// "left right" strings (older releases) or as pairs (current ones), members in the library's
// order or sorted, pretty-printed or compact, non-ASCII raw or escaped (surrogate pairs
// beyond the first plane), with the library's members this reader does not use.
TEST_F(Tokenizers, EveryLayoutOfTheLibraryGivesTheSameTokenizer) {
    const std::string smile = "\U0001F600";
    const nlohmann::json vocab = {{"<unk>", 0}, {mark, 1},       {"k", 2},  {"e", 3},           {"l", 4},   {"v", 5},    {"a", 6},
                                  {"n", 7},     {mark + "k", 8}, {"el", 9}, {mark + "kel", 10}, {"va", 11}, {"van", 12}, {smile, 13}};
    // The order is the merge priority, so each layout must give back this exact sequence and not
    // just the same set.
    const std::vector<std::pair<std::string, std::string>> rules = {
        {mark, "k"}, {"e", "l"}, {mark + "k", "el"}, {"v", "a"}, {"va", "n"}};
    nlohmann::json asStrings = nlohmann::json::array(), asPairs = nlohmann::json::array();
    // asPairs is already an array, so pushing {left, right} appends one two-element array and not
    // a key with a value.
    for (const auto& [left, right] : rules) {
        asStrings.push_back(left + " " + right);
        asPairs.push_back({left, right});
    }
    // nlohmann::json sorts object members by key, so what is dumped from here covers the sorted
    // order. The library's own member order is covered by the hand-written text below.
    const auto document = [&](const nlohmann::json& merges) {
        return nlohmann::json{
            {"version", "1.0"},
            {"truncation", nullptr},
            {"added_tokens",
             {{{"id", 0},
               {"content", "<unk>"},
               {"single_word", false},
               {"lstrip", false},
               {"rstrip", false},
               {"normalized", false},
               {"special", true}}}},
            {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", mark}, {"prepend_scheme", "always"}, {"split", true}}},
            {"model",
             {{"type", "BPE"},
              {"dropout", nullptr},
              {"unk_token", "<unk>"},
              {"fuse_unk", true},
              {"byte_fallback", false},
              {"ignore_merges", false},
              {"vocab", vocab},
              {"merges", merges}}}};
    };
    // Rules 1 and 3 are swapped for their string spelling. They stay the same rules in the same
    // places, so the expected list does not change.
    nlohmann::json mixed = asPairs;
    mixed[1] = "e l";
    mixed[3] = "v a";
    // What Python's json.dumps writes (ASCII escapes, the library's member order).
    const std::string pythonEscaped =
        R"({"version": "1.0", "added_tokens": [{"id": 0, "content": "<unk>", "special": true}], "model": {"type": "BPE", )"
        R"("dropout": null, "unk_token": "<unk>", "byte_fallback": false, "ignore_merges": false, "vocab": {"<unk>": 0, )"
        R"("\u2581": 1, "k": 2, "e": 3, "l": 4, "v": 5, "a": 6, "n": 7, "\u2581k": 8, "el": 9, "\u2581kel": 10, "va": 11, )"
        R"("van": 12, "\ud83d\ude00": 13}, "merges": [["\u2581", "k"], ["e", "l"], ["\u2581k", "el"], ["v", "a"], ["va", "n"]]}})";
    // The arguments of dump are the indent (-1 for compact), the fill character and whether
    // non-ASCII is escaped.
    const std::pair<std::string, std::string> layouts[] = {
        {"strings, compact", document(asStrings).dump()}, {"strings, pretty, escaped", document(asStrings).dump(2, ' ', true)},
        {"pairs, pretty", document(asPairs).dump(2)},     {"pairs, compact, escaped", document(asPairs).dump(-1, ' ', true)},
        {"pairs, Python's escapes", pythonEscaped},       {"strings and pairs mixed", document(mixed).dump()},
    };
    for (const auto& [name, text] : layouts) {
        writeFile(folder() / "tokenizer.json", text);
        const auto tokenizer = BpeTokenizer::load(folder());
        EXPECT_EQ(tokenizer->merges(), rules) << name;
        EXPECT_EQ(tokenizer->addedTokens(), (std::unordered_map<std::string, std::int64_t>{{"<unk>", 0}})) << name;
        // "Kelvan" is lower-cased and marked. Rules 0 to 2 build the marked "kel" (10), rules 3
        // and 4 build "van" (12), so a layout that lost one rule would give more ids.
        EXPECT_EQ(tokenizer->encode("Kelvan", false, true), (Ids{10, 12})) << name;
        // One id shows that the surrogate pair was joined into a single character again.
        EXPECT_EQ(tokenizer->encode(smile, false, false), (Ids{13})) << name;
    }
}

// A pair's pieces may hold spaces, which the string form cannot carry; a pair with an empty
// piece can never match and is left out, as an empty part of a string rule is.
TEST_F(Tokenizers, PairRulesKeepPiecesWithSpaces) {
    using nlohmann::json;
    // json::array is spelled out because a plain braced list of two-string lists would be taken
    // for an object with those strings as keys and values.
    const auto tokenizer = load(tokenizerWith({{"x", 1}}, json::array({json::array({"a b", "c"}), json::array({"", "c"}),
                                                                       json::array({"a", "b c"}), json::array({"a", ""})})));
    // Both surviving rules read "a b c" when joined by a space; only the pair form keeps them
    // apart.
    EXPECT_EQ(tokenizer->merges(), (std::vector<std::pair<std::string, std::string>>{{"a b", "c"}, {"a", "b c"}}));
}

// Trace for "Hello World": the first word merges up to the marked "hello" (104). In the second the
// mark joins "w" (rule 5) before "w o" (rule 6) can apply, which gives 106, then o, r, l and d as
// 24, 27, 21 and 13. Without the boundary only the first word loses its mark, so 106 stays.
TEST_F(Tokenizers, EncodingLowerCasesComposesMarksWordsAndMergesByPriority) {
    // ids: "▁"=1, letters from 10, merged pieces from 100.
    nlohmann::json vocab = {{mark, 1}, {"<unk>", 3}};
    // a is 10 and z is 35, so an expected id of 33 reads back as x.
    for (char c = 'a'; c <= 'z'; ++c) vocab[std::string(1, c)] = 10 + (c - 'a');
    const std::pair<const char*, int> pieces[] = {{"he", 100}, {"ll", 101},      {"hell", 102}, {"hello", 103}, {"\u2581hello", 104},
                                                  {"wo", 105}, {"\u2581w", 106}, {"aa", 107},   {"fi", 108}};
    for (const auto& [piece, id] : pieces) vocab[piece] = id;
    // A rule's position in this list is its priority; moving one changes the expected ids.
    const auto tokenizer =
        load(tokenizerWith(vocab, {"h e", "l l", "he ll", "hell o", "\u2581 hello", "\u2581 w", "w o", "a a", "f i"},
                           {{{"content", "hell"}, {"id", 900}}}));
    // Built straight from the loaded tokenizer, so both classes are compared over the same rules.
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
    // The last check ties the two classes together: CtcTokenizer::encode has to equal
    // BpeTokenizer::encode with the boundary flag set.
    for (const auto& c : cases) {
        EXPECT_EQ(ctc.encode(c.text), c.withBoundary) << c.text;
        EXPECT_EQ(ctc.encodeWithoutBoundary(c.text), c.without) << c.text;
        EXPECT_EQ(tokenizer->encode(c.text, true, true), c.withBoundary) << "addSpecialTokens changes nothing: " << c.text;
    }
    // The form with the boundary comes first, and empty text still gives two variants: the bare
    // mark and an empty list.
    EXPECT_EQ(ctc.encodeVariants("Hello"), (std::vector<Ids>{{104}, {103}}));
    EXPECT_EQ(ctc.encodeVariants(""), (std::vector<Ids>{{1}, {}}));

    // Without "<unk>" anywhere the fallback is id 0.
    const auto bare = load(tokenizerWith({{"a", 5}}, nlohmann::json::array()));
    // The mark and "b" both lack an id here and fall back to 0, and "a" keeps its 5.
    EXPECT_EQ(bare->encode("ab", false, true), (Ids{0, 5, 0}));
}

TEST_F(Tokenizers, PriorityIsTheFirstPositionAndTiesGoLeft) {
    // "b c" is listed twice on purpose. If the later position counted, "a b" would merge first and
    // "ab c" would then give 6 instead of a, bc.
    const auto tokenizer =
        load(tokenizerWith({{"ab", 1}, {"bc", 2}, {"a", 3}, {"b", 4}, {"c", 5}, {"abc", 6}}, {"b c", "a b", "b c", "ab c"}));
    // "b c" (position 0) merges before "a b" (1): a, bc; then nothing else applies.
    EXPECT_EQ(tokenizer->encode("abc", false, false), (Ids{3, 2}));
    // Equal rules on both sides: the leftmost pair is the one chosen, and every occurrence
    // merges in that pass.
    EXPECT_EQ(tokenizer->encode("abab", false, false), (Ids{1, 1}));
}

// Covers the errors as CtcTokenizer words them, then loading without a path, which finds its
// folder through XDG_DATA_HOME.
TEST_F(Tokenizers, CtcTokenizerErrorsAndTheDefaultFolder) {
    EXPECT_EQ(errorOf([&] { CtcTokenizer::load(folder()); }), "tokenizer.json not found at " + folder().string());
    writeFile(folder() / "tokenizer.json", R"({"model": {"type": "WordPiece"}})");
    // Caught by hand because the error case is checked as well as the text; ADD_FAILURE covers a
    // load that does not throw.
    try {
        CtcTokenizer::load(folder());
        ADD_FAILURE() << "loaded";
    } catch (const CtcTokenizer::Error& error) {
        EXPECT_EQ(error.errorCase(), CtcTokenizer::Error::Case::initializationFailed);
        EXPECT_STREQ(error.what(),
                     "Failed to initialize HuggingFace tokenizer: Unsupported tokenizer type: WordPiece. Only 'BPE' is supported.");
    }
    // Here the parser's error is wrapped, unlike in BpeTokenizer::load. Only the prefix is
    // compared, since the rest is the JSON library's own wording.
    writeFile(folder() / "tokenizer.json", "not json");
    EXPECT_EQ(errorOf([&] { CtcTokenizer::load(folder()); }).rfind("Failed to initialize HuggingFace tokenizer: ", 0), 0u);
    EXPECT_EQ(CtcTokenizer::Error::missingFile("vocab.json", "/m").what(), std::string("Missing required file 'vocab.json' in /m"));
    EXPECT_EQ(CtcTokenizer::Error::applicationSupportNotFound().what(), std::string("Application Support directory not found"));

    // Set before the first load() without a path, so the default folder resolves inside the
    // temporary one and not in the user's data.
    testing::EnvironmentScope dataHome("XDG_DATA_HOME", dir.path().c_str());
    const fs::path defaultFolder = folder() / "Kelvane" / "Models" / "parakeet-ctc-110m-coreml";
    EXPECT_EQ(errorOf([] { CtcTokenizer::load(); }), "tokenizer.json not found at " + defaultFolder.string());
    // With the file in place the same call succeeds. No rule joins the mark to "v", so the second
    // word keeps the mark as its own id 1 before "van".
    writeFile(defaultFolder / "tokenizer.json", ctcfixture::tokenizerJson());
    // The fixture's merges: "▁ k", "e l", "▁k el", "v a", "va n"; ids: "▁kel" 30, "van" 31.
    EXPECT_EQ(CtcTokenizer::load().encode("Kel van"), (Ids{30, 1, 31}));
}

} // namespace
} // namespace kelvane
