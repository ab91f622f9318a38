// Whole numbers from 0 to 999,999,999,999, read group by group as "one hundred twenty three
// million ...": no "and", no hyphens, groups of three zeros left unsaid.
#include "tools/textnorm-grammars/en/Rules.h"

namespace textnorm::tool::en {
namespace {

Fst numbers(int from, int to, bool padded) {
    Pairs pairs;
    for (int n = from; n <= to; ++n) pairs.emplace_back(padded ? twoDigits(n) : std::to_string(n), spell(n));
    return rewrites(pairs);
}

// Exactly three digits, not all zero.
Fst groupOfThree() {
    return alt({seq({del("0"), numbers(1, 99, true)}),
                seq({numbers(1, 9, false), ins(" hundred"), alt({del("00"), seq({ins(" "), numbers(1, 99, true)})})})});
}

// One to three digits without a leading zero.
Fst leadingGroup() {
    return alt({numbers(1, 99, false),
                seq({numbers(1, 9, false), ins(" hundred"), alt({del("00"), seq({ins(" "), numbers(1, 99, true)})})})});
}

Fst laterGroup(const std::string& scale, bool commas) {
    Fst said = seq({ins(" "), groupOfThree(), ins(scale.empty() ? "" : " " + scale)});
    return seq({commas ? del(",") : accept(""), alt({del("000"), said})});
}

Fst wholeNumbers(bool commas) {
    const char* const scales[] = {"", "thousand", "million", "billion"};
    std::vector<Fst> forms{cross("0", "zero"), leadingGroup()};
    for (int groups = 2; groups <= 4; ++groups) {
        std::vector<Fst> parts{leadingGroup(), ins(std::string(" ") + scales[groups - 1])};
        for (int g = groups - 2; g >= 0; --g) parts.push_back(laterGroup(scales[g], commas));
        forms.push_back(seq(std::move(parts)));
    }
    return alt(std::move(forms));
}

} // namespace

Fst digitWords() { return numbers(0, 9, false); }

Fst cardinalPlain() { return wholeNumbers(false); }

Fst cardinalWords() {
    Fst withCommas = wholeNumbers(true);
    // Numbers below one thousand have no comma; keep one reading of them.
    Fst grouped = restrictInput(seq({plus(anyOf("0123456789")), accept(","), plus(anyOf("0123456789,"))}), withCommas);
    return alt({cardinalPlain(), grouped});
}

Fst exceptOne() {
    const std::string digits = "0123456789,";
    return alt({anyOf("023456789"), seq({anyOf(digits), plus(anyOf(digits))})});
}

Fst negativeField() { return seq({del("-"), ins("negative: \"-\" ")}); }

Fst cardinalBlock() { return block("cardinal", seq({opt(negativeField()), field("integer", cardinalWords())})); }

Fst cardinalToken() { return token(cardinalBlock()); }

} // namespace textnorm::tool::en
