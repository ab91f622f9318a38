// A number of things: a count before a measure word or a unit written in Han characters, which
// is kept ("2个" -> 两个, "3公里" -> 三公里, "2次" -> 两次), or before a unit written in letters or
// signs, which is said ("5kg" -> 五千克, "2km/h" -> 两公里每小时, "20°C" -> 二十摄氏度); a temperature
// below zero is 零下 ("-3℃" -> 零下三摄氏度). Percent and per mille go before the number, and a
// minus before them: "-5%" -> 负百分之五.
#include "tools/textnorm-grammars/zh/Rules.h"

namespace textnorm::tool::zh {
namespace {

const std::vector<WrittenUnit> kWrittenUnits = {
    {"kg", "千克", true},    {"g", "克", true},      {"mg", "毫克", true},      {"t", "吨", false},           {"km", "公里", true},
    {"m", "米", true},       {"cm", "厘米", true},   {"mm", "毫米", true},      {"km/h", "公里每小时", true}, {"m/s", "米每秒", true},
    {"m²", "平方米", true},  {"㎡", "平方米", true}, {"km²", "平方公里", true}, {"cm²", "平方厘米", true},    {"m³", "立方米", true},
    {"L", "升", true},       {"ml", "毫升", true},   {"mL", "毫升", true},      {"h", "小时", false},         {"min", "分钟", true},
    {"s", "秒", false},      {"ms", "毫秒", true},   {"KB", "千字节", true},    {"MB", "兆字节", true},       {"GB", "吉字节", true},
    {"TB", "太字节", true},  {"W", "瓦", false},     {"kW", "千瓦", true},      {"kWh", "千瓦时", true},      {"V", "伏", false},
    {"mAh", "毫安时", true}, {"Hz", "赫兹", true},   {"kHz", "千赫", true},     {"MHz", "兆赫", true},        {"GHz", "吉赫", true},
};

const std::vector<WrittenUnit> kTemperatures = {
    {"°C", "摄氏度", true}, {"℃", "摄氏度", true}, {"°F", "华氏度", true}, {"℉", "华氏度", true}, {"°", "度", false},
};

// Measure words, and units written in Han characters, that a count stands before. Those that
// also name a position are left out ("2楼", "2号", "2层", "2级": 二), and so is 月 ("2月" is
// February) and 年 after four digits (a year); 度 is a temperature's.
const char* const kMeasureWords[] = {
    "个",   "位",     "名",       "人",     "口",   "户",   "家",   "只",   "条",   "张",   "本",   "件",   "支", "把",
    "根",   "颗",     "粒",       "片",     "杯",   "瓶",   "碗",   "盘",   "盒",   "包",   "袋",   "箱",   "桶", "壶",
    "罐",   "双",     "对",       "副",     "套",   "份",   "种",   "类",   "样",   "篇",   "首",   "部",   "册", "卷",
    "集",   "台",     "辆",       "架",     "艘",   "棵",   "朵",   "头",   "匹",   "封",   "门",   "节",   "项", "组",
    "批",   "届",     "期",       "笔",     "句",   "行",   "页",   "章",   "段",   "幅",   "枚",   "顶",   "扇", "道",
    "滴",   "群",     "串",       "束",     "堆",   "排",   "具",   "座",   "栋",   "间",   "所",   "方",   "队", "国",
    "次",   "遍",     "趟",       "回",     "下",   "顿",   "场",   "轮",   "番",   "步",   "声",   "眼",   "圈", "倍",
    "成",   "折",     "角",       "毛",     "点",   "分",   "天",   "周",   "星期", "礼拜", "小时", "分钟", "秒", "秒钟",
    "岁",   "晚",     "夜",       "公里",   "千米", "米",   "厘米", "毫米", "公斤", "千克", "克",   "斤",   "吨", "升",
    "毫升", "平方米", "平方公里", "立方米", "亩",   "公顷", "英里", "英尺", "英寸", "磅",   "瓦",   "千瓦", "伏",
};

// Words that start like a measure word but take a plain number: 二年级, 二次方, 二分之一.
const char* const kPlainNumberWords[] = {"年级", "次方", "分之"};

Fst measureWords() {
    Pairs words;
    for (const char* w : kMeasureWords) words.emplace_back(w, w);
    return rewrites(words);
}

// Blanks between the number and a word written after it are kept.
Fst blanksKept() { return star(accept(" ")); }

} // namespace

Fst measureWordField() { return field("units", seq({blanksKept(), measureWords()})); }

Fst measureToken() {
    Fst count = countBlock();
    Fst amount = alt({count, decimalBlock()});
    std::vector<Fst> forms;
    forms.push_back(seq({amount, alt({unitAfterNumber(kWrittenUnits), measureWordField()})}));
    // A year is four digits and 年; a count of years has fewer.
    Fst shortCount = restrictInput(en::repeat(anyOf("0123456789"), 1, 3), countWords());
    forms.push_back(
        seq({block("cardinal", field("integer", std::move(shortCount))), field("units", seq({blanksKept(), accept("年")}))}));
    Pairs plainWords;
    for (const char* w : kPlainNumberWords) plainWords.emplace_back(w, w);
    forms.push_back(seq({block("cardinal", field("integer", cardinalWords())), field("units", rewrites(plainWords))}));
    // Below zero, a temperature is 零下.
    Fst temperatureAmount = alt({countBlock("零下"), decimalBlock("零下")});
    Fst hanTemperatures = field("units", seq({blanksKept(), rewrites({{"度", "度"}, {"摄氏度", "摄氏度"}, {"华氏度", "华氏度"}})}));
    forms.push_back(seq({temperatureAmount, alt({unitAfterNumber(kTemperatures), std::move(hanTemperatures)})}));
    // Percent and per mille are said before the number, and a minus before them: the verbalizer
    // takes that order, which one of the driver's orderings offers.
    Fst plainAmount = alt({block("cardinal", field("integer", cardinalWords())),
                           block("decimal", seq({field("integer_part", cardinalWords()), fractionalDigits()}))});
    Fst per = field("units", rewrites({{"%", "百分之"}, {"％", "百分之"}, {"‰", "千分之"}, {"‱", "万分之"}}));
    forms.push_back(seq({opt(negativeField()), std::move(plainAmount), std::move(per)}));
    return token(block("measure", alt(std::move(forms))));
}

} // namespace textnorm::tool::zh
