#include "speech/Shared/StringUtils.h"
#include "speech/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.h"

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

} // namespace
} // namespace kelvane::testing
