// A number with a unit or a currency written in letters or signs, read whole: "5km" -> 五キロメート
// ル, "5°C" -> 五度, "50%" -> 五十パーセント, "2.5kg" -> 二点五キログラム, "¥500" -> 五百円, "$5" -> 五ドル,
// "-$5" -> マイナス五ドル, and with the word said before the number where Japanese puts one:
// "60km/h" -> 時速六十キロメートル, "5°F" -> 華氏五度. Japanese has no measure class: the unit is the number's suffix, the word
// before it its morphosyntactic_features. Units written in kana or kanji ("5キロ", "3個") need no
// reading: the number before them is read alone.
#include "tools/textnorm-grammars/ja/Rules.h"

namespace textnorm::tool::ja {
namespace {

struct Unit {
    const char *written, *before, *after;
    bool spaced; // may stand after a blank (single letters would read words as units)
};

const Unit kUnits[] = {
    {"%", "", "パーセント", true},
    {"％", "", "パーセント", true},
    {"‰", "", "パーミル", true},
    {"°C", "", "度", true},
    {"℃", "", "度", true},
    {"°F", "華氏", "度", true},
    {"℉", "華氏", "度", true},
    {"°", "", "度", false},
    {"km", "", "キロメートル", true},
    {"m", "", "メートル", true},
    {"cm", "", "センチメートル", true},
    {"mm", "", "ミリメートル", true},
    {"km/h", "時速", "キロメートル", true},
    {"m/s", "秒速", "メートル", true},
    {"m²", "", "平方メートル", true},
    {"㎡", "", "平方メートル", true},
    {"km²", "", "平方キロメートル", true},
    {"cm²", "", "平方センチメートル", true},
    {"m³", "", "立方メートル", true},
    {"kg", "", "キログラム", true},
    {"g", "", "グラム", true},
    {"mg", "", "ミリグラム", true},
    {"t", "", "トン", false},
    {"L", "", "リットル", true},
    {"ml", "", "ミリリットル", true},
    {"mL", "", "ミリリットル", true},
    {"h", "", "時間", false},
    {"min", "", "分", true},
    {"s", "", "秒", false},
    {"ms", "", "ミリ秒", true},
    {"KB", "", "キロバイト", true},
    {"MB", "", "メガバイト", true},
    {"GB", "", "ギガバイト", true},
    {"TB", "", "テラバイト", true},
    {"Hz", "", "ヘルツ", true},
    {"kHz", "", "キロヘルツ", true},
    {"MHz", "", "メガヘルツ", true},
    {"GHz", "", "ギガヘルツ", true},
    {"W", "", "ワット", false},
    {"kW", "", "キロワット", true},
    {"kWh", "", "キロワット時", true},
    {"V", "", "ボルト", false},
    {"mAh", "", "ミリアンペア時", true},
};

const Pairs kCurrencies = {{"¥", "円"}, {"￥", "円"}, {"$", "ドル"}, {"US$", "米ドル"}, {"€", "ユーロ"}, {"£", "ポンド"}};

} // namespace

Fst measureToken() {
    const Fst negative = opt(field("negative", cross("-", "マイナス")));
    const Fst whole = field("integer", cardinalWords());
    const Fst fraction = seq({field("integer_part", cardinalWords()), del("."), field("fractional_part", plus(digit()))});
    // A word said before the number comes after the unit, so that the number is read by one
    // machine for every unit: the verbalizer takes it first, which one of the driver's orderings
    // offers. So does a currency sign, written before the amount and said after it.
    std::vector<Fst> units;
    for (const auto& u : kUnits) {
        Fst unit = seq(
            {field("suffix", cross(u.written, u.after)), *u.before ? field("morphosyntactic_features", ins(u.before)) : accept("")});
        units.push_back(u.spaced ? seq({star(del(" ")), std::move(unit)}) : std::move(unit));
    }
    const Fst unit = alt(std::move(units));
    const Fst sign = field("suffix", rewrites(kCurrencies));
    // 時速 or 秒速 written before the number too ("時速100km/h") is said once.
    Pairs speeds;
    std::vector<Fst> speedUnits;
    for (const auto& u : kUnits)
        if (std::string(u.before).find("速") != std::string::npos) {
            speeds.emplace_back(u.before, u.before);
            speedUnits.push_back(seq({star(del(" ")), field("suffix", cross(u.written, u.after))}));
        }
    const Fst speed = seq({field("morphosyntactic_features", rewrites(speeds)), star(del(" "))});
    const Fst speedUnit = alt(std::move(speedUnits));
    return token(
        alt({block("cardinal", alt({seq({negative, whole, unit}), seq({negative, sign, whole}), seq({speed, whole, speedUnit})})),
             block("decimal",
                   alt({seq({negative, fraction, unit}), seq({negative, sign, fraction}), seq({speed, fraction, speedUnit})}))}));
}

} // namespace textnorm::tool::ja
