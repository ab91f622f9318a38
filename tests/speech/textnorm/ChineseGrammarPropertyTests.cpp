#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.h"
#include "tests/speech/textnorm/GluedRuns.h"

#include <random>

namespace textnorm {
namespace {

using namespace textnorm::testing;
namespace mnn = kelvane::MandarinNumberNormalizer;

// The grammar says a number as the Mandarin number normaliser does. ICU writes the zero digit as
// 〇, and after 亿 or 兆 it mostly reads the rest as a number of its own (五亿十五万 where both
// others say 五亿零一十五万): the one rule, so ICU's words are compared with 〇 as 零 and, on both
// sides, no gap 零 and 十 for 一十 right after 亿 or 兆.
std::string withoutGapAfterLargeUnits(std::string s) {
    for (const char* unit : {"亿", "兆"}) {
        s = replaced(s, std::string(unit) + "零", unit);
        s = replaced(s, std::string(unit) + "一十", std::string(unit) + "十");
    }
    return s;
}

// A mobile number: eleven digits, 1 and then 3 to 9.
bool chineseMobileShaped(const std::string& digits) { return digits.size() == 11 && digits[0] == '1' && digits[1] >= '3'; }

std::string phoneDigits(const std::string& digits) {
    static const char* const words[] = {"零", "幺", "二", "三", "四", "五", "六", "七", "八", "九"};
    std::string out;
    for (char c : digits) out += words[c - '0'];
    return out;
}

// Bare numbers read as ICU's cardinal, except those of a mobile number's shape, which are read
// digit by digit as telephone numbers are.
TEST(ChineseGrammarProperties, IntegersReadAsTheSpellOutRulesAndTheNumberNormaliser) {
    SpellOut icu("zh"), ordinal("zh", "%spellout-ordinal");
    ASSERT_TRUE(icu.ok() && ordinal.ok());
    forTestIntegers(10000, [&](int64_t n) {
        const std::string written = std::to_string(n);
        const std::string spoken = normalised(written, "zh");
        if (chineseMobileShaped(written)) {
            ASSERT_EQ(spoken, phoneDigits(written)) << n;
            return;
        }
        ASSERT_EQ(withoutGapAfterLargeUnits(spoken), withoutGapAfterLargeUnits(replaced(icu(n), "〇", "零"))) << n;
        ASSERT_EQ(spoken, mnn::cardinal(n)) << n;
        if (n % 97 == 0) {
            ASSERT_EQ(withoutGapAfterLargeUnits(normalised("第" + std::to_string(n), "zh")),
                      withoutGapAfterLargeUnits(replaced(ordinal(n), "〇", "零")))
                << n;
        }
    });
}

// A count before a measure word says 两 where ICU's alternate cardinal rules do (两个, 两百个,
// 两万两千个, but 十二个, 一千零二个), with the same one rule about gaps after 亿 and 兆. Before a
// unit written in letters or a currency it counts the same.
TEST(ChineseGrammarProperties, CountsReadAsTheAlternateSpellOutRules) {
    SpellOut count("zh", "%spellout-cardinal-alternate2");
    ASSERT_TRUE(count.ok());
    // Every number to 2000, then every seventh: the sweep above reads them all as cardinals.
    forTestIntegers(3000, [&](int64_t n) {
        if (n > 2000 && n % 7 != 0) return;
        const std::string said = withoutGapAfterLargeUnits(replaced(count(n), "〇", "零"));
        const std::string written = std::to_string(n);
        ASSERT_EQ(withoutGapAfterLargeUnits(normalised(written + "个", "zh")), said + "个") << n;
        if (n % 5 == 0) {
            ASSERT_EQ(withoutGapAfterLargeUnits(normalised(written + "kg", "zh")), said + "千克") << n;
        }
        if (n % 5 == 1) {
            ASSERT_EQ(withoutGapAfterLargeUnits(normalised("¥" + written, "zh")), said + "元") << n;
        }
    });
}

TEST(ChineseGrammarProperties, DecimalsPercentsAndDatesReadAsTheNumberNormaliser) {
    std::mt19937_64 rng(209);
    auto digits = [&](int count) {
        std::string s;
        for (int i = 0; i < count; ++i) s += char('0' + rng() % 10);
        return s;
    };
    for (int i = 0; i < 1000; ++i) {
        const std::string whole = std::to_string(rng() % (uint64_t(1) << (1 + i % 40)));
        const std::string decimal = whole + "." + digits(1 + int(rng() % 4));
        EXPECT_EQ(normalised(decimal, "zh"), mnn::normalize(decimal)) << decimal;
        for (const std::string& percent : {whole + "%", decimal + "%"})
            EXPECT_EQ(normalised(percent, "zh"), mnn::normalize(percent)) << percent;
        const int year = 1000 + int(rng() % 9000), month = 1 + int(rng() % 12), day = 1 + int(rng() % 31);
        char iso[16];
        std::snprintf(iso, sizeof iso, "%04d-%02d-%02d", year, month, day);
        const std::string han = std::to_string(year) + "年" + std::to_string(month) + "月" + std::to_string(day) + "日";
        for (const std::string& date : {std::string(iso), han}) EXPECT_EQ(normalised(date, "zh"), mnn::normalize(date)) << date;
    }
}

// Sentences of Han words, forms and forms that must stay whole, with and without blanks
// between them: every form reads as it reads alone, nothing else changes, and every token has
// a reading.
TEST(ChineseGrammarProperties, GeneratedSentencesReadEachRunWholeOrLeaveIt) {
    const std::vector<std::string> forms = {
        "3",     "42",    "-7",    "1,234",  "10015",       "3.14",     "12.50",     "3/4",          "50%",    "12.5%",
        "¥5.50", "$5",    "5.5元", "5kg",    "3公里",       "20°C",     "第1",       "2024年1月5日", "1月5日", "2024-01-05",
        "10:30", "1-2",   "A320",  "v1.2.3", "3.14.15",     "1.5.2024", "12,345,67", "2次",          "2万元",  "-5%",
        "-3℃",   "12:00", "2-3个", "第2次",  "13812345678", "5km/h",    "5#",        "9:00-17:30"};
    const std::vector<std::string> words = {"我们", "今天", "大约", "价格", "东京", "和", "有", "这是", "「好」", "，", "。", "！"};
    std::mt19937 rng(2026);
    for (int i = 0; i < 80; ++i) {
        std::vector<std::string> pieces;
        const int count = 3 + int(rng() % 8);
        for (int p = 0; p < count; ++p)
            pieces.push_back(p % 2 == int(i % 2) ? forms[rng() % forms.size()] : words[rng() % words.size()]);
        const auto composed = compose(pieces, i % 3 == 0 ? " " : "", "zh");
        EXPECT_EQ(normalised(composed.written, "zh"), composed.spoken) << composed.written;
        expectEveryTokenSaid(Slot::zhClassify, Slot::zhVerbalize, composed.written);
    }
}

TEST(ChineseGrammarProperties, GluedSymbolsAreReadWholeOrLeftAsWritten) {
    expectGluedRunsReadWholeOrAsWritten({"zh",
                                         Slot::zhClassify,
                                         Slot::zhVerbalize,
                                         {"5", "2", "12", "3.5", "-4", "1,000", "2024"},
                                         {"ｋｍ", "％", "℃", "㎡"},
                                         {"我们", "今天", "价格", "大约", "东京", "「好」", "，", "。", "！"},
                                         ""},
                                        93);
}

TEST(ChineseGrammarProperties, GrammarsRebuildByteForByte) {
    expectRebuiltByteForByte({Slot::zhClassify, Slot::zhVerbalize}, tool::chineseGrammar);
}

} // namespace
} // namespace textnorm
