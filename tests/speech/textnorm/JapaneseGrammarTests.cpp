/*
 * Checks Japanese normalisation with tables of written text and the exact words expected for the
 * language code "ja". The tables go from plain numbers through dates, times and units to numbers
 * inside sentences, where blanks and neighbouring text matter too. Two groups guard the opposite
 * case: glued runs that no reading covers, and text without readable forms, must come back as
 * written. Each test stands alone, so a new case belongs in the table of its kind.
 */
#include "tests/speech/textnorm/GrammarChecks.h"

namespace textnorm {
namespace {

using namespace textnorm::testing;

TEST(JapaneseGrammar, Cardinals) {
    // 一 is left out before 十, 百 and 千 but spoken before 万, 億 and 兆: 1110 is 千百十, while 10000 is
    // 一万. Zero places are silent, so 105 is 百五 and 10001000 is 千万千.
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
    // Digits after 点 are read one by one, and a trailing zero counts: 2.50 ends in 五〇.
    expectReadings("ja", {{"3.14", "三点一四"}, {"0.5", "〇点五"}, {"2.50", "二点五〇"}, {"-1.5", "マイナス一点五"}});
}

// The denominator is spoken first, so 3/4 becomes 四分の三.
TEST(JapaneseGrammar, Fractions) { expectReadings("ja", {{"3/4", "四分の三"}, {"1/2", "二分の一"}, {"2/100", "百分の二"}}); }

TEST(JapaneseGrammar, Ordinals) {
    // 第 and 番目 stay where they are written and only the number changes; a counter after it, as in
    // 第12回, is kept.
    expectReadings("ja", {{"第1", "第一"}, {"第12回", "第十二回"}, {"1番目", "一番目"}, {"23番目", "二十三番目"}});
}

TEST(JapaneseGrammar, Dates) {
    // A weekday in ASCII or fullwidth brackets loses the brackets and gains 曜日, so (金) becomes
    // 金曜日. Slashes and hyphens turn into 年, 月 and 日, and leading zeros are dropped. An era name
    // stays as written before its year.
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

// A month and a day without a year are a date where no fraction is written that way (a first
// number of two digits, a leading zero), before a weekday and after a word of dates or deadlines;
// elsewhere a fraction.
TEST(JapaneseGrammar, MonthsAndDaysWithoutAYearAreDates) {
    // The month comes first: after 日付, 3/4 is 三月四日, but alone it is the fraction 四分の三. 10/1 needs
    // no such word because its first number has two digits. 12/32 has two digits as well, but no
    // month has a day 32, so it stays a fraction.
    expectReadings("ja", {{"締め切りは12/25です", "締め切りは十二月二十五日です"},
                          {"12/25", "十二月二十五日"},
                          {"10/1", "十月一日"},
                          {"9/1から新学期が始まる。", "九月一日から新学期が始まる。"},
                          {"01/05", "一月五日"},
                          {"締め切りは1/5です", "締め切りは一月五日です"},
                          {"明日の締め切りは1/5です", "明日の締め切りは一月五日です"},
                          {"日付：3/4", "日付：三月四日"},
                          {"1/5(金)に会議", "一月五日金曜日に会議"},
                          {"「12/25」", "「十二月二十五日」"},
                          {"3/4", "四分の三"},
                          {"1/2のケーキ", "二分の一のケーキ"},
                          {"12/32", "三十二分の十二"}});
}

TEST(JapaneseGrammar, Times) {
    // Zero minutes are silent, so 10:00 is just 十時. 午前 and 午後 stay in front of the hour, also when
    // the time is written with a colon.
    expectReadings("ja", {{"10:30", "十時三十分"},
                          {"10:05", "十時五分"},
                          {"10:00", "十時"},
                          {"10:30:15", "十時三十分十五秒"},
                          {"10時30分", "十時三十分"},
                          {"3時", "三時"},
                          {"午後3時", "午後三時"},
                          {"午前10:30", "午前十時三十分"}});
}

// Units and currencies written in letters or signs are read with their number; units and
// counters in kana or kanji stay as written after the number's reading.
TEST(JapaneseGrammar, UnitsAndCurrencies) {
    // Speeds move their "per hour" or "per second" to the front: 60km/h is 時速六十キロメートル. If 時速 or 秒速
    // is already written, it must not be said twice. Fahrenheit gets 華氏 in front, while Celsius is
    // a plain 度. Currency signs are spoken after the number but a minus stays first, and
    // -$1,234.56 keeps its fraction as a decimal before ドル. In the last case km has no /h, so 時速
    // and its blank stay as written.
    expectReadings("ja", {{"5°C", "五度"},
                          {"-5°C", "マイナス五度"},
                          {"36.5℃", "三十六点五度"},
                          {"5°F", "華氏五度"},
                          {"90°", "九十度"},
                          {"5km", "五キロメートル"},
                          {"5 km", "五キロメートル"},
                          {"2.5kg", "二点五キログラム"},
                          {"500g", "五百グラム"},
                          {"60km/h", "時速六十キロメートル"},
                          {"10m/s", "秒速十メートル"},
                          {"この車は時速100km/hで走ります。", "この車は時速百キロメートルで走ります。"},
                          {"秒速 10 m/s", "秒速十メートル"},
                          {"5m²", "五平方メートル"},
                          {"1.5L", "一点五リットル"},
                          {"100MB", "百メガバイト"},
                          {"50%", "五十パーセント"},
                          {"50％", "五十パーセント"},
                          {"-5%", "マイナス五パーセント"},
                          {"2.5%", "二点五パーセント"},
                          {"¥500", "五百円"},
                          {"￥1,000", "千円"},
                          {"$5", "五ドル"},
                          {"-￥1,235", "マイナス千二百三十五円"},
                          {"-$1,234.56", "マイナス千二百三十四点五六ドル"},
                          {"-€2.5", "マイナス二点五ユーロ"},
                          {"€2.5", "二点五ユーロ"},
                          {"3個", "三個"},
                          {"5キロ", "五キロ"},
                          {"100円", "百円"},
                          {"2人", "二人"},
                          {"気温は5°Cです。", "気温は五度です。"},
                          {"時速 60 km で走る", "時速 六十キロメートル で走る"}});
}

// A number glued to letters or symbols that no reading takes whole stays as written.
TEST(JapaneseGrammar, GluedSymbolsReadWholeOrLeftAsWritten) {
    // Several of these begin with a readable form: 5°C and 50% are read when alone, but the
    // letters glued behind them keep the whole run unread. The euro sign counts only before its
    // number, so 5€ stays while €2.5 is read.
    expectReadings("ja", {{"5°Cx", "5°Cx"},
                          {"50%OFF", "50%OFF"},
                          {"5km/x", "5km/x"},
                          {"x5", "x5"},
                          {"5#", "5#"},
                          {"#5", "#5"},
                          {"5€", "5€"},
                          {"5µ", "5µ"},
                          {"a.5", "a.5"}});
}

TEST(JapaneseGrammar, NumbersInsideTextWithAndWithoutBlanks) {
    // Blanks around a number are copied, not tidied up: "3 個" becomes "三 個". In A320型機が2機 only the
    // second number is read, because the first is glued to a Latin letter.
    expectReadings("ja", {{"りんごを3個買った", "りんごを三個買った"},
                          {"りんごを 3 個 買った", "りんごを 三 個 買った"},
                          {"会議は2024年1月5日(金)午後3時から", "会議は二千二十四年一月五日金曜日午後三時から"},
                          {"1億円です。", "一億円です。"},
                          {"A320型機が2機", "A320型機が二機"},
                          {"バージョン1.2.3で3件", "バージョン1.2.3で三件"}});
}

TEST(JapaneseGrammar, TextWithoutAnyFormComesBackByteForByte) {
    // Covers empty text, outer blanks and trailing control characters. 令和元年 is a year without
    // digits, so there is nothing to convert.
    for (const char* text : {"", "こんにちは、世界!", "  前後に空白  ", "A320 と v1.2.3", "3.14.15", "令和元年", "東京タワー\t\n"})
        EXPECT_EQ(normalised(text, "ja"), text);
}

} // namespace
} // namespace textnorm
