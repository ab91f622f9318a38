// The SentencePiece model reader and the Viterbi tokenizer: hand-made models for the exact
// rules, malformed bytes for every refusal, and a genuine model trained by the SentencePiece
// tools whose encodings ours must reproduce.
#include "speech/TTS/PocketTTS/Tokenizer/SentencePieceProto.h"
#include "speech/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.h"
#include "tests/speech/TTS/PocketTTS/support/PocketTtsFixtures.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kelvane {
namespace {

using namespace testing::pockettts;
using SentencePieceProto::ParseError;

SentencePieceTokenizer tokenizerOf(const std::vector<std::pair<std::string, float>>& pieces) {
    return SentencePieceTokenizer(bytesOf(sentencePieceModel(pieces)));
}

std::optional<ParseError::Kind> parseFailure(const std::string& bytes) {
    try {
        SentencePieceProto::parse(bytesOf(bytes));
    } catch (const ParseError& error) {
        return error.kind();
    }
    return std::nullopt;
}

TEST(SentencePieceProto, ReadsPiecesAndSkipsEverythingElse) {
    const std::string piece = lengthDelimited(1, "\xE2\x96\x81"
                                                 "ab") +
                              fixed32(2, -1.5f) + key(3, 0) + varint(1);
    const std::string plain = lengthDelimited(1, piece);
    // The trainer settings (field 2) first, other fields of every known wire type around
    // the pieces and inside them.
    const std::string rich = lengthDelimited(2, std::string(300, 'x')) + key(7, 0) + varint(1ULL << 40) + key(8, 1) +
                             std::string(8, '\x01') + key(9, 5) + "\x01\x02\x03\x04" +
                             lengthDelimited(1, key(4, 1) + std::string(8, '\0') + piece + lengthDelimited(5, "zz")) +
                             lengthDelimited(3, "normaliser");
    // The fields of a piece in another order, and written twice (the last one holds).
    const std::string reordered = lengthDelimited(1, key(3, 0) + varint(3) + fixed32(2, 7.0f) + lengthDelimited(1, "x") + key(3, 0) +
                                                         varint(1) + fixed32(2, -1.5f) +
                                                         lengthDelimited(1, "\xE2\x96\x81"
                                                                            "ab"));
    for (const std::string& model : {plain, rich, reordered}) {
        const auto pieces = SentencePieceProto::parse(bytesOf(model));
        ASSERT_EQ(pieces.size(), 1u);
        EXPECT_EQ(pieces[0].piece, "\xE2\x96\x81"
                                   "ab");
        EXPECT_EQ(pieces[0].score, -1.5f);
        EXPECT_EQ(pieces[0].type, SentencePieceProto::Piece::Type::normal);
    }
    EXPECT_TRUE(SentencePieceProto::parse({}).empty());
    // No score: 0; no text: the empty string.
    const auto bare = SentencePieceProto::parse(bytesOf(lengthDelimited(1, key(3, 0) + varint(2))));
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].piece, "");
    EXPECT_EQ(bare[0].score, 0.0f);
    EXPECT_EQ(bare[0].type, SentencePieceProto::Piece::Type::unknown);
}

TEST(SentencePieceProto, RefusesMalformedBytes) {
    const std::string good = lengthDelimited(1, lengthDelimited(1, "a"));
    struct Row {
        const char* name;
        std::string bytes;
        ParseError::Kind kind;
    };
    const Row rows[] = {
        {"wire type 3 in the model", key(4, 3), ParseError::Kind::invalidData},
        {"wire type 4 in the model", key(4, 4), ParseError::Kind::invalidData},
        {"wire type 6 in the model", key(4, 6) + "x", ParseError::Kind::invalidData},
        {"wire type 7 in the model", good + key(4, 7), ParseError::Kind::invalidData},
        {"wire type 3 in a piece", lengthDelimited(1, key(2, 3)), ParseError::Kind::invalidData},
        {"wire type 7 in a piece", lengthDelimited(1, key(2, 7)), ParseError::Kind::invalidData},
        {"varint of 11 bytes", key(5, 0) + std::string(10, '\x80') + "\x01", ParseError::Kind::invalidData},
        {"varint cut off at the end", key(5, 0) + "\x80\x80", ParseError::Kind::unexpectedEnd},
        {"key with nothing after it", good + key(5, 0), ParseError::Kind::unexpectedEnd},
        {"length past the end", key(1, 2) + varint(10) + "abc", ParseError::Kind::unexpectedEnd},
        {"length too large to add", key(2, 2) + varint(0xFFFFFFFFFFFFFFFFULL), ParseError::Kind::unexpectedEnd},
        {"fixed64 cut off", key(5, 1) + "1234567", ParseError::Kind::unexpectedEnd},
        {"fixed32 cut off", key(5, 5) + "123", ParseError::Kind::unexpectedEnd},
        {"piece text past its message", lengthDelimited(1, key(1, 2) + varint(5) + "ab"), ParseError::Kind::unexpectedEnd},
        {"score past its message", lengthDelimited(1, key(2, 5) + "ab"), ParseError::Kind::unexpectedEnd},
        {"piece text not UTF-8", lengthDelimited(1, lengthDelimited(1, "a\xFF")), ParseError::Kind::invalidUtf8},
        {"overlong UTF-8", lengthDelimited(1, lengthDelimited(1, "\xC0\xAF")), ParseError::Kind::invalidUtf8},
        {"UTF-8 surrogate", lengthDelimited(1, lengthDelimited(1, "\xED\xA0\x80")), ParseError::Kind::invalidUtf8},
    };
    for (const Row& row : rows) EXPECT_EQ(parseFailure(row.bytes), row.kind) << row.name;
    // A ten-byte varint whose last byte carries bit 63 is fine.
    EXPECT_EQ(parseFailure(key(5, 0) + std::string(9, '\xFF') + "\x01"), std::nullopt);
    EXPECT_THROW(SentencePieceTokenizer(bytesOf(key(4, 3))), ParseError);
}

TEST(SentencePieceTokenizer, EncodesByBestScoreWithTheFirstFoundOnTies) {
    const std::string b = "\xE2\x96\x81"; // ▁
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, float>> pieces;
        std::string text;
        std::vector<int> ids;
    };
    const Row rows[] = {
        {"one piece beats two", {{b + "a", -1}, {b, -2}, {"a", -2}}, "a", {0}},
        {"equal scores: the longest last piece", {{b + "ab", -2}, {b + "a", -1}, {"b", -1}}, "ab", {0}},
        {"spaces become word boundaries", {{b, -1}, {"a", -1}, {b + "a", -1.5f}}, "a a", {2, 2}},
        {"one space: two boundaries", {{b, -1}}, " ", {0, 0}},
        {"no tab replacement", {{b, -1}, {"\t", -1}, {"a", -1}}, "a\ta", {0, 2, 1, 2}},
        {"empty text", {{b, -1}}, "", {}},
        // A scalar no piece covers is dropped and the rest segmented as usual ({2, 1}, the
        // single scalars alone, before).
        {"an uncovered scalar is dropped", {{b + "a", -1}, {"c", -1}, {b, -5}}, "abc", {0, 1}},
        {"one unknown character leaves its neighbours' pieces",
         {{b + "hi", -1}, {"yo", -1}, {b, -3}, {"h", -3}, {"i", -3}, {"y", -3}, {"o", -3}},
         "hi\xF0\x9F\x98\x80yo",
         {0, 1}},
        {"unknown characters at both ends", {{b + "hi", -1}, {b, -3}}, "\xE2\x98\x83 hi\xE2\x98\x83", {1, 0}},
        {"covered but no segmentation: known single scalars only", {{b + "ab", -1}, {"bc", -1}, {b, -5}}, "abc", {2}},
        {"duplicate pieces: the last id", {{b, -1}, {"a", -1}, {"a", -1}}, "a", {0, 2}},
        {"empty vocabulary", {}, "abc", {}},
    };
    for (const Row& row : rows) EXPECT_EQ(tokenizerOf(row.pieces).encode(row.text), row.ids) << row.name;
}

// The unknown, control, unused and byte pieces name ids, not texts: "<s>" or "<0x41>" typed in
// a sentence is read as its characters, as the SentencePiece tools read it, never as the begin
// id or a byte. Normal and user-defined pieces are matched; a piece without a type is normal.
TEST(SentencePieceTokenizer, MatchesOnlyPiecesThatTextSpells) {
    using Type = SentencePieceProto::Piece::Type;
    const std::string b = "\xE2\x96\x81";
    struct Typed {
        std::string text;
        float score;
        std::optional<std::uint64_t> type;
    };
    const auto modelOf = [](const std::vector<Typed>& pieces) {
        std::string model;
        for (const Typed& p : pieces)
            model +=
                lengthDelimited(1, lengthDelimited(1, p.text) + fixed32(2, p.score) + (p.type ? key(3, 0) + varint(*p.type) : ""));
        return SentencePieceTokenizer(bytesOf(model));
    };
    // Ids 0..5 are the special pieces, each spelled like a text a user may write.
    const std::vector<Typed> vocabulary{
        {"<unk>", 0, 2},
        {"<s>", 0, 3},
        {"</s>", 0, 3},
        {"<0x41>", 0, 6},
        {b + "old", 0, 5},
        {"<|en|>", 0, 3},
        {"[MASK]", 0, 4},
        {b, -1, 1},
        {"<", -1, 1},
        {">", -1, 1},
        {"s", -1, 1},
        {"/", -1, 1},
        {"u", -1, std::nullopt},
        {"n", -1, 1},
        {"k", -1, 1},
        {"0", -1, 1},
        {"x", -1, 1},
        {"4", -1, 1},
        {"1", -1, 1},
        {"o", -1, 1},
        {"l", -1, 1},
        {"d", -1, 1},
        {"|", -1, 1},
        {"e", -1, 1},
        {"A", -1, 99}, // a type the format does not list reads as normal
    };
    const auto tokenizer = modelOf(vocabulary);
    struct Row {
        const char* text;
        std::vector<int> ids;
    };
    const Row rows[] = {
        {"<s>", {7, 8, 10, 9}},
        {"</s>", {7, 8, 11, 10, 9}},
        {"<unk>", {7, 8, 12, 13, 14, 9}},
        {"<0x41>", {7, 8, 15, 16, 17, 18, 9}},
        {"old", {7, 19, 20, 21}},
        {"<|en|>", {7, 8, 22, 23, 13, 22, 9}},
        {"[MASK]", {7, 6}},
        {"A", {7, 24}},
    };
    for (const Row& row : rows) EXPECT_EQ(tokenizer.encode(row.text), row.ids) << row.text;
    for (const char* special : {"<unk>", "<s>", "</s>", "<0x41>", "<|en|>"}) EXPECT_EQ(tokenizer.pieceToId(special), -1) << special;
    EXPECT_EQ(tokenizer.pieceToId("[MASK]"), 6);
    // Every piece keeps its id and its type, and the special ones set no candidate length.
    ASSERT_EQ(tokenizer.pieces().size(), vocabulary.size());
    EXPECT_EQ(tokenizer.pieces()[1].type, Type::control);
    EXPECT_EQ(tokenizer.pieces()[3].type, Type::byte);
    EXPECT_EQ(tokenizer.pieces()[12].type, Type::normal);
    EXPECT_EQ(tokenizer.maxPieceLength(), 6);
    const auto longControl = modelOf({{b, -1, 1}, {std::string(200, 'c'), 0, 3}, {"c", -1, 1}});
    EXPECT_EQ(longControl.maxPieceLength(), 1);
    EXPECT_EQ(longControl.encode("cc"), (std::vector<int>{0, 2, 2}));
    // Nothing but special pieces: every text falls back to nothing.
    EXPECT_EQ(modelOf({{"<unk>", 0, 2}, {"<s>", 0, 3}}).encode("<s>"), std::vector<int>{});
}

// Canonically equivalent spellings are one key: a decomposed piece matches a composed text and
// the other way round.
TEST(SentencePieceTokenizer, MatchesCanonicallyEquivalentText) {
    const std::string b = "\xE2\x96\x81";
    const std::string composed = "\xC3\xA9";    // é
    const std::string decomposed = "e\xCC\x81"; // e + combining acute
    const auto fromComposed = tokenizerOf({{b, -1}, {composed, -1}, {"t", -1}, {b + "t" + composed, -1}});
    const auto fromDecomposed = tokenizerOf({{b, -1}, {decomposed, -1}, {"t", -1}, {b + "t" + decomposed, -1}});
    for (const auto* tokenizer : {&fromComposed, &fromDecomposed}) {
        for (const std::string& spelling : {composed, decomposed}) {
            EXPECT_EQ(tokenizer->encode("t" + spelling), std::vector<int>{3});
            EXPECT_EQ(tokenizer->encode(spelling), (std::vector<int>{0, 1}));
            EXPECT_EQ(tokenizer->pieceToId(spelling), 1);
        }
    }
    EXPECT_EQ(fromComposed.maxPieceLength(), 4); // ▁ t e ◌́ once decomposed
}

// Whether a decomposed spelling can match a composed piece must not depend on the other
// pieces: "é" (U+00E9) is two scalars once decomposed, so "e" + U+0301 is tried as one
// candidate even when no piece is two scalars long (it was only with a piece like "xy").
TEST(SentencePieceTokenizer, CanonicalMatchesDoNotDependOnUnrelatedPieces) {
    const std::string b = "\xE2\x96\x81";
    const std::vector<std::pair<std::string, float>> base{{b, -1}, {"\xC3\xA9", -1}, {"e", -2}, {"\xCC\x81", -2}};
    auto withPair = base;
    withPair.push_back({"xy", -1});
    for (const auto& pieces : {base, withPair}) {
        const auto tokenizer = tokenizerOf(pieces);
        EXPECT_EQ(tokenizer.maxPieceLength(), 2);
        EXPECT_EQ(tokenizer.encode("e\xCC\x81"), (std::vector<int>{0, 1})) << pieces.size() << " pieces";
        EXPECT_EQ(tokenizer.encode("\xC3\xA9"), (std::vector<int>{0, 1})) << pieces.size() << " pieces";
    }
}

// A long piece is a valid model: the SentencePiece tools train pieces of up to 512 scalars and
// take user-defined symbols of any length. Such a piece matches where the text spells it, in
// either canonical form, and the texts around it are segmented as usual.
TEST(SentencePieceTokenizer, ReadsAndMatchesLongPieces) {
    const std::string b = "\xE2\x96\x81";
    std::string composedAccents, decomposedAccents;
    for (int i = 0; i < 100; ++i) {
        composedAccents += "\xC3\xA9";    // é
        decomposedAccents += "e\xCC\x81"; // e + combining acute
    }
    struct Row {
        const char* name;
        std::string piece;
        std::string text;      // spells the piece
        std::string shortOfIt; // the text without its last character
        int maxPieceLength;
    };
    const Row rows[] = {
        {"129 scalars", std::string(129, 'a'), std::string(129, 'a'), std::string(128, 'a'), 129},
        {"512 scalars", std::string(512, 'a'), std::string(512, 'a'), std::string(511, 'a'), 512},
        {"1000 scalars", std::string(1000, 'a'), std::string(1000, 'a'), std::string(999, 'a'), 1000},
        {"100 composed scalars, text decomposed", composedAccents, decomposedAccents, decomposedAccents.substr(3), 200},
        {"200 decomposed scalars, text composed", decomposedAccents, composedAccents, composedAccents.substr(2), 200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto tokenizer = tokenizerOf({{b, -1}, {row.piece, 0}, {"a", -2}, {"\xC3\xA9", -2}, {"x", -2}});
        EXPECT_EQ(tokenizer.maxPieceLength(), row.maxPieceLength);
        EXPECT_EQ(tokenizer.encode(row.text), (std::vector<int>{0, 1}));
        EXPECT_EQ(tokenizer.encode("x" + row.text + "x " + row.text), (std::vector<int>{0, 4, 1, 4, 0, 1}));
        // One character short of the piece: single characters.
        const std::vector<int> single = tokenizer.encode(row.shortOfIt);
        ASSERT_FALSE(single.empty());
        EXPECT_EQ(single.front(), 0);
        EXPECT_EQ(single.size(), 1 + static_cast<std::size_t>(row.maxPieceLength == 200 ? 99 : row.maxPieceLength - 1));
        EXPECT_TRUE(std::all_of(single.begin() + 1, single.end(), [&](int id) { return id == single[1] && id >= 2; }));
    }
}

// Unigram models of a few dozen pieces trained by spm_train on a generated corpus, with the
// options real models are made with: our reader takes their vocabularies and our encoder gives
// the ids spm_encode gives for texts whose characters the models know. With special pieces in
// the vocabulary, texts spelling them ("<s>", "<unk>", "<0x41>", a control symbol) are read as
// their characters, as the tools read them, and user-defined symbols as one piece.
TEST(SentencePieceTokenizer, EncodesAsTheSentencePieceToolsDoWithTrainedModels) {
    const std::string train = findProgram("spm_train"), encode = findProgram("spm_encode");
    ASSERT_FALSE(train.empty() || encode.empty()) << "the sentencepiece tools are not installed (scripts/install-deps.sh)";
    tolvek::testing::TempDir dir;
    const std::vector<std::string> words{"the",   "cat",   "sat",   "on",     "a",     "mat",   "and",   "dog",   "ran",   "far",
                                         "big",   "red",   "sun",   "hot",    "day",   "cold",  "night", "moon",  "star",  "sea",
                                         "blue",  "sky",   "tree",  "green",  "quick", "brown", "fox",   "jumps", "over",  "lazy",
                                         "water", "river", "stone", "bridge", "walk",  "talk",  "house", "mouse", "light", "dark"};
    {
        std::ofstream corpus(dir.file("corpus.txt"));
        std::uint64_t state = 3;
        for (int line = 0; line < 600; ++line) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            const int count = 3 + static_cast<int>((state >> 33) % 7);
            for (int w = 0; w < count; ++w) {
                state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                corpus << (w ? " " : "") << words[(state >> 33) % words.size()];
            }
            // Every character the special texts below are spelled with, in a line of its own.
            corpus << (line % 50 == 0 ? "\n<>/|[]0123456789xkunmMASKe" : "") << "\n";
        }
    }
    const std::vector<std::string> plain{
        "the big cat sat on the red mat", "quick brown fox", "jumps",          "a lazy dog walks over the stone bridge",
        "green trees and blue skies",     "moonlight",       "the dark house", "talk"};
    const std::vector<std::string> special{"<s> the cat </s>", "<unk>",      "a <0x41> b",
                                           "<ctl> and <|en|>", "[MASK] sat", "x[MASK]y <sep>"};
    struct Row {
        const char* name;
        int vocabularySize;
        std::vector<std::string> options;
        std::vector<std::string> texts;
    };
    const Row rows[] = {
        {"identity normalisation", 80, {"--normalization_rule_name=identity"}, plain},
        {"byte fallback and symbols", // room for the 256 byte pieces
         340,
         {"--normalization_rule_name=identity", "--byte_fallback", "--user_defined_symbols=[MASK],<sep>",
          "--control_symbols=<ctl>,<|en|>"},
         special},
        {"a user-defined symbol of 700 scalars",
         80,
         {"--normalization_rule_name=identity", "--user_defined_symbols=" + std::string(700, 'x')},
         {"the cat " + std::string(700, 'x') + " sat", "dog" + std::string(700, 'x') + "mat", std::string(699, 'x') + " day"}},
        {"ids moved, no begin id",
         80,
         {"--normalization_rule_name=identity", "--pad_id=3", "--bos_id=-1", "--unk_id=1", "--eos_id=0"},
         special},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string prefix = dir.file(std::to_string(&row - rows));
        std::vector<std::string> arguments{"--input=" + dir.file("corpus.txt"),
                                           "--model_prefix=" + prefix,
                                           "--vocab_size=" + std::to_string(row.vocabularySize),
                                           "--model_type=unigram",
                                           "--character_coverage=1.0",
                                           "--minloglevel=2"};
        arguments.insert(arguments.end(), row.options.begin(), row.options.end());
        const auto trained = tolvek::testing::runProcess(train, arguments);
        ASSERT_EQ(trained.exitCode, 0) << trained.err;
        std::ifstream file(prefix + ".model", std::ios::binary);
        const std::vector<std::uint8_t> model((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const SentencePieceTokenizer tokenizer(model);
        EXPECT_EQ(tokenizer.pieces().size(), static_cast<std::size_t>(row.vocabularySize));

        std::string input;
        for (const auto& text : row.texts) input += text + "\n";
        tolvek::testing::RunOptions options;
        options.input = input;
        const auto encoded = tolvek::testing::runProcess(encode, {"--model=" + prefix + ".model", "--output_format=id"}, options);
        ASSERT_EQ(encoded.exitCode, 0) << encoded.err;
        const auto lines = encoded.outLines();
        ASSERT_EQ(lines.size(), row.texts.size());
        for (std::size_t i = 0; i < row.texts.size(); ++i) {
            std::vector<int> want;
            std::istringstream ids(lines[i]);
            for (int id; ids >> id;) want.push_back(id);
            EXPECT_EQ(tokenizer.encode(row.texts[i]), want) << row.texts[i];
        }
    }
}

} // namespace
} // namespace kelvane
