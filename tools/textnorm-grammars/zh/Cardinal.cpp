// Whole numbers in groups of four digits with the units 万, 亿 and 兆: a lower group below one
// thousand after a higher one starts with 零, zeros inside a group are one 零, and a number
// from ten to nineteen at the head drops its 一 (十五, but 一百一十五). "1,234" reads as 1234;
// a digit string with a leading zero ("007") is read digit by digit; "1-2" and "1~2" are ranges,
// and a score or a ratio ("3:2", "1:1000") is said with 比.
// A count says 两 for a two before 百 or 千, and for a head group that is only a two (两, 两万,
// 两亿), as ICU's alternate cardinal rules do; 二 stays in 二十, 十二, 一千零二 and 一千零二万.
#include "tools/textnorm-grammars/zh/Rules.h"

namespace textnorm::tool::zh {
namespace {

const char* const kDigits[] = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
const char* const kUnits[] = {"", "万", "亿", "兆"};

std::string group(int n, bool head) {
    const int th = n / 1000, h = n / 100 % 10, t = n / 10 % 10, u = n % 10;
    std::string out;
    auto tensAndUnits = [&] {
        if (t) out += std::string(kDigits[t]) + "十" + (u ? kDigits[u] : "");
        else if (u) out += std::string("零") + kDigits[u];
    };
    if (th) {
        out += std::string(kDigits[th]) + "千";
        if (h) {
            out += std::string(kDigits[h]) + "百";
            tensAndUnits();
        } else if (t) {
            out += std::string("零") + kDigits[t] + "十" + (u ? kDigits[u] : "");
        } else if (u) {
            out += std::string("零") + kDigits[u];
        }
    } else if (h) {
        out += std::string(kDigits[h]) + "百";
        tensAndUnits();
    } else if (t) {
        out += std::string(t == 1 && head ? "" : kDigits[t]) + "十" + (u ? kDigits[u] : "");
    } else if (u) {
        out += kDigits[u];
    }
    return out;
}

// A digit 1..9; with `count`, a two is 两 (the digit before 百 or 千, or a head group of two).
Fst nonZero(bool count = false) {
    Pairs pairs;
    for (int d = 1; d < 10; ++d) pairs.emplace_back(std::to_string(d), count && d == 2 ? "两" : kDigits[d]);
    return rewrites(pairs);
}

// Two digits after a higher digit of the same group: "05" -> 零五, "00" -> nothing.
Fst twoAfter() {
    return alt(
        {seq({nonZero(), ins("十"), alt({del("0"), nonZero()})}), seq({del("0"), alt({del("0"), seq({ins("零"), nonZero()})})})});
}

// Two digits not both zero with nothing before them in the group: "15" -> 一十五, "05" -> 五.
Fst twoAlone() { return alt({seq({nonZero(), ins("十"), alt({del("0"), nonZero()})}), seq({del("0"), nonZero()})}); }

// Three digits after the thousands digit: "050" -> 零五十, "000" -> nothing.
Fst threeAfter(bool count) {
    return alt({seq({nonZero(count), ins("百"), twoAfter()}), seq({del("0"), alt({del("00"), seq({ins("零"), twoAlone()})})})});
}

// Three digits not all zero with nothing before them in the group.
Fst threeAlone(bool count) { return alt({seq({nonZero(count), ins("百"), twoAfter()}), seq({del("0"), twoAlone()})}); }

// The head group: one to four digits without a leading zero; ten to nineteen drop their 一.
Fst headGroup(const char* unit, bool count) {
    Fst tens = seq({alt({del("1"), restrictInput(anyOf("23456789"), nonZero())}), ins("十"), alt({del("0"), nonZero()})});
    Fst thousands = seq({nonZero(count), ins("千"), threeAfter(count)});
    return seq(
        {alt({nonZero(count), std::move(tens), seq({nonZero(count), ins("百"), twoAfter()}), std::move(thousands)}), ins(unit)});
}

// A later group: exactly four digits; below one thousand it starts with 零, all zeros say
// nothing (not even the unit).
Fst laterGroup(const char* unit, bool count) {
    Fst thousands = seq({nonZero(count), ins("千"), threeAfter(count)});
    Fst below = seq({del("0"), ins("零"), threeAlone(count)});
    return alt({del("0000"), seq({alt({std::move(thousands), std::move(below)}), ins(unit)})});
}

Fst groups(bool count) {
    return fourDigitGroups([count](const char* unit) { return headGroup(unit, count); },
                           [count](const char* unit) { return laterGroup(unit, count); }, kDigits[0], {kUnits, kUnits + 4});
}

} // namespace

std::string spell(int64_t n) {
    if (n == 0) return kDigits[0];
    std::vector<int> groups;
    for (; n > 0; n /= 10000) groups.push_back(int(n % 10000));
    std::string out;
    bool written = false;
    for (std::size_t i = groups.size(); i-- > 0;) {
        if (!groups[i]) continue;
        if (written && groups[i] < 1000) out += "零";
        out += group(groups[i], !written) + kUnits[i];
        written = true;
    }
    return out;
}

std::string spellDigits(const std::string& digits) {
    std::string out;
    for (char c : digits) out += kDigits[c - '0'];
    return out;
}

Fst digit() {
    Pairs pairs;
    for (int d = 0; d < 10; ++d) pairs.emplace_back(std::to_string(d), kDigits[d]);
    return rewrites(pairs);
}

Fst number(int from, int to, bool padded) {
    return smallNumbers(from, to, padded, [](int n) { return spell(n); });
}

Fst cardinalPlain() { return groups(false); }

Fst cardinalWords() { return withThousandsCommas(cardinalPlain()); }

Fst countWords() { return withThousandsCommas(groups(true)); }

Fst digitsWords() { return seq({cross("0", kDigits[0]), plus(digit())}); }

Fst negativeField() { return field("negative", cross("-", "负")); }

Fst rangeMark() { return alt({del("-"), del("~"), del("～"), del("〜"), del("–")}); }

Fst scaleField() {
    Pairs scales;
    for (const char* s : {"百", "千", "万", "亿", "兆", "百万", "千万", "百亿", "千亿", "万亿"}) scales.emplace_back(s, s);
    return field("quantity", rewrites(scales));
}

Fst cardinalBlock() { return block("cardinal", seq({opt(negativeField()), field("integer", cardinalWords())})); }

Fst countBlock(const std::string& minus) {
    Fst counted = seq({field("integer", countWords()), opt(scaleField())});
    Fst negative = seq({field("negative", cross("-", minus)), field("integer", countWords()), opt(scaleField())});
    Fst range = seq({field("integer", countWords()), rangeMark(), field("range", countWords()), opt(scaleField())});
    return block("cardinal", alt({std::move(counted), std::move(negative), std::move(range)}));
}

Fst cardinalToken() {
    Fst leadingZero = block("cardinal", field("integer", digitsWords()));
    Fst range = block("cardinal", seq({field("integer", cardinalWords()), rangeMark(), field("range", cardinalWords())}));
    // "2万" is a count of ten thousands: 两万.
    Fst scaled = block("cardinal", alt({seq({field("integer", countWords()), scaleField()}),
                                        seq({negativeField(), field("integer", cardinalWords()), scaleField()})}));
    return token(alt({cardinalBlock(), std::move(leadingZero), std::move(range), std::move(scaled)}));
}

Fst ratioToken() {
    // After the colon one digit, or three and more: two are a clock's minutes.
    Fst second =
        restrictInput(alt({anyOf("0123456789"), seq({anyOf("123456789"), en::repeat(anyOf("0123456789"), 2, 15)})}), cardinalWords());
    return seq({token(block("cardinal", field("integer", cardinalWords()))), del(":"), token(field("name", ins("比"))),
                token(block("cardinal", field("integer", std::move(second))))});
}

} // namespace textnorm::tool::zh
