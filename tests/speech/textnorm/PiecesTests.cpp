#include "speech/textnorm/Pieces.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace textnorm {
namespace {

// Every good cut point of a text: pieces as short as they can be.
const Cutting kShortestPieces{0, 1 << 20};

// The pieces as strings, "|" where a cut lies ("+" where the pieces are glued).
std::string marked(const std::string& text, const Cutting& cutting = kShortestPieces, bool withoutBlanks = false) {
    std::string out;
    for (const auto& p : cutIntoPieces(text, cutting, withoutBlanks)) {
        if (p.begin > 0) out += p.glued ? "+" : "|";
        out += text.substr(p.begin, p.end - p.begin);
    }
    return out;
}

TEST(Pieces, CutAfterLineBreaksAndSentenceEndsFarFromDigits) {
    struct Case {
        const char *text, *pieces;
    };
    const Case cases[] = {
        {"First line\nsecond line", "First line\n|second line"},
        {"It was late. Then we left.", "It was late. |Then we left."},
        {"Was it late?  \"Yes,\" she said.", "Was it late?  |\"Yes,\" she said."},
        {"He said \"go.\" Then he left.", "He said \"go.\" |Then he left."},
        {"Ende gut (wirklich). Alles gut.", "Ende gut (wirklich). |Alles gut."},
        // A lower-case letter after the mark: an abbreviation, not a sentence end.
        {"Bring tea, milk, etc. and sugar.", "Bring tea, milk, etc. and sugar."},
        // Blanks without a sentence end or a line break are no cut point.
        {"one two  three", "one two  three"},
        // Scripts without letter case: any letter after the mark.
        {"बैठक ख़त्म हुई। अगली बैठक कल होगी।", "बैठक ख़त्म हुई। |अगली बैठक कल होगी।"},
        {"会议结束了。 明天见", "会议结束了。 |明天见"},
        // A text that is only white space or ends in it has nowhere to cut.
        {"  \n\n  ", "  \n\n  "},
        {"Done.\n\n", "Done.\n\n"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(marked(c.text), c.pieces) << c.text;
}

// Forms with white space inside all hold a digit near it, so no cut point comes within
// `Cutting::digitReach` characters of a digit: not inside a date, a time with its meridiem on the next
// line, a telephone number or an ordinal before a capitalised noun.
TEST(Pieces, NoCutWithinReachOfADigit) {
    const char* texts[] = {
        "We met at 9:05\nam on Friday.",    "Am 5. Januar 2024 kam er.",
        "Es war am 5. Jan. 2024 so.",       "It was Jan. 5, 2024 then.",
        "Call +44 20\n7946 0958 now.",      "Es war 2:30 p. m. Dann kam er.",
        "Le 5 janvier\n2024 il est venu.",  "सन\n1947 में।",
        "It cost 5 dollars. Then we left.", "We left at last. It was 1985.",
    };
    for (const char* text : texts) EXPECT_EQ(marked(text), text);
    // Twenty-four characters away the digit no longer keeps the cut away.
    EXPECT_EQ(marked("It cost 5 dollars in all, more or less. Then we left."),
              "It cost 5 dollars in all, more or less. |Then we left.");
    EXPECT_EQ(marked("Then we left. We came back at 9."), "Then we left. We came back at 9.");
    EXPECT_EQ(marked("Then we left. We came back much later at 9."), "Then we left. |We came back much later at 9.");
}

TEST(Pieces, FullWidthStopsCutOnlyTextWrittenWithoutBlanks) {
    const std::string text = "会议结束了。明天再见吧！大家辛苦了";
    EXPECT_EQ(marked(text, kShortestPieces, true), "会议结束了。+明天再见吧！+大家辛苦了");
    EXPECT_EQ(marked(text, kShortestPieces, false), text);
    // Closing brackets stay with their sentence. The stop is part of no form, so digits beside it
    // do not keep the cut away.
    EXPECT_EQ(marked("他说：“结束了。”明天见", kShortestPieces, true), "他说：“结束了。”+明天见");
    EXPECT_EQ(marked("会议于2024年3月。5日见", kShortestPieces, true), "会议于2024年3月。+5日见");
}

TEST(Pieces, PiecesGrowToTheShortestLengthFirst) {
    const std::string text = "One. Two. Three. Four. Five.";
    EXPECT_EQ(marked(text, {10, 1 << 20}), "One. Two. |Three. Four. |Five.");
    EXPECT_EQ(marked(text, {}), text);
    EXPECT_EQ(marked(text, Cutting::never()), text);
}

// Without a good cut point a piece is cut when it reaches the longest length: after a line
// break, else after the blanks farthest from a digit, else at the character boundary farthest
// from one.
TEST(Pieces, LongPiecesWithoutAGoodCutPointAreCutAnyway) {
    const Cutting small{0, 16};
    EXPECT_EQ(marked("12 34 56\n78 90 12 34 56 78", small), "12 34 56\n|78 90 12 34 56 |78");
    EXPECT_EQ(marked("1 2 3 4 5 6 7 8 9 0 1 2", small), "1 2 3 4 5 6 7 8 |9 0 1 2");
    EXPECT_EQ(marked("1 2 word5 x and more", small), "1 2 word5 x and |more");
    EXPECT_EQ(marked(std::string(40, 'a'), small), std::string(16, 'a') + "+" + std::string(16, 'a') + "+" + std::string(8, 'a'));
    // Without blanks, at the boundary farthest from the digits.
    EXPECT_EQ(marked("a1bcdefghijklm2nopqrstu", small), "a1bcdefg+hijklm2nopqrstu");
    // A character is never split: "é" is two bytes, so pieces of sixteen bytes hold eight.
    std::string accents;
    for (int i = 0; i < 10; ++i) accents += "\xC3\xA9";
    EXPECT_EQ(marked("x" + accents, small), "x" + accents.substr(0, 14) + "+" + accents.substr(14));
    // A run of blanks longer than a piece is cut inside.
    EXPECT_EQ(marked("a" + std::string(40, ' ') + "b", small),
              "a|" + std::string(16, ' ') + "|" + std::string(16, ' ') + "|" + std::string(8, ' ') + "b");
}

// Whatever the text, the pieces cover it in order without gaps, none is empty or longer than
// the longest length, and each starts at a character boundary.
TEST(Pieces, PiecesCoverAnyTextAndStayWithinTheLongestLength) {
    const std::vector<std::string> parts = {
        "a",    "Z",    "7",    " ",   "\n", ".", ". ", "\xC3\xA9", "\xE4\xBC\x9A", "\xE3\x80\x82", "\xE0\xA5\xA4", "\xF0\x9F\x98\x80",
        "\xFF", "\xC3", "\t\t", "?\" "};
    std::mt19937 rng(3);
    for (int round = 0; round < 500; ++round) {
        std::string text;
        for (int n = int(rng() % 200); n > 0; --n) text += parts[rng() % parts.size()];
        const Cutting cutting{rng() % 40, 8 + rng() % 40};
        const auto pieces = cutIntoPieces(text, cutting, rng() % 2 == 0);
        ASSERT_FALSE(pieces.empty());
        std::size_t at = 0;
        for (const auto& p : pieces) {
            ASSERT_EQ(p.begin, at) << text;
            ASSERT_TRUE(p.end > p.begin || text.empty()) << text;
            ASSERT_LE(p.end - p.begin, cutting.longest) << text;
            ASSERT_NE(static_cast<unsigned char>(text[p.begin]) & 0xC0, 0x80) << text;
            at = p.end;
        }
        ASSERT_EQ(at, text.size());
    }
}

} // namespace
} // namespace textnorm
