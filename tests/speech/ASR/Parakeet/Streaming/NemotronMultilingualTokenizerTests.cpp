// The multilingual tokenizer: language tags out of the text, the first tag's language, the
// raw pieces and the tag of a language.
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using tolvek::testing::TempDir;

// 7 and 8 are the tags of de and en, 20 and 21 "▁Hallo" and "▁Welt", 22 two "▁", 23 a
// tag piece without brackets, 24 only "▁"; 9 has no piece. Tags: 7, 8, 9 and (in a second
// set) 23.
NemotronMultilingualTokenizer tokenizer(const TempDir& dir, std::set<std::int64_t> tags = {7, 8, 9}) {
    const fs::path path = dir.file("tokenizer.json");
    std::ofstream(path, std::ios::trunc) << R"({"7": "<de>", "8": "<en>", "20": "\u2581Hallo", "21": "\u2581Welt",
        "22": "\u2581\u2581", "23": "fr", "24": "\u2581", "25": "<>", "26": "\u2581\u2581\u2581x\n\u2581\u2581\u2581y"})";
    return NemotronMultilingualTokenizer(path, std::move(tags));
}

TEST(NemotronMultilingualTokenizer, TagsStayOutOfTheTextAndTheFirstNamesTheLanguage) {
    TempDir dir;
    const auto t = tokenizer(dir);
    struct Row {
        std::vector<int> ids;
        std::string text;
        std::optional<std::string> language;
    };
    const std::vector<Row> rows{
        {{}, "", std::nullopt},
        {{7, 20, 21}, "Hallo Welt", "de"},
        {{20, 8, 21, 7}, "Hallo Welt", "en"},
        // A tag without a piece neither sets the language nor stops a later tag.
        {{9, 20, 7}, "Hallo", "de"},
        {{9, 20}, "Hallo", std::nullopt},
        // "▁▁" collapses with its neighbours; nothing is left at the ends.
        {{20, 22, 22, 21}, "Hallo Welt", std::nullopt},
        {{22, 20, 22}, "Hallo", std::nullopt},
        // Line breaks stay.
        {{26}, "x\n y", std::nullopt},
        // Unknown ids add nothing.
        {{999, 20, 999}, "Hallo", std::nullopt},
    };
    for (const Row& row : rows) {
        const auto decoded = t.decode(row.ids);
        EXPECT_EQ(decoded.text, row.text) << ::testing::PrintToString(row.ids);
        EXPECT_EQ(decoded.detectedLanguage, row.language) << ::testing::PrintToString(row.ids);
    }

    // A piece without brackets is taken whole; brackets alone give the empty language.
    const auto more = tokenizer(dir, {23, 25});
    EXPECT_EQ(more.decode(std::vector<int>{23, 20}).detectedLanguage, "fr");
    EXPECT_EQ(more.decode(std::vector<int>{25, 23}).detectedLanguage, "");
}

TEST(NemotronMultilingualTokenizer, RawPiecesAndTagLookups) {
    TempDir dir;
    const auto t = tokenizer(dir);
    EXPECT_EQ(t.rawToken(8), "<en>");
    EXPECT_EQ(t.rawToken(20), "\u2581Hallo");
    EXPECT_EQ(t.rawToken(999), std::nullopt);
    EXPECT_EQ(t.langTagTokenId("en"), 8);
    EXPECT_EQ(t.langTagTokenId("de"), 7);
    EXPECT_EQ(t.langTagTokenId("EN"), std::nullopt);
    EXPECT_EQ(t.langTagTokenId("fr"), std::nullopt);
    EXPECT_EQ(tokenizer(dir, {}).langTagTokenId("en"), std::nullopt);
    EXPECT_EQ(NemotronMultilingualTokenizer::languageOfTag("<en>"), "en");
    EXPECT_EQ(NemotronMultilingualTokenizer::languageOfTag("<>"), "");
    EXPECT_EQ(NemotronMultilingualTokenizer::languageOfTag("<"), "<");
    EXPECT_EQ(NemotronMultilingualTokenizer::languageOfTag("en"), "en");
}

TEST(NemotronMultilingualTokenizer, AVocabularyThatCannotBeReadIsRefused) {
    TempDir dir;
    EXPECT_THROW(NemotronMultilingualTokenizer(dir.file("missing.json"), {}), fs::filesystem_error);
    std::ofstream(dir.file("bad.json")) << "{";
    EXPECT_THROW(NemotronMultilingualTokenizer(dir.file("bad.json"), {}), nlohmann::json::parse_error);
}

} // namespace
} // namespace kelvane
