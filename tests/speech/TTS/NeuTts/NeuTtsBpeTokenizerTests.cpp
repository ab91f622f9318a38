// The byte-level BPE tokenizer: reading "tokenizer.json", the byte table, the split pattern
// and the merge loop.
#include "NeuTtsTestSupport.h"
#include "tests/support/FailureText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

namespace kelvane::testing::neutts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Ids = std::vector<std::int64_t>;
using Pieces = std::vector<std::string>;

// Encodes one code point in one or two bytes, which is enough up to U+07FF; a higher one would
// need a third byte. U+0120 becomes 0xC0|4 and 0x80|0x20, the bytes C4 A0.
std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// A small tokenizer: vocabulary and merges as given, plus optional other root keys.
std::string smallJson(const json& vocab, const json& merges, const json& extra = json::object()) {
    // The extra keys land beside "model" at the root, where "added_tokens" and "pre_tokenizer"
    // belong. An extra key called "model" would replace the vocabulary and merges built here.
    json root = {{"model", {{"vocab", vocab}, {"merges", merges}}}};
    for (const auto& [key, value] : extra.items()) root[key] = value;
    return root.dump();
}

// Holds both "ab" and "bc" but no "abc", so for the input a, b, c the order of the merge rules
// decides which pair forms and one letter is always left over.
json letterVocab() { return {{"a", 0}, {"b", 1}, {"c", 2}, {"ab", 3}, {"bc", 4}}; }

TEST(NeuTtsBpeTokenizer, ByteTableIsGpt2sPrintableMapping) {
    const auto& chars = NeuTtsBpeTokenizer::byteChars();
    // Printable bytes stand for themselves; the others are numbered upwards from U+0100 in byte
    // order. Bytes 0 to 32 take the first 33 places, so 32 is U+0120 and 127, the next unprintable
    // one, is U+0121. Bytes 127 to 160 take 34 more, which puts 160 at U+0142 and leaves U+0143
    // for 173.
    const std::vector<std::pair<int, char32_t>> cases{{0, 0x100},  {32, 0x120}, {33, U'!'},   {126, U'~'}, {127, 0x121}, {160, 0x142},
                                                      {161, 0xA1}, {172, 0xAC}, {173, 0x143}, {174, 0xAE}, {255, 0xFF}};
    for (const auto& [byte, scalar] : cases) EXPECT_EQ(chars[byte], utf8(scalar)) << "byte " << byte;
    // The mapping has to be one to one: if two bytes shared a character, different inputs would
    // get the same tokens.
    EXPECT_EQ(std::set<std::string>(chars.begin(), chars.end()).size(), 256u);
}

TEST(NeuTtsBpeTokenizer, DefaultPatternSplitsWordsNumbersContractionsAndSpaces) {
    // Without a "pre_tokenizer" key the built-in pattern applies. Splitting depends on neither the
    // vocabulary nor the merges, so the letters here are only filler.
    const auto tokenizer = tokenizerFrom(smallJson(letterVocab(), json::array()));
    // A single blank goes with the word after it, digits stand alone, and contractions split off
    // in either case. Of two blanks before a word the first is a piece of its own and the second
    // joins the word; at the end of the text no word follows, so both stay together.
    const std::vector<std::pair<std::string, Pieces>> cases{
        {"Hello world", {"Hello", " world"}},
        {"2026", {"2", "0", "2", "6"}},
        {"I'm done", {"I", "'m", " done"}},
        {"DON'T", {"DON", "'T"}},
        {"it's", {"it", "'s"}},
        {"Wait... ok!", {"Wait", "...", " ok", "!"}},
        {"a  b", {"a", " ", " b"}},
        {"end  ", {"end", "  "}},
        {"x\n\ny", {"x", "\n\n", "y"}},
        {"caf\u00e9", {"caf\u00e9"}},
        {"", {}},
    };
    // The pieces are still plain text here: the blank in " world" has not yet become its
    // byte-table character.
    for (const auto& [text, want] : cases) EXPECT_EQ(tokenizer->split(text), want) << text;
}

TEST(NeuTtsBpeTokenizer, MergeLoopJoinsTheLowestRankLeftmostFirst) {
    struct Case {
        json merges;
        Pieces input, want;
    };
    // A rule's rank is its position in the array. With "a b" first, a+b joins and c is left
    // because no rule covers ab+c; with "b c" first the same input gives a, bc. Rules may be "left
    // right" strings or two-element arrays, and entries of another shape are passed over without
    // an error.
    const std::vector<Case> cases{
        {json::array({"a b", "b c"}), {"a", "b", "c"}, {"ab", "c"}},
        {json::array({"b c", "a b"}), {"a", "b", "c"}, {"a", "bc"}},
        {json::array({json::array({"a", "b"}), json::array({"b", "c"})}), {"a", "b", "c"}, {"ab", "c"}},
        {json::array({"a b"}), {"a", "b", "a", "b"}, {"ab", "ab"}},
        // The three-element rule is skipped but still holds position 0, so b+c (1) loses
        // to a+b (0) only when a+b comes first.
        {json::array({json::array({"a", "b", "c"}), "b c", "a b"}), {"a", "b", "c"}, {"a", "bc"}},
        {json::array({42, json::object(), "a b"}), {"a", "b"}, {"ab"}},
        {json::array(), {"a"}, {"a"}},
    };
    for (const auto& c : cases) {
        const auto tokenizer = tokenizerFrom(smallJson(letterVocab(), c.merges));
        // merge() rewrites the list it is given, so it gets a copy and the case stays intact for
        // the failure message.
        Pieces pieces = c.input;
        tokenizer->merge(pieces);
        EXPECT_EQ(pieces, c.want) << c.merges.dump();
    }
}

// A byte-level file as Python's json.dumps writes it (ASCII escapes: "Ġ" is \u0120, "Ċ" is
// \u010a; the pattern's backslashes doubled), with the members the tokenizers library writes,
// gives the same tokenizer as the library's own layout (pretty, raw UTF-8) and as rules
// written as "left right" strings.
TEST(NeuTtsBpeTokenizer, ReadsTheLayoutsTheLibraryAndPythonWrite) {
    const std::string python =
        R"({"version": "1.0", "truncation": null, "padding": null, "added_tokens": [{"id": 17, "content": "<|endoftext|>", )"
        R"("single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true}], "normalizer": )"
        R"({"type": "NFC"}, "pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "Split", "pattern": {"Regex": )"
        R"("(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|)"
        R"(\\s+(?!\\S)|\\s+"}, "behavior": "Isolated", "invert": false}, {"type": "ByteLevel", "add_prefix_space": false, )"
        R"("trim_offsets": false, "use_regex": false}]}, "post_processor": null, "decoder": {"type": "ByteLevel"}, "model": )"
        R"({"type": "BPE", "dropout": null, "unk_token": null, "continuing_subword_prefix": "", "end_of_word_suffix": "", )"
        R"("fuse_unk": false, "byte_fallback": false, "ignore_merges": false, "vocab": {"H": 0, "i": 1, "Hi": 2, "\u0120": 3, )"
        R"("t": 4, "h": 5, "e": 6, "r": 7, "\u0120t": 8, "he": 9, "\u0120the": 10, "re": 11, "\u0120there": 12, "\u010a": 13, )"
        R"("\u00c3": 14, "\u00a9": 15, "\u00c3\u00a9": 16}, "merges": [["H", "i"], ["\u0120", "t"], ["h", "e"], )"
        R"(["\u0120t", "he"], ["r", "e"], ["\u0120the", "re"], ["\u00c3", "\u00a9"]]}})";
    json strings = json::parse(python);
    // A blank can separate the two halves because no token contains a real one: in the byte table
    // the blank is U+0120.
    for (auto& rule : strings["model"]["merges"]) rule = rule[0].get<std::string>() + " " + rule[1].get<std::string>();
    // dump(2) indents and leaves non-ASCII characters as UTF-8, while the last argument of
    // dump(-1, ' ', true) escapes them on a single line.
    const std::pair<std::string, std::string> layouts[] = {
        {"Python's escapes", python},
        {"pretty, raw UTF-8", json::parse(python).dump(2)},
        {"rules as strings, escaped", strings.dump(-1, ' ', true)},
    };
    for (const auto& [name, text] : layouts) {
        const auto tokenizer = tokenizerFrom(text);
        // The pieces are "Hi", " there" and the line feed. In " there" the blank joins t, then
        // h+e, then those two, then r+e, and last the two halves, giving token 12. The line feed
        // is a token by itself, 13.
        EXPECT_EQ(tokenizer->encode("Hi there\n"), (Ids{2, 12, 13})) << name;
        // The letter is the two bytes C3 A9, which the table shows as U+00C3 and U+00A9; the last
        // merge rule joins them into token 16.
        EXPECT_EQ(tokenizer->encode("\u00e9"), (Ids{16})) << name;
        EXPECT_EQ(tokenizer->tokenId("<|endoftext|>"), 17) << name;
    }
}

TEST(NeuTtsBpeTokenizer, EncodesMergedTokensBytesAndSkipsPiecesOutsideTheVocabulary) {
    const auto& tokenizer = fixtureTokenizer();
    // In the fixture vocabulary a single byte has its own value as id, so 195 and 169 are the
    // bytes of the accented letter. "world" at the start of a text differs from " world" (264):
    // without the blank it stops at three tokens.
    const std::vector<std::pair<std::string, Ids>> cases{
        {"hello world", {259, 264}},
        {"world", {119, 261, 263}},
        {"\u00e9", {195, 169}},
        {"2026", {50, 48, 50, 54}},
        {"", {}},
        // Special-token text in the input is ordinary text.
        {"<|TEXT_PROMPT_START|>", {60, 124, 84, 69, 88, 84, 95, 80, 82, 79, 77, 80, 84, 95, 83, 84, 65, 82, 84, 124, 62}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(tokenizer.encode(text), want) << text;

    // "ab" merges into a token the vocabulary lacks; "c" stays.
    const auto partial = tokenizerFrom(smallJson({{"a", 0}, {"c", 2}}, json::array({"a b"})));
    // The merged "ab" is dropped without an error and does not fall back to its parts, although
    // "a" has an id.
    EXPECT_EQ(partial->encode("abc"), (Ids{2}));
    // The blank travels with the c as a separate symbol that this vocabulary lacks, so it
    // disappears while both letters keep their ids.
    EXPECT_EQ(partial->encode("a c"), (Ids{0, 2}));
}

TEST(NeuTtsBpeTokenizer, TokenIdPrefersAddedTokensAndReadsIntegerIdsOnly) {
    // Only "a" and "both" have usable ids here. 5.0 is a float even though it is whole, "5" is a
    // string, and 18446744073709551615 does not fit a signed 64-bit id.
    const json vocab = {{"a", 0}, {"both", 5}, {"float", 5.0}, {"text", "5"}, {"big", 18446744073709551615ull}};
    // Covers an added token that shadows a vocabulary entry, the same content twice (the later id,
    // 8, wins) and entries without an id, without content or with a float id. Those are skipped
    // one by one and leave the rest of the list valid.
    const json added = json::array({json{{"content", "both"}, {"id", 9}}, json{{"content", "<|x|>"}, {"id", 7}},
                                    json{{"content", "<|x|>"}, {"id", 8}}, json{{"content", "noid"}}, json{{"id", 3}},
                                    json{{"content", "fid"}, {"id", 2.0}}});
    const auto tokenizer = tokenizerFrom(smallJson(vocab, json::array(), {{"added_tokens", added}}));
    EXPECT_EQ(tokenizer->tokenId("both"), 9);
    EXPECT_EQ(tokenizer->tokenId("<|x|>"), 8);
    EXPECT_EQ(tokenizer->tokenId("a"), 0);
    // The last two names show that lookup is case-sensitive, for vocabulary entries and added
    // tokens alike.
    for (const char* absent : {"float", "text", "big", "noid", "fid", "A", "<|X|>"})
        EXPECT_EQ(tokenizer->tokenId(absent), std::nullopt) << absent;

    // Without "added_tokens", or with an element that is not an object, only the
    // vocabulary answers.
    const auto plain = tokenizerFrom(smallJson(vocab, json::array()));
    EXPECT_EQ(plain->tokenId("both"), 5);
    const auto mixed =
        tokenizerFrom(smallJson(vocab, json::array(), {{"added_tokens", json::array({json{{"content", "both"}, {"id", 9}}, 1})}}));
    // The element 1 makes the whole list void, including the well-formed entry before it, so the
    // answer is the vocabulary's 5 and not 9.
    EXPECT_EQ(mixed->tokenId("both"), 5);
    EXPECT_EQ(mixed->tokenId("<|x|>"), std::nullopt);

    const auto& fixture = fixtureTokenizer();
    // Speech tokens are numbered without gaps from speechBase, so the first and the last of the
    // 65536 are enough to show the range.
    EXPECT_EQ(fixture.tokenId("<|speech_0|>"), speechBase);
    EXPECT_EQ(fixture.tokenId("<|speech_65535|>"), speechBase + 65535);
    EXPECT_EQ(fixture.tokenId("<|SPEECH_GENERATION_END|>"), speechGenerationEnd);
}

TEST(NeuTtsBpeTokenizer, SplitPatternComesFromTheFirstSplitRule) {
    const json letters = {{"Regex", "\\p{L}"}};
    const json digits = {{"Regex", "\\p{N}+"}};
    const json split = {{"type", "Split"}, {"pattern", letters}};
    struct Case {
        const char* what;
        json preTokenizer;
        Pieces want; // of "ab 12"
    };
    // The blank is a piece of its own because the default pattern attaches blanks to words and
    // punctuation but not to digits.
    const Pieces byDefault{"ab", " ", "1", "2"};
    // The first two cases return only a and b: text that the pattern does not match is left out of
    // the result. In a sequence, rules of another type are passed over and the first "Split" wins,
    // so the digits rule is not used. One element that is no object discards the sequence, even
    // with a good rule ahead of it.
    const std::vector<Case> cases{
        {"own rule", split, {"a", "b"}},
        {"second of a sequence",
         {{"type", "Sequence"},
          {"pretokenizers", json::array({json{{"type", "ByteLevel"}}, split, json{{"type", "Split"}, {"pattern", digits}}})}},
         {"a", "b"}},
        {"string pattern only", {{"type", "Split"}, {"pattern", {{"String", " "}}}}, byDefault},
        {"sequence with a non-object", {{"type", "Sequence"}, {"pretokenizers", json::array({split, 3})}}, byDefault},
        {"type written otherwise", {{"type", "split"}, {"pattern", letters}}, byDefault},
        {"not an object", json::array({split}), byDefault},
    };
    for (const auto& c : cases) {
        const auto tokenizer = tokenizerFrom(smallJson(letterVocab(), json::array(), {{"pre_tokenizer", c.preTokenizer}}));
        EXPECT_EQ(tokenizer->split("ab 12"), c.want) << c.what;
    }
    EXPECT_EQ(tokenizerFrom(smallJson(letterVocab(), json::array()))->split("ab 12"), byDefault);
}

// A split pattern that backtracks without bound ("(a+)+b" takes twice as long with every
// further "a") is stopped by the matcher's time budget and becomes the tokenizer's error,
// while the default pattern gets through a long text within its budget.
TEST(NeuTtsBpeTokenizer, AHostileSplitPatternIsStoppedNotRunForever) {
    // When no "b" follows, the matcher tries the ways of cutting the run of a's into groups, about
    // 2^27 of them for 28 letters.
    const json hostile = {{"type", "Split"}, {"pattern", {{"Regex", "(a+)+b"}}}};
    const auto tokenizer = tokenizerFrom(smallJson(letterVocab(), json::array(), {{"pre_tokenizer", hostile}}));
    // The pattern compiles and works on a text that matches, so the failures below depend on the
    // text and not on the rule.
    EXPECT_EQ(tokenizer->split("aab"), (Pieces{"aab"}));
    for (const std::size_t length : {std::size_t(28), std::size_t(64)}) {
        // The "!" ends the run without a "b", which rules out a match and forces the full search.
        // It is also the extra byte in the expected message: 29 and 65 bytes.
        const std::string text = std::string(length, 'a') + "!";
        EXPECT_EQ(failureText([&] { tokenizer->encode(text); }),
                  "Malformed tokenizer.json: the split pattern takes too long on a text of " + std::to_string(length + 1) +
                      " bytes (it backtracks without bound)");
    }

    std::string prose;
    while (prose.size() < 400000) prose += "Hello world, it's 12 o'clock!\n  Don't stop\t\u00e9t\u00e9 ";
    const auto pieces = fixtureTokenizer().split(prose);
    std::string joined;
    for (const auto& piece : pieces) joined += piece;
    // Unlike a pattern such as \p{L}, the default one covers every character of this text, so the
    // joined pieces restore it byte for byte.
    EXPECT_EQ(joined, prose);
}

TEST(NeuTtsBpeTokenizer, RefusesMalformedFiles) {
    struct Case {
        const char* what;
        std::string text;
        std::string want;
    };
    // The vocabulary is checked before the merges, and an empty one passes: the "no merges" file
    // gets as far as the second check. Merges at the root do not count, since both are looked up
    // under "model".
    const std::vector<Case> cases{
        {"root", "[1, 2]", "Malformed tokenizer.json: root is not an object"},
        {"no model", R"({"merges": []})", "Malformed tokenizer.json: missing model.vocab"},
        {"vocab not an object", R"({"model": {"vocab": [], "merges": []}})", "Malformed tokenizer.json: missing model.vocab"},
        {"no merges", R"({"model": {"vocab": {}}})", "Malformed tokenizer.json: missing model.merges"},
        {"merges not an array", R"({"model": {"vocab": {}, "merges": {}}})", "Malformed tokenizer.json: missing model.merges"},
    };
    for (const auto& c : cases) EXPECT_EQ(failureText([&] { tokenizerFrom(c.text); }), c.want) << c.what;

    // Text that is not JSON at all surfaces as the parser's own exception, without the "Malformed
    // tokenizer.json" wording used for valid JSON of the wrong shape.
    EXPECT_THROW(tokenizerFrom("{\"model\": "), json::parse_error);
    TempFolder folder("missing");
    // The folder exists but holds no such file, so this is the error for a path that cannot be
    // read.
    EXPECT_THROW(NeuTtsBpeTokenizer(folder.path / "tokenizer.json"), fs::filesystem_error);
    const json badPattern = {{"type", "Split"}, {"pattern", {{"Regex", "(unclosed"}}}};
    // The pattern is compiled while the tokenizer is built: nothing is split here, yet the error
    // already appears. Just a fragment of the message is compared.
    const std::string text = failureText([&] {
        tokenizerFrom(smallJson(letterVocab(), json::array(), {{"pre_tokenizer", badPattern}}));
    });
    EXPECT_NE(text.find("does not compile"), std::string::npos) << text;
}

} // namespace
} // namespace kelvane::testing::neutts
