#include "tests/speech/textnorm/GrammarChecks.h"

#include <random>

namespace textnorm {
namespace {

using namespace textnorm::testing;

std::string devanagari(const std::string& ascii) {
    static const char* const digits[] = {"०", "१", "२", "३", "४", "५", "६", "७", "८", "९"};
    std::string out;
    for (char c : ascii) out += digits[c - '0'];
    return out;
}

// The grammar's cardinal and ordinal words are ICU's, without any difference, from ASCII and
// from Devanagari digits.
TEST(HindiGrammarProperties, IntegersAndOrdinalsReadAsTheSpellOutRules) {
    SpellOut cardinal("hi"), ordinal("hi", "%spellout-ordinal-masculine");
    ASSERT_TRUE(cardinal.ok() && ordinal.ok());
    forTestIntegers(10000, [&](int64_t n) {
        const std::string written = std::to_string(n);
        ASSERT_EQ(normalised(written, "hi"), cardinal(n)) << n;
        if (n % 89 == 0) ASSERT_EQ(normalised(devanagari(written), "hi"), cardinal(n)) << n;
        if (n > 0 && n % 97 == 0) ASSERT_EQ(normalised(written + "वाँ", "hi"), ordinal(n)) << n;
    });
    for (int64_t n : {1, 2, 3, 4, 5, 6, 7, 9}) EXPECT_EQ(normalised(std::to_string(n) + "वाँ", "hi"), ordinal(n)) << n;
}

// Sentences of Hindi words and forms, blanks between and a mark after the last piece: every
// form reads as it reads alone and nothing else changes.
TEST(HindiGrammarProperties, GeneratedSentencesReadEachRunWholeOrLeaveIt) {
    const std::vector<std::string> forms = {"3",
                                            "42",
                                            "१२३",
                                            "-7",
                                            "1,23,456",
                                            "3.14",
                                            "₹1,500",
                                            "Rs. 500",
                                            "$5",
                                            "15/08/1947",
                                            "15 अगस्त 1947",
                                            "2024-01-05",
                                            "10:30",
                                            "50%",
                                            "5kg",
                                            "20°C",
                                            "3/4",
                                            "5वाँ",
                                            "1ला",
                                            "+91 98765 43210",
                                            "john.doe@example.com",
                                            "A320",
                                            "v1.2.3",
                                            "3.14.15",
                                            "12,345,67"};
    const std::vector<std::string> words = {"मेरे", "पास", "सेब", "हैं", "और", "कीमत", "दिल्ली", "यात्री", "नमस्ते"};
    const std::vector<std::string> marks = {"", "", "", "।", ",", "?"};
    std::mt19937 rng(1947);
    for (int i = 0; i < 60; ++i) {
        std::vector<std::string> pieces;
        const int count = 3 + int(rng() % 8);
        for (int p = 0; p < count; ++p) {
            pieces.push_back(p % 2 == int(i % 2) ? forms[rng() % forms.size()] : words[rng() % words.size()]);
            if (p + 1 == count) pieces.back() += marks[rng() % marks.size()];
        }
        const auto composed = compose(pieces, " ", "hi");
        EXPECT_EQ(normalised(composed.written, "hi"), composed.spoken) << composed.written;
        expectEveryTokenSaid(Slot::hiClassify, Slot::hiVerbalize, composed.written);
    }
}

TEST(HindiGrammarProperties, GrammarsRebuildByteForByte) {
    expectRebuiltByteForByte({Slot::hiClassify, Slot::hiVerbalize, Slot::hiPostprocess}, tool::hindiGrammar);
}

} // namespace
} // namespace textnorm
