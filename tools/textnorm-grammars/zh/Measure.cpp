// A number and a unit: "5kg" -> 五千克, "3公里" -> 三公里, "20°C" -> 二十摄氏度, and percent
// before the number: "50%" -> 百分之五十. Units written in Han characters are kept.
#include "tools/textnorm-grammars/zh/Rules.h"

namespace textnorm::tool::zh {
namespace {

const std::vector<WrittenUnit> kUnits = {
    {"kg", "千克", true},
    {"g", "克", false},
    {"mg", "毫克", true},
    {"km", "公里", true},
    {"m", "米", false},
    {"cm", "厘米", true},
    {"mm", "毫米", true},
    {"L", "升", false},
    {"ml", "毫升", true},
    {"mL", "毫升", true},
    {"\xC2\xB0"
     "C",
     "摄氏度", true},
    {"℃", "摄氏度", true},
    {"\xC2\xB0"
     "F",
     "华氏度", true},
    {"h", "小时", false},
    {"min", "分钟", true},
    {"s", "秒", false},
    {"ms", "毫秒", true},
    {"KB", "千字节", true},
    {"MB", "兆字节", true},
    {"GB", "吉字节", true},
    {"公里", "公里", false},
    {"千米", "千米", false},
    {"米", "米", false},
    {"厘米", "厘米", false},
    {"毫米", "毫米", false},
    {"公斤", "公斤", false},
    {"千克", "千克", false},
    {"克", "克", false},
    {"斤", "斤", false},
    {"吨", "吨", false},
    {"升", "升", false},
    {"毫升", "毫升", false},
};

} // namespace

Fst measureToken() {
    Fst amount = alt({cardinalBlock(), decimalBlock()});
    Fst unitAfter = seq({amount, unitAfterNumber(kUnits)});
    Fst percent = seq({field("units", ins("百分之")), amount, del("%")});
    return token(block("measure", alt({std::move(unitAfter), std::move(percent)})));
}

} // namespace textnorm::tool::zh
