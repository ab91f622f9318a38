#include "speech/Shared/StringUtils.h"
#include "speech/TTS/Shared/TtsText.h"
#include "speech/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.h"
#include "speech/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::testing {
namespace {

using Chunks = std::vector<std::string>;

std::string repeatWord(const std::string& word, int times, const std::string& joiner = " ") {
    std::string out;
    for (int i = 0; i < times; ++i) out += (i ? joiner : "") + word;
    return out;
}

std::size_t characters(const std::string& text) { return StringUtils::characters(text).size(); }

TEST(Supertonic3TextChunker, CutsAsTheRulesSay) {
    struct Case {
        const char* name;
        std::string text;
        std::int64_t maxLen;
        Chunks expected;
    };
    const std::vector<Case> cases = {
        {"empty", "", 70, {}},
        {"only blanks", "  \n \n\t ", 70, {}},
        {"short", "Hello world.", 70, {"Hello world."}},
        {"paragraphs", "  One.\n \nTwo.  ", 70, {"One.", "Two."}},
        {"abbreviation kept", "Dr. X arrived. He sat.", 20, {"Dr. X arrived.", "He sat."}},
        {"case-sensitive suffix", "We met at Acme Co. Then we left.", 20, {"We met at Acme Co.", "Then we left."}},
        {"taco splits", "I ate a taco. Then we left.", 20, {"I ate a taco.", "Then we left."}},
        {"empty clauses vanish", "ab,,cd,,ef", 8, {"ab, cd", "ef"}},
        {"long word stays whole", std::string(90, 'x'), 70, {std::string(90, 'x')}},
        {"words packed", "aaaa bbbb cccc dddd", 9, {"aaaa bbbb", "cccc dddd"}},
        // A comma between digits groups a number: no clause ends there.
        {"grouped number", "We paid 1,250,000 euros, in cash", 20, {"We paid 1,250,000", "euros", "in cash"}},
        {"comma after a number", "In 2024,2025 and 3, 4", 12, {"In 2024,2025", "and 3", "4"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Supertonic3TextChunker::chunk(c.text, c.maxLen), c.expected) << c.name;
}

TEST(Supertonic3TextChunker, SplitsLongParagraphsIntoSentencesAndClauses) {
    // Two sentences of 50 characters: one chunk each at 70.
    const std::string first = std::string(48, 'a') + ".";
    const std::string second = std::string(49, 'b') + ".";
    const auto sentences = Supertonic3TextChunker::chunk(first + " " + second, 70);
    EXPECT_EQ(sentences, (Chunks{first, second}));

    // A 90-character sentence with commas: clauses re-joined with ", " up to the limit.
    const std::string clause = std::string(22, 'c');
    const std::string sentence = clause + ", " + clause + ", " + clause + ", " + clause.substr(0, 2);
    ASSERT_GT(characters(sentence), 70u);
    const auto clauses = Supertonic3TextChunker::chunk(sentence, 70);
    EXPECT_EQ(clauses, (Chunks{clause + ", " + clause + ", " + clause, clause.substr(0, 2)}));
    for (const auto& chunk : clauses) EXPECT_LE(characters(chunk), 70u);
}

TEST(Supertonic3TextChunker, CountsCharactersNotBytes) {
    // 120 Hangul syllables in words of four: within 57 for Korean, within 70 otherwise.
    const std::string korean = repeatWord("\uC548\uB155\uD558\uC138", 24);
    for (const std::int64_t limit : {57, 70}) {
        const auto chunks = Supertonic3TextChunker::chunk(korean, limit);
        ASSERT_GT(chunks.size(), 1u) << limit;
        std::string joined;
        for (const auto& chunk : chunks) {
            EXPECT_LE(static_cast<std::int64_t>(characters(chunk)), limit) << limit;
            joined += (joined.empty() ? "" : " ") + chunk;
        }
        EXPECT_EQ(joined, korean) << "nothing lost at " << limit;
    }
    // A paragraph of exactly the limit stays whole; one character over is packed.
    const std::string exact = "\uAC00\uAC00\uAC00" + repeatWord(" \uAC00\uAC00", 18, "");
    ASSERT_EQ(characters(exact), 57u);
    EXPECT_EQ(Supertonic3TextChunker::chunk(exact, 57), Chunks{exact});
    EXPECT_EQ(Supertonic3TextChunker::chunk(exact, 56).size(), 2u);
}

TEST(Supertonic3TextChunker, SentenceSplittingKeepsTheWhiteSpace) {
    EXPECT_EQ(Supertonic3TextChunker::splitSentences("Dr. X arrived. He sat."), (Chunks{"Dr. X arrived. ", "He sat."}));
    EXPECT_EQ(Supertonic3TextChunker::splitSentences("No end"), (Chunks{"No end"}));
    EXPECT_EQ(Supertonic3TextChunker::splitParagraphs("a\n\n b\n  \nc"), (Chunks{"a", " b", "c"}));
    EXPECT_EQ(Supertonic3TextChunker::splitParagraphs("single"), (Chunks{"single"}));
}

// The text without blanks and commas: what a chunking keeps, whatever it joins its pieces with.
std::string squeezed(const std::string& text) {
    std::string out;
    for (const auto& character : StringUtils::characters(text))
        if (character != "," && !TtsText::isWhitespace(TtsText::firstScalar(character))) out += character;
    return out;
}

// Text as long documents hold it, cut for the synthesizer, which reads 128 code points of each
// chunk once normalised: every chunk fits them and nothing of the text is left out or moved.
TEST(Supertonic3TextChunker, CutsChunksUntilTheSynthesizerReadsThemWhole) {
    struct Case {
        const char* name;
        std::string text;
        const char* language;
        std::int64_t maxLen;
        std::size_t atLeast; // chunks
    };
    // Hangul syllables decompose into two or three letters each: 57 of them take up to 171.
    const std::string korean = repeatWord("한국어는 공백으로 단어를", 12);
    // Japanese is written without blanks, its sentences ending in "。".
    const std::string japanese = repeatWord("日本語のテキストです。", 60, "");
    const std::string url = "See https://example.com/" + std::string(5000, 'a') + "/index.html for the rest.";
    const std::string digits = std::string(300, '7') + "\n" + std::string(200, '1');
    const std::string mentions = repeatWord("@", 60, "") + " and more";
    const std::vector<Case> cases = {
        {"Korean sentences of short words", korean, "ko", 57, 4}, {"Japanese without blanks", japanese, "ja", 57, 12},
        {"a 5000-character address", url, "en", 70, 40},          {"lines of digits", digits, "en", 70, 5},
        {"symbols read as words", mentions, "en", 70, 3},
    };
    for (const auto& c : cases) {
        const auto fits = [&](const std::string& chunk) {
            return Supertonic3UnicodeProcessor::encodedLength(chunk, c.language) <= 128;
        };
        const auto chunks = Supertonic3TextChunker::chunk(c.text, c.maxLen, fits);
        EXPECT_GE(chunks.size(), c.atLeast) << c.name;
        std::string joined;
        for (const auto& chunk : chunks) {
            EXPECT_TRUE(fits(chunk)) << c.name << ": " << chunk;
            EXPECT_LE(static_cast<std::int64_t>(characters(chunk)), c.maxLen) << c.name;
            joined += chunk + " ";
        }
        EXPECT_EQ(squeezed(joined), squeezed(c.text)) << c.name;
    }
    // Japanese is cut after its full stops, not inside a sentence.
    for (const auto& chunk : Supertonic3TextChunker::chunk(
             japanese, 57, [](const std::string& chunk) { return Supertonic3UnicodeProcessor::encodedLength(chunk, "ja") <= 128; }))
        EXPECT_EQ(chunk.substr(chunk.size() - 3), "。") << chunk;
}

// Chunks the synthesizer reads whole are the chunks of the plain cut, the word longer than the
// limit included; a character that no cut makes fit stays as it is.
TEST(Supertonic3TextChunker, LeavesChunksThatFitAsThePlainCutGivesThem) {
    const auto always = [](const std::string&) { return true; };
    for (const std::string& text : {std::string("Hello world."), std::string(90, 'x'),
                                    repeatWord("word", 40) + ". " + repeatWord("more", 30), std::string("  One.\n \nTwo.  ")})
        EXPECT_EQ(Supertonic3TextChunker::chunk(text, 70, always), Supertonic3TextChunker::chunk(text, 70)) << text;
    const auto never = [](const std::string&) { return false; };
    EXPECT_EQ(Supertonic3TextChunker::chunk("ab cd", 70, never), (Chunks{"a", "b", "c", "d"}));
    // At most ten bytes: a blank-free run is cut after its last mark within the window, and a
    // piece still too long is cut again shorter.
    const auto tenBytes = [](const std::string& chunk) { return chunk.size() <= 10; };
    EXPECT_EQ(Supertonic3TextChunker::chunk("alpha beta gamma delta", 70, tenBytes), (Chunks{"alpha beta", "gamma", "delta"}));
    EXPECT_EQ(Supertonic3TextChunker::chunk("one.two.three.four.five", 12, tenBytes), (Chunks{"one.two.", "three.", "four.", "five"}));
}

} // namespace
} // namespace kelvane::testing
