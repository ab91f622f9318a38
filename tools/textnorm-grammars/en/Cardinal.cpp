// Whole numbers from 0 to 999,999,999,999,999,999 (the range the spell-out rules put into words),
// read group by group as "one hundred twenty three million ...": no "and", no hyphens, groups of
// three zeros left unsaid. Standing alone, a number is read as the fallback rules read it: one with
// a leading zero digit by digit ("007" -> "zero zero seven"); the years 1010 to 2099 are left to
// the year reading, unless they count what follows them (`quantityToken`).
#include "tools/textnorm-grammars/en/Rules.h"

namespace textnorm::tool::en {
namespace {

const char* const kScales[] = {"", "thousand", "million", "billion", "trillion", "quadrillion"};
constexpr int kGroups = 6;

Fst unitDigit() {
    Pairs pairs;
    for (int n = 1; n <= 9; ++n) pairs.emplace_back(std::to_string(n), spell(n));
    return rewrites(pairs);
}

// Two digits whose first is not zero: 10 .. 99.
Fst tensAndTeens() {
    Pairs teens, tens;
    for (int n = 10; n <= 19; ++n) teens.emplace_back(std::to_string(n), spell(n));
    for (int t = 2; t <= 9; ++t) tens.emplace_back(std::to_string(t), spell(t * 10));
    return alt({rewrites(teens), seq({rewrites(tens), alt({del("0"), seq({ins(" "), unitDigit()})})})});
}

// 1 .. 99 in one or two digits (`padded`: always two, "05").
Fst belowHundred(bool padded) { return alt({seq({padded ? del("0") : accept(""), unitDigit()}), tensAndTeens()}); }

Fst hundreds() { return seq({unitDigit(), ins(" hundred"), alt({del("00"), seq({ins(" "), belowHundred(true)})})}); }

// Exactly three digits, not all zero.
Fst groupOfThree() { return compact(alt({seq({del("0"), belowHundred(true)}), hundreds()})); }

// One to three digits without a leading zero.
Fst leadingGroup() { return compact(alt({belowHundred(false), hundreds()})); }

// Numbers without a leading zero and not zero, in `groups` groups of three at most.
Fst nonZero(bool commas) {
    const Fst later = groupOfThree();
    std::vector<Fst> forms;
    Fst tail = accept(""); // the groups after the leading one, each said with its scale
    for (int groups = 1; groups <= kGroups; ++groups) {
        if (groups > 1) {
            const std::string scale = kScales[groups - 2];
            Fst said = seq({ins(" "), later, ins(scale.empty() ? "" : " " + scale)});
            tail = seq({commas ? del(",") : accept(""), alt({del("000"), std::move(said)}), std::move(tail)});
        }
        // Without commas a one-group number is the same as with them: keep one reading of it.
        if (commas && groups == 1) continue;
        forms.push_back(seq({leadingGroup(), ins(groups > 1 ? std::string(" ") + kScales[groups - 1] : ""), tail}));
    }
    return alt(std::move(forms));
}

} // namespace

Fst digitWords() {
    Pairs pairs;
    for (int n = 0; n <= 9; ++n) pairs.emplace_back(std::to_string(n), spell(n));
    return rewrites(pairs);
}

Fst digitsSpoken() { return seq({digitWords(), star(seq({ins(" "), digitWords()}))}); }

Fst cardinalPlain() { return compact(alt({cross("0", "zero"), nonZero(false)})); }

Fst cardinalWords() { return compact(alt({cross("0", "zero"), nonZero(false), nonZero(true)})); }

Fst cardinalGrouped() { return compact(nonZero(true)); }

Fst cardinalZeros() {
    Fst zeros = star(del("0"));
    return compact(alt({seq({zeros, cross("0", "zero")}), seq({zeros, nonZero(false)})}));
}

Fst exceptOne() {
    const std::string digits = kDigits + ",";
    return alt({anyOf("023456789"), seq({anyOf(digits), plus(anyOf(digits))})});
}

// The hyphen-minus, or the minus sign U+2212.
Fst negativeField() { return seq({alt({del("-"), del("\u2212")}), ins("negative: \"-\" ")}); }

Fst cardinalBlock(bool negative) {
    return block("cardinal", seq({negative ? negativeField() : accept(""), field("integer", cardinalWords())}));
}

Fst cardinalToken(bool joinable) {
    if (!joinable) return token(cardinalBlock(true));
    // Read as the fallback rules read a number standing alone: digit by digit after a leading
    // zero, and cardinal words except for the four-digit years 1010 to 2099 (read as years).
    const Fst digit = anyOf(kDigits);
    Fst leadingZero = seq({accept("0"), plus(digit)});
    Fst notYear = alt({seq({anyOf("123456789"), repeat(digit, 0, 2)}), seq({anyOf("123456789"), repeat(digit, 4, 17)}),
                       seq({accept("100"), digit}), seq({accept("2"), anyOf("123456789"), repeat(digit, 2, 2)}),
                       seq({anyOf("3456789"), repeat(digit, 3, 3)}), accept("0")});
    return token(block("cardinal", field("integer", alt({restrictInput(leadingZero, digitsSpoken()),
                                                         restrictInput(notYear, cardinalPlain()), cardinalGrouped()}))));
}

Fst quantityToken() {
    const Fst digit = anyOf(kDigits);
    Fst yearLike = alt({seq({accept("1"), anyOf("123456789"), digit, digit}), seq({accept("10"), anyOf("123456789"), digit}),
                        seq({accept("20"), anyOf("123456789"), digit})});
    return token(block("cardinal", field("integer", restrictInput(yearLike, cardinalPlain()))));
}

} // namespace textnorm::tool::en
