#include "tests/speech/textnorm/GrammarChecks.h"

namespace textnorm {
namespace {

using namespace textnorm::testing;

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

TEST(ChineseGrammar, Decimals) {
    expectReadings("zh", {{"3.14", "三点一四"}, {"0.5", "零点五"}, {"12.50", "十二点五"}, {"1.0", "一"}, {"-2.05", "负二点零五"}});
}

TEST(ChineseGrammar, Fractions) { expectReadings("zh", {{"3/4", "四分之三"}, {"1/2", "二分之一"}, {"15/100", "一百分之十五"}}); }

TEST(ChineseGrammar, Measures) {
    expectReadings("zh", {{"50%", "百分之五十"},
                          {"12.5%", "百分之十二点五"},
                          {"5kg", "五千克"},
                          {"5 kg", "五千克"},
                          {"3公里", "三公里"},
                          {"1.5km", "一点五公里"},
                          {"20°C", "二十摄氏度"},
                          {"-3℃", "负三摄氏度"},
                          {"100m", "一百米"}});
}

TEST(ChineseGrammar, Money) {
    expectReadings("zh", {{"¥5.50", "五点五元"},
                          {"￥12", "十二元"},
                          {"5.5元", "五点五元"},
                          {"$5", "五美元"},
                          {"€2.05", "二点零五欧元"},
                          {"£1.0", "一英镑"},
                          {"¥1,500", "一千五百元"}});
}

TEST(ChineseGrammar, Ordinals) { expectReadings("zh", {{"第1", "第一"}, {"第10名", "第十名"}, {"第123", "第一百二十三"}}); }

TEST(ChineseGrammar, Dates) {
    expectReadings("zh", {{"2024年1月5日", "二零二四年一月五日"},
                          {"2024年3月5号", "二零二四年三月五日"},
                          {"2024-01-05", "二零二四年一月五日"},
                          {"2024/3/5", "二零二四年三月五日"},
                          {"2024年3月", "二零二四年三月"},
                          {"2024年", "二零二四年"},
                          {"1月5日", "一月五日"},
                          {"2024", "二千零二十四"}});
}

TEST(ChineseGrammar, Times) {
    expectReadings("zh", {{"10:30", "十点三十分"}, {"10:05", "十点五分"}, {"10:05:30", "十点五分三十秒"}, {"0:00", "零点零分"}});
}

TEST(ChineseGrammar, Ranges) { expectReadings("zh", {{"1-2", "一到二"}, {"10-12", "十到十二"}}); }

// A number inside a run of Han characters is read; one glued to letters, digits or a joiner
// and another digit is left whole.
TEST(ChineseGrammar, NumbersInsideTextWithAndWithoutBlanks) {
    expectReadings("zh", {{"我有3个苹果", "我有三个苹果"},
                          {"我有 3 个苹果", "我有 三 个苹果"},
                          {"今天是2024年1月5日,气温-3°C。", "今天是二零二四年一月五日,气温负三摄氏度。"},
                          {"他说\"你好\" 然后走了3步", "他说\"你好\" 然后走了三步"},
                          {"会议10:30开始,共2小时", "会议十点三十分开始,共二小时"},
                          {"A320飞机有3架", "A320飞机有三架"},
                          {"价格是3.14.15元", "价格是3.14.15元"},
                          {"v1.2.3版本有5个", "v1.2.3版本有五个"},
                          {"第1第2", "第一第二"}});
}

TEST(ChineseGrammar, TextWithoutAnyFormComesBackByteForByte) {
    for (const char* text : {"", "我们明天见。", "  前后有空格  ", "A320 和 v1.2.3", "3.14.15", "他说:\"你好\"\t再见\n", "東京タワー"})
        EXPECT_EQ(normalised(text, "zh"), text);
}

} // namespace
} // namespace textnorm
