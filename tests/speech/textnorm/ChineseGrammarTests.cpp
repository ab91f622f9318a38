/*
 * Pins how Chinese text is read aloud, as tables of written text and the exact reading expected
 * for it. The same digits read differently by what stands around them, so many tables set
 * near-identical inputs side by side: a bare 2024 is a cardinal, 2024年 is a year read digit by
 * digit. Expected strings cover the whole input, including blanks and punctuation that must
 * survive. The tests share no state and can run in any order.
 */
#include "tests/speech/textnorm/GrammarChecks.h"

namespace textnorm {
namespace {

using namespace textnorm::testing;

// Digits group by four, so 12,345,678 is 1234 万 5678. A skipped place is said as one 零, however
// many zeros it spans: 1001 is 一千零一. 10001000 has none, because the thousands place right after 万
// is filled. A leading ten drops its 一 (十五, 十五万) but keeps it further in (一百一十, 一万零一十五). Leading
// zeros, as in 007, switch to reading digit by digit.
TEST(ChineseGrammar, Cardinals) {
    expectReadings("zh", {{"0", "零"},
                          {"10", "十"},
                          {"15", "十五"},
                          {"123", "一百二十三"},
                          {"105", "一百零五"},
                          {"110", "一百一十"},
                          {"1001", "一千零一"},
                          {"1010", "一千零一十"},
                          {"2000", "二千"},
                          {"10015", "一万零一十五"},
                          {"150000", "十五万"},
                          {"10001000", "一千万一千"},
                          {"100000000", "一亿"},
                          {"100000001", "一亿零一"},
                          {"100010000", "一亿零一万"},
                          {"1000000000000", "一兆"},
                          {"12,345,678", "一千二百三十四万五千六百七十八"},
                          {"-5", "负五"},
                          {"007", "零零七"}});
}

// Digits after the point are said one by one. Trailing zeros are dropped, and the point with them
// if nothing remains, so 12.50 is 十二点五 and 1.0 is 一; the inner zero of 2.05 stays.
TEST(ChineseGrammar, Decimals) {
    expectReadings("zh", {{"3.14", "三点一四"}, {"0.5", "零点五"}, {"12.50", "十二点五"}, {"1.0", "一"}, {"-2.05", "负二点零五"}});
}

// The denominator is said first and nothing is reduced: 15/100 stays 一百分之十五. 3/4 and 1/2 could
// also be a month and a day, but alone they are fractions.
TEST(ChineseGrammar, Fractions) { expectReadings("zh", {{"3/4", "四分之三"}, {"1/2", "二分之一"}, {"15/100", "一百分之十五"}}); }

// A blank between number and unit disappears from the reading (5 kg is 五千克), but only when a whole
// unit follows. In "5 mysql" the m begins a longer word, so just the number is read and the blank
// stays.
TEST(ChineseGrammar, Measures) {
    expectReadings("zh", {{"50%", "百分之五十"},
                          {"12.5%", "百分之十二点五"},
                          {"5kg", "五千克"},
                          {"5 kg", "五千克"},
                          {"3公里", "三公里"},
                          {"1.5km", "一点五公里"},
                          {"20°C", "二十摄氏度"},
                          {"100m", "一百米"},
                          {"5km/h", "五公里每小时"},
                          {"120 km/h", "一百二十公里每小时"},
                          {"10m/s", "十米每秒"},
                          {"5m²", "五平方米"},
                          {"3m³", "三立方米"},
                          {"500GB", "五百吉字节"},
                          {"60W", "六十瓦"},
                          {"2.4GHz", "二点四吉赫"},
                          {"身高1.75 m", "身高一点七五米"},
                          {"5 mysql", "五 mysql"}});
}

// A minus goes before 百分之; a temperature below zero is 零下; per mille is 千分之.
TEST(ChineseGrammar, NegativePercentsTemperaturesAndDecimals) {
    // The unit decides the word for the minus: -3℃ takes 零下, -5kg takes 负, and 度 alone counts as a
    // temperature. -2°C says 两 as a count before a unit, while 2% keeps 二.
    expectReadings("zh", {{"-5%", "负百分之五"},
                          {"-0.5%", "负百分之零点五"},
                          {"-12.25%", "负百分之十二点二五"},
                          {"2%", "百分之二"},
                          {"50％", "百分之五十"},
                          {"3‰", "千分之三"},
                          {"-3℃", "零下三摄氏度"},
                          {"-2°C", "零下两摄氏度"},
                          {"-3.5°C", "零下三点五摄氏度"},
                          {"-5度", "零下五度"},
                          {"25度", "二十五度"},
                          {"-2.5", "负二点五"},
                          {"-0.05", "负零点零五"},
                          {"-2", "负二"},
                          {"-5kg", "负五千克"}});
}

// 两 before a measure word, a unit or a currency, and before 百, 千, 万 and 亿 of a count; 二
// in 二十, 十二, ordinals, months, days, grades, powers and bare numbers.
TEST(ChineseGrammar, CountsSayLiangWhereItBelongs) {
    // The place of the 2 matters as much as the word after it: 22000个 is 两万两千个, but 22个 is 二十二个
    // and 102个 is 一百零二个. Decimals keep 二, yet ¥2.00 is 两元 because dropping its zeros leaves a
    // whole 2. In 2-3个 the measure word governs both ends of the range. One added character can
    // change the reading: 2个月 is a duration and 2月 a month, 2年 a count and 2年级 a grade.
    expectReadings("zh", {{"2次", "两次"},
                          {"2个", "两个"},
                          {"2位老师", "两位老师"},
                          {"2本书", "两本书"},
                          {"2天", "两天"},
                          {"2年", "两年"},
                          {"2个月", "两个月"},
                          {"2小时", "两小时"},
                          {"2分钟", "两分钟"},
                          {"2岁", "两岁"},
                          {"2倍", "两倍"},
                          {"2点钟", "两点钟"},
                          {"2公里", "两公里"},
                          {"2kg", "两千克"},
                          {"2km/h", "两公里每小时"},
                          {"2万", "两万"},
                          {"2万人", "两万人"},
                          {"200个", "两百个"},
                          {"2000人", "两千人"},
                          {"22000个", "两万两千个"},
                          {"1.5亿元", "一点五亿元"},
                          {"2万元", "两万元"},
                          {"¥2", "两元"},
                          {"¥2.00", "两元"},
                          {"2块钱", "两块钱"},
                          {"$2", "两美元"},
                          {"2-3个", "两到三个"},
                          {"5~10人", "五到十人"},
                          {"1～2天", "一到两天"},
                          {"我有 2 个苹果", "我有 两 个苹果"},
                          {"12个", "十二个"},
                          {"20个", "二十个"},
                          {"22个", "二十二个"},
                          {"102个", "一百零二个"},
                          {"10002个", "一万零二个"},
                          {"2.5个", "二点五个"},
                          {"¥2.50", "二点五元"},
                          {"第2次", "第二次"},
                          {"第2个人", "第二个人"},
                          {"第2", "第二"},
                          {"2月", "二月"},
                          {"1月2日", "一月二日"},
                          {"2号楼", "二号楼"},
                          {"2楼", "二楼"},
                          {"2年级", "二年级"},
                          {"x的2次方", "x的二次方"},
                          {"2分之1", "二分之一"},
                          {"2", "二"},
                          {"2024年", "二零二四年"},
                          {"2%", "百分之二"},
                          {"1/2", "二分之一"}});
}

// The currency is said after the amount even when its sign is written first, and the fraction
// stays a decimal: ¥5.50 is 五点五元. Whole amounts are counts and decimals are not, so 1,235 has 两百
// where 1,234.56 has 二百.
TEST(ChineseGrammar, Money) {
    expectReadings("zh", {{"¥5.50", "五点五元"},
                          {"￥12", "十二元"},
                          {"5.5元", "五点五元"},
                          {"$5", "五美元"},
                          {"€2.05", "二点零五欧元"},
                          {"£1.0", "一英镑"},
                          {"¥1,500", "一千五百元"}});
    // As ICU writes them: the yen as "JP¥", a minus before the sign of a debit.
    expectReadings("zh", {{"JP¥1,235", "一千两百三十五日元"},
                          {"-¥1,234.56", "负一千二百三十四点五六元"},
                          {"-US$5.00", "负五美元"},
                          {"-€2", "负两欧元"},
                          {"-JP¥1,235", "负一千两百三十五日元"}});
}

// After 第 the number is an ordinary cardinal, whether or not a counter such as 名 follows.
TEST(ChineseGrammar, Ordinals) { expectReadings("zh", {{"第1", "第一"}, {"第10名", "第十名"}, {"第123", "第一百二十三"}}); }

// Years are read digit by digit, months and days as cardinals without their leading zero, so 01-05
// is 一月五日. 号 after a day becomes 日. 公元前 lets a three-digit year read as digits too. Blanks inside
// a date vanish but the one before it stays; in "30 年来" the 30 is no year, so it is a cardinal and
// keeps its blank.
TEST(ChineseGrammar, Dates) {
    expectReadings("zh", {{"2024年1月5日", "二零二四年一月五日"},
                          {"2024年3月5号", "二零二四年三月五日"},
                          {"2024-01-05", "二零二四年一月五日"},
                          {"2024/3/5", "二零二四年三月五日"},
                          {"2024年3月", "二零二四年三月"},
                          {"2024年", "二零二四年"},
                          {"1月5日", "一月五日"},
                          {"2024", "二千零二十四"},
                          {"公元前221年", "公元前二二一年"},
                          {"公元2024年", "公元二零二四年"},
                          // Blanks around the digits, as text among Latin words often has them.
                          {"1970 年 1 月 1 日", "一九七零年一月一日"},
                          {"在 2004 年之前", "在 二零零四年之前"},
                          {"3 月 5 号开会", "三月五日开会"},
                          {"30 年来", "三十 年来"}});
}

// A full hour says no minutes; two o'clock is 两点.
// A month and a day without a year are a date where no fraction is written that way and after a
// word of dates or deadlines; elsewhere a fraction.
TEST(ChineseGrammar, MonthsAndDaysWithoutAYearAreDates) {
    // 1/5 and 1/8 could be fractions; 截止日期是 and 星期三 before them make them dates. 12/32 has no such
    // day and falls back to a fraction.
    expectReadings("zh", {{"12/25", "十二月二十五日"},
                          {"10/1是国庆节", "十月一日是国庆节"},
                          {"9/1开学。", "九月一日开学。"},
                          {"会议定于3/15召开。", "会议定于三月十五日召开。"},
                          {"01/05", "一月五日"},
                          {"截止日期是1/5", "截止日期是一月五日"},
                          {"星期三1/8开会", "星期三一月八日开会"},
                          {"（12/25）", "（十二月二十五日）"},
                          {"3/4", "四分之三"},
                          {"1/2", "二分之一"},
                          {"12/32", "三十二分之十二"}});
}

// Zero minutes are said only when seconds follow: 12:00:30 has 零分, 12:00:00 is just 十二点. Minutes
// below ten take no 零, so 10:05 is 十点五分. 两 belongs to the hour two alone, not to 12, 22 or minute
// two.
TEST(ChineseGrammar, Times) {
    expectReadings("zh", {{"10:30", "十点三十分"},
                          {"10:05", "十点五分"},
                          {"10:05:30", "十点五分三十秒"},
                          {"12:00", "十二点"},
                          {"12:00:00", "十二点"},
                          {"12:00:30", "十二点零分三十秒"},
                          {"0:00", "零点"},
                          {"2:00", "两点"},
                          {"02:30", "两点三十分"},
                          {"12:02", "十二点二分"},
                          {"22:00", "二十二点"},
                          {"10点5分", "十点五分"},
                          {"10点30分15秒", "十点三十分十五秒"},
                          {"9:00-17:30", "九点到十七点三十分"},
                          {"营业时间8:00～22:00", "营业时间八点到二十二点"}});
}

// The digit 1 is said 幺, as is usual for telephone numbers, and separators and brackets are not
// spoken. The hyphen must not become the 到 of a range here, nor eleven unbroken digits a cardinal.
// A leading + is 加, with the country code read as digits: 加八六.
TEST(ChineseGrammar, TelephoneNumbersDigitByDigit) {
    expectReadings("zh", {{"13812345678", "幺三八幺二三四五六七八"},
                          {"138-1234-5678", "幺三八幺二三四五六七八"},
                          {"138 1234 5678", "幺三八幺二三四五六七八"},
                          {"+86 138 1234 5678", "加八六幺三八幺二三四五六七八"},
                          {"+8613812345678", "加八六幺三八幺二三四五六七八"},
                          {"010-12345678", "零幺零幺二三四五六七八"},
                          {"(0755) 1234 5678", "零七五五幺二三四五六七八"},
                          {"0755-1234567", "零七五五幺二三四五六七"},
                          {"电话:13912345678。", "电话:幺三九幺二三四五六七八。"},
                          {"客服热线：400-123-4567。", "客服热线：四零零幺二三四五六七。"},
                          {"800 123 4567", "八零零幺二三四五六七"}});
}

// The hyphen is 到 here, not a minus on the second number.
TEST(ChineseGrammar, Ranges) { expectReadings("zh", {{"1-2", "一到二"}, {"10-12", "十到十二"}}); }

// A score or a ratio is said with 比; two digits after the colon are a clock's minutes.
TEST(ChineseGrammar, Ratios) {
    // 1:10 could be a ratio too, but its two digits make it a time; 16:9 has one digit after the
    // colon and 1:1000 four, so both are ratios. 3:2:1 fits neither form and stays as written.
    expectReadings("zh", {{"两队的比分是3:2。", "两队的比分是三比二。"},
                          {"1:1000", "一比一千"},
                          {"16:9", "十六比九"},
                          {"1:10", "一点十分"},
                          {"3:2:1", "3:2:1"}});
}

// A number inside a run of Han characters is read; one glued to letters, digits or a joiner
// and another digit is left whole.
TEST(ChineseGrammar, NumbersInsideTextWithAndWithoutBlanks) {
    // Blanks around 3 survive here, unlike the one in 5 kg. In 3.14.15元 reading the 3.14 alone
    // would leave a stray .15, so the run stays whole. A run left alone does not stop later ones:
    // A320 stays while 3架 is read.
    expectReadings("zh", {{"我有3个苹果", "我有三个苹果"},
                          {"我有 3 个苹果", "我有 三 个苹果"},
                          {"今天是2024年1月5日,气温-3°C。", "今天是二零二四年一月五日,气温零下三摄氏度。"},
                          {"他说\"你好\" 然后走了3步", "他说\"你好\" 然后走了三步"},
                          {"会议10:30开始,共2小时", "会议十点三十分开始,共两小时"},
                          {"A320飞机有3架", "A320飞机有三架"},
                          {"价格是3.14.15元", "价格是3.14.15元"},
                          {"v1.2.3版本有5个", "v1.2.3版本有五个"},
                          {"第1第2", "第一第二"}});
}

// A number glued to letters or symbols that no reading takes whole stays as written, run and
// all; one that a reading takes is read whole.
TEST(ChineseGrammar, GluedSymbolsReadWholeOrLeftAsWritten) {
    // No part of a run may be read on its own: 5km/x must not become 五公里/x. Position counts as
    // well: €2.05 is read as money but 5€ is not, and +5 stays although +86 opens a telephone
    // number.
    expectReadings("zh", {{"5km/h", "五公里每小时"},
                          {"5km/x", "5km/x"},
                          {"50%a", "50%a"},
                          {"a50%", "a50%"},
                          {"5#", "5#"},
                          {"#5", "#5"},
                          {"+5", "+5"},
                          {"5€", "5€"},
                          {"5=5", "5=5"},
                          {"a-5", "a-5"},
                          {"5µ", "5µ"},
                          {"5m²x", "5m²x"},
                          {"¥50/人", "¥50/人"},
                          {"速度5km/h左右", "速度五公里每小时左右"},
                          {"共5kgx件", "共5kgx件"}});
}

TEST(ChineseGrammar, TextWithoutAnyFormComesBackByteForByte) {
    // Blanks at both ends, a tab and a line break are among the cases, so trimming or collapsing
    // white space would fail here.
    for (const char* text : {"", "我们明天见。", "  前后有空格  ", "A320 和 v1.2.3", "3.14.15", "他说:\"你好\"\t再见\n", "東京タワー"})
        EXPECT_EQ(normalised(text, "zh"), text);
}

} // namespace
} // namespace textnorm
