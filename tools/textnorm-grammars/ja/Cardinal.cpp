// Whole numbers in groups of four digits with the units 万, 億 and 兆: 十, 百 and 千 stand alone
// for a one (千百十 for 1110), a group of one keeps its 一 before its unit (一万), zeros say
// nothing (一億一). "1,234" reads as 1234; a leading "-" is マイナス.
#include "tools/textnorm-grammars/ja/Rules.h"

namespace textnorm::tool::ja {
namespace {

const char* const kDigits[] = {"〇", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
const char* const kMyriads[] = {"", "万", "億", "兆"};

Fst nonZero() {
    Pairs pairs;
    for (int d = 1; d < 10; ++d) pairs.emplace_back(std::to_string(d), kDigits[d]);
    return rewrites(pairs);
}

// A digit in the place of 十, 百 or 千: zero says nothing, one only the place.
Fst placed(const char* place, bool zeroAllowed) {
    Fst some = alt({cross("1", place), seq({restrictInput(anyOf("23456789"), nonZero()), ins(place)})});
    return zeroAllowed ? alt({del("0"), std::move(some)}) : some;
}

Fst units() { return alt({del("0"), nonZero()}); }

Fst headGroup(const char* unit) {
    return seq({alt({nonZero(), seq({placed("十", false), units()}), seq({placed("百", false), placed("十", true), units()}),
                     seq({placed("千", false), placed("百", true), placed("十", true), units()})}),
                ins(unit)});
}

Fst laterGroup(const char* unit) {
    Fst notAllZero = restrictInput(seq({star(anyOf("0123456789")), anyOf("123456789"), star(anyOf("0123456789"))}),
                                   seq({placed("千", true), placed("百", true), placed("十", true), units()}));
    return alt({del("0000"), seq({std::move(notAllZero), ins(unit)})});
}

} // namespace

std::string spell(int n) {
    if (n == 0) return kDigits[0];
    std::string out;
    const char* const places[] = {"千", "百", "十"};
    for (int p = 0, div = 1000; p < 3; ++p, div /= 10) {
        const int d = n / div % 10;
        if (d) out += std::string(d == 1 ? "" : kDigits[d]) + places[p];
    }
    if (n % 10) out += kDigits[n % 10];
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

Fst cardinalPlain() { return fourDigitGroups(headGroup, laterGroup, kDigits[0], {kMyriads, kMyriads + 4}); }

Fst cardinalWords() { return withThousandsCommas(cardinalPlain()); }

Fst cardinalBlock() {
    return block("cardinal", seq({opt(field("negative", cross("-", "マイナス"))), field("integer", cardinalWords())}));
}

Fst cardinalToken() { return token(cardinalBlock()); }

} // namespace textnorm::tool::ja
