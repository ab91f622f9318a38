#include "tests/speech/textnorm/GrammarChecks.h"

namespace textnorm {
namespace {

using namespace textnorm::testing;

TEST(JapaneseGrammar, Cardinals) {
    expectReadings("ja", {{"0", "〇"},
                          {"10", "十"},
                          {"123", "百二十三"},
                          {"105", "百五"},
                          {"1110", "千百十"},
                          {"2000", "二千"},
                          {"10000", "一万"},
                          {"10015", "一万十五"},
                          {"1000000", "百万"},
                          {"10001000", "千万千"},
                          {"100000001", "一億一"},
                          {"1000000000000", "一兆"},
                          {"12,345", "一万二千三百四十五"},
                          {"-5", "マイナス五"}});
}

TEST(JapaneseGrammar, Decimals) {
    expectReadings("ja", {{"3.14", "三点一四"}, {"0.5", "〇点五"}, {"2.50", "二点五〇"}, {"-1.5", "マイナス一点五"}});
}

TEST(JapaneseGrammar, Fractions) { expectReadings("ja", {{"3/4", "四分の三"}, {"1/2", "二分の一"}, {"2/100", "百分の二"}}); }

TEST(JapaneseGrammar, Ordinals) {
    expectReadings("ja", {{"第1", "第一"}, {"第12回", "第十二回"}, {"1番目", "一番目"}, {"23番目", "二十三番目"}});
}

TEST(JapaneseGrammar, Dates) {
    expectReadings("ja", {{"2024年1月5日", "二千二十四年一月五日"},
                          {"2024/1/5", "二千二十四年一月五日"},
                          {"2024-01-05", "二千二十四年一月五日"},
                          {"2024年3月", "二千二十四年三月"},
                          {"2024年", "二千二十四年"},
                          {"1月5日", "一月五日"},
                          {"令和6年", "令和六年"},
                          {"令和6年1月5日(金)", "令和六年一月五日金曜日"},
                          {"2024年1月5日（金）", "二千二十四年一月五日金曜日"},
                          {"1月7日(日)", "一月七日日曜日"}});
}

TEST(JapaneseGrammar, Times) {
    expectReadings("ja", {{"10:30", "十時三十分"},
                          {"10:05", "十時五分"},
                          {"10:00", "十時"},
                          {"10:30:15", "十時三十分十五秒"},
                          {"10時30分", "十時三十分"},
                          {"3時", "三時"},
                          {"午後3時", "午後三時"},
                          {"午前10:30", "午前十時三十分"}});
}

TEST(JapaneseGrammar, NumbersInsideTextWithAndWithoutBlanks) {
    expectReadings("ja", {{"りんごを3個買った", "りんごを三個買った"},
                          {"りんごを 3 個 買った", "りんごを 三 個 買った"},
                          {"会議は2024年1月5日(金)午後3時から", "会議は二千二十四年一月五日金曜日午後三時から"},
                          {"1億円です。", "一億円です。"},
                          {"A320型機が2機", "A320型機が二機"},
                          {"バージョン1.2.3で3件", "バージョン1.2.3で三件"}});
}

TEST(JapaneseGrammar, TextWithoutAnyFormComesBackByteForByte) {
    for (const char* text : {"", "こんにちは、世界!", "  前後に空白  ", "A320 と v1.2.3", "3.14.15", "令和元年", "東京タワー\t\n"})
        EXPECT_EQ(normalised(text, "ja"), text);
}

} // namespace
} // namespace textnorm
