/*
 * Checks how a JSON vocabulary becomes an id-to-piece table and how pieces become transcript text.
 * The Tokenizer tests write their JSON through tokenizerOf, then query the loaded table, decode
 * with it or expect the load to fail. The last test holds TranscriptText, which grows piece by
 * piece, against plainRule, which rebuilds the whole text from scratch at each step.
 */
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/StreamingAsrUtils.h"
#include "speech/ASR/Parakeet/Streaming/Tokenizer.h"
#include "speech/ASR/Parakeet/Streaming/TranscriptText.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>

namespace kelvane {
namespace {

namespace fs = std::filesystem;

Tokenizer tokenizerOf(const tolvek::testing::TempDir& dir, const std::string& json) {
    const fs::path path = dir.file("vocab.json");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the constructor opens the file. A second call on the same directory overwrites the first
    // vocabulary.
    std::ofstream(path) << json;
    return Tokenizer(path);
}

TEST(Tokenizer, ReadsDecimalKeysAndSkipsTheRest) {
    tolvek::testing::TempDir dir;
    const auto tokenizer = tokenizerOf(dir, R"({"0": "<unk>", "5": "\u2581the", "x": "skip"})");
    EXPECT_EQ(tokenizer.vocabulary().size(), 2u);
    EXPECT_EQ(tokenizer.piece(0), "<unk>");
    EXPECT_EQ(tokenizer.rawToken(5), "\u2581the");
    // Ids may have gaps: 1 lies between two known ids and still yields no piece.
    EXPECT_EQ(tokenizer.piece(1), std::nullopt);
    EXPECT_EQ(tokenizer.vocab().size(), 3u) << "the object is kept as read";
    EXPECT_EQ(tokenizer.vocab().at("x"), "skip");
}

TEST(Tokenizer, KeysAreIdsOnlyWhenTheyAreASignedDecimalThatFits) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
        {"7", 7},
        {"+7", 7},
        {"-3", -3},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-7", std::nullopt},
        {"7a", std::nullopt},
        {" 7", std::nullopt},
        {"7 ", std::nullopt},
        {"0x1F", std::nullopt},
        {"\xd9\xa3", std::nullopt}, // ARABIC-INDIC DIGIT THREE is not an ASCII digit
    };
    for (const auto& [key, id] : cases) EXPECT_EQ(Tokenizer::idFromKey(key), id) << "key '" << key << "'";
}

TEST(Tokenizer, RefusesFilesThatAreNotAnObjectOfStrings) {
    tolvek::testing::TempDir dir;
    const std::vector<std::pair<std::string, std::string>> refused{
        {R"(["a", "b"])", "the top level is not an object"},
        {"5", "the top level is not an object"},
        {R"("text")", "the top level is not an object"},
        {R"({"0": "a", "1": 5})", "the value of key \"1\" is not a string"},
        {R"({"0": null})", "the value of key \"0\" is not a string"},
    };
    for (const auto& [json, reason] : refused) {
        // A plain try block lets the message be examined as well as the type. An exception of
        // another type escapes and fails the test.
        try {
            tokenizerOf(dir, json);
            ADD_FAILURE() << json << " was accepted";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
            EXPECT_NE(std::string(error.what()).find("vocab.json"), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
        }
    }
    // Text that does not parse surfaces as the JSON library's own exception, while ASRError covers
    // valid JSON of the wrong shape.
    EXPECT_THROW(tokenizerOf(dir, "{\"0\": "), nlohmann::json::parse_error);
    EXPECT_THROW(tokenizerOf(dir, ""), nlohmann::json::parse_error);
    EXPECT_THROW(Tokenizer(dir.file("absent.json")), fs::filesystem_error);
}

TEST(Tokenizer, DecodesPiecesIntoTrimmedText) {
    tolvek::testing::TempDir dir;
    const auto tokenizer = tokenizerOf(dir, R"({"1": "\u2581hel", "2": "lo", "3": "\u2581world", "5": "\u2581the",
        "7": "end\n", "8": "\t", "9": "\u3000", "10": "\u00a0x\u2003", "11": "\u2581\u2581"})");
    // Id 6 is absent from the vocabulary and adds nothing. Ids 11, 1, 11, 3, 11 give three spaces,
    // "hel", three spaces, "world" and two spaces; trimming takes the ends but keeps the inner
    // three. The newline of piece 7 survives because it does not count as trimmable.
    const std::vector<std::pair<std::vector<int>, std::string>> cases{
        {{5, 6}, "the"},
        {{1, 2, 3}, "hello world"},
        {{3, 7}, "worldend\n"},
        {{8, 1, 2, 8}, "hello"},
        {{9, 3, 9}, "world"},
        {{10}, "x"},
        {{11, 1, 11, 3, 11}, "hel   world"},
        {{}, ""},
        {{6, 6}, ""},
    };
    for (const auto& [ids, text] : cases) {
        EXPECT_EQ(tokenizer.decode(ids), text);
        EXPECT_EQ(StreamingAsrUtils::decodeTokens(ids, tokenizer), text);
    }
}

// The rule written out plainly, to hold the incremental form against.
std::string plainRule(const std::vector<std::string>& pieces) {
    // Joining comes first, so the marker replacement and the trimming work on the whole text and
    // piece boundaries play no part.
    std::string joined;
    for (const auto& piece : pieces) joined += piece;
    std::string text;
    for (std::size_t at = 0; at < joined.size();) {
        // The marker takes three bytes in UTF-8. Other bytes are copied singly, which cannot split
        // a marker, since its lead byte never occurs inside another character.
        if (joined.compare(at, 3, "\u2581") == 0) {
            text += ' ';
            at += 3;
        } else {
            text += joined[at++];
        }
    }
    const std::vector<std::string> white{" ", "\t", "\u00a0", "\u2003", "\u3000"};
    // One pass can expose a character whose turn has gone by: from tab, U+00A0, space, "a", the
    // first pass removes the tab and U+00A0, the second the space, and the third finds nothing and
    // ends the loop.
    for (bool trimmed = true; trimmed;) {
        trimmed = false;
        for (const auto& w : white) {
            if (text.size() >= w.size() && text.compare(0, w.size(), w) == 0) text.erase(0, w.size()), trimmed = true;
            // The size is tested again because the erase at the front may have emptied the text;
            // without it the subtraction would wrap around.
            if (text.size() >= w.size() && text.compare(text.size() - w.size(), w.size(), w) == 0)
                text.erase(text.size() - w.size()), trimmed = true;
        }
    }
    return text;
}

TEST(TranscriptText, GrowingOnePieceAtATimeEqualsRenderingTheWholeSequence) {
    const std::vector<std::string> alphabet{"\u2581", "\u2581a",      "b",   " ",      "\t",           "\u00a0", "\u2003", "\u3000",
                                            "\n",     "\u2581\u2581", "c\t", "\u00e9", "\u2581\u00e9 "};
    // The fixed seed repeats the same sequences on each execution with a given standard library,
    // so a reported run number can be reproduced.
    std::mt19937 random(7);
    for (int run = 0; run < 200; ++run) {
        TranscriptText text;
        std::vector<std::string> pieces;
        for (int k = std::uniform_int_distribution<int>(0, 12)(random); k > 0; --k) {
            pieces.push_back(alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)]);
            text.append(pieces.back());
            // Comparing after each piece also covers whitespace that is hidden for now: "b", " ",
            // "b" must read "b", "b", "b b", so the trimmed space has to come back once a letter
            // follows.
            ASSERT_EQ(text.text(), plainRule(pieces)) << "after " << pieces.size() << " pieces of run " << run;
        }
        text.clear();
        EXPECT_EQ(text.text(), "");
    }
}

} // namespace
} // namespace kelvane
