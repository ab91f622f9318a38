/*
 * Checks the Japanese grammars over many generated inputs instead of fixed tables. Integers,
 * ordinals and short dates are compared with words from ICU's spell-out, while random sentences
 * are compared with the reading that compose returns beside the written text. The remaining tests
 * glue symbols to numbers and rebuild the grammars from their builder. Random choices start from
 * the fixed seed 2025, so a failing sentence comes back on the next run.
 */
#include "tests/speech/textnorm/GluedRuns.h"
#include "tools/textnorm-grammars/SlashDates.h"

#include <random>

namespace textnorm {
namespace {

using namespace textnorm::testing;

// The grammar's cardinal and ordinal words are ICU's, without any difference.
TEST(JapaneseGrammarProperties, IntegersAndOrdinalsReadAsTheSpellOutRules) {
    // Both formats are the reference for everything below, so the test stops here if either could
    // not be made.
    SpellOut cardinal("ja"), ordinal("ja", "%spellout-ordinal");
    ASSERT_TRUE(cardinal.ok() && ordinal.ok());
    // A failed ASSERT inside the lambda returns from that one call only; it does not by itself end
    // the loop over the integers.
    forTestIntegers(10000, [&](int64_t n) {
        const std::string written = std::to_string(n);
        ASSERT_EQ(normalised(written, "ja"), cardinal(n)) << n;
        // Only multiples of 97 are also checked as ordinals, such as 194 written as 第194.
        if (n % 97 == 0) {
            ASSERT_EQ(normalised("第" + written, "ja"), ordinal(n)) << n;
        }
        // The yen sign stands before the digits but 円 is spoken after them, while km and % keep
        // their place.
        if (n % 89 == 0) {
            ASSERT_EQ(normalised(written + "km", "ja"), cardinal(n) + "キロメートル") << n;
            ASSERT_EQ(normalised(written + "%", "ja"), cardinal(n) + "パーセント") << n;
            ASSERT_EQ(normalised("¥" + written, "ja"), cardinal(n) + "円") << n;
        }
    });
}

// Every month and day written without a year, in ICU's words: as a date wherever no fraction is
// written that way, and after a word of deadlines whatever its numbers.
TEST(JapaneseGrammarProperties, MonthsAndDaysWithoutAYearReadAsDates) {
    SpellOut cardinal("ja");
    ASSERT_TRUE(cardinal.ok());
    const auto dates = tool::slashDates(false);
    // The stride thins out the sweep; a stride of 1 visits each date.
    for (std::size_t i = 0; i < dates.size(); i += kSweepStride) {
        const auto& date = dates[i];
        const std::string spoken = cardinal(date.monthNumber) + "月" + cardinal(date.dayNumber) + "日";
        if (tool::unlikeAFraction(date)) {
            EXPECT_EQ(normalised(date.written(), "ja"), spoken) << date.written();
        }
        EXPECT_EQ(normalised("期限は" + date.written() + "です", "ja"), "期限は" + spoken + "です") << date.written();
    }
}

TEST(JapaneseGrammarProperties, GeneratedSentencesReadEachRunWholeOrLeaveIt) {
    // The pool mixes readable forms with runs such as 50%OFF, 5µ and v1.2.3, which must survive
    // unread next to readable neighbours.
    const std::vector<std::string> forms = {"3",       "42",       "-7",           "1,234",        "10015",   "3.14",     "3/4",
                                            "第1",     "2番目",    "2024年1月5日", "2024/1/5(金)", "令和6年", "1月5日",   "10:30",
                                            "午後3時", "10時30分", "A320",         "v1.2.3",       "3.14.15", "1.5.2024", "12,345,67",
                                            "5°C",     "-5%",      "60km/h",       "¥500",         "50%OFF",  "5µ"};
    const std::vector<std::string> words = {"今日", "は", "りんご", "を", "東京", "と", "カタカナ", "「はい」", "、", "。", "！"};
    std::mt19937 rng(2025);
    for (int i = 0; i < 80; ++i) {
        std::vector<std::string> pieces;
        // Gives 3 to 10 pieces. Forms take the even positions in even sentences and the odd ones
        // in odd sentences, so two forms never touch and merge into another number.
        const int count = 3 + int(rng() % 8);
        for (int p = 0; p < count; ++p)
            pieces.push_back(p % 2 == int(i % 2) ? forms[rng() % forms.size()] : words[rng() % words.size()]);
        // Every third sentence is joined with blanks; the others are glued, as Japanese is
        // normally written.
        const auto composed = compose(pieces, i % 3 == 0 ? " " : "", "ja");
        EXPECT_EQ(normalised(composed.written, "ja"), composed.spoken) << composed.written;
        expectEveryTokenSaid(Slot::jaClassify, Slot::jaVerbalize, composed.written);
    }
}

TEST(JapaneseGrammarProperties, GluedSymbolsAreReadWholeOrLeftAsWritten) {
    // These values are matched by position. Several are string lists, so swapping two of them
    // could still compile and test the wrong thing.
    expectGluedRunsReadWholeOrAsWritten({"ja",
                                         Slot::jaClassify,
                                         Slot::jaVerbalize,
                                         {"5", "2", "12", "3.5", "-4", "1,000", "2024"},
                                         {"OFF", "％", "℃", "ｋｍ"},
                                         {"今日", "は", "りんご", "を", "東京", "カタカナ", "「はい」", "、", "。", "！"},
                                         ""},
                                        2025);
}

TEST(JapaneseGrammarProperties, GrammarsRebuildByteForByte) {
    expectRebuiltByteForByte({Slot::jaClassify, Slot::jaVerbalize}, tool::japaneseGrammar);
}

} // namespace
} // namespace textnorm
