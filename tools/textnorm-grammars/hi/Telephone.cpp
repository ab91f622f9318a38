// Indian numbers, digits one by one, "+91" as प्लस नौ एक: mobile numbers of ten digits from 6 to
// 9 written whole or as 5 and 5 ("9876543210", "98765 43210", "98765-43210"), after "+91" or
// "0"; fixed lines with a trunk code and its zero ("011-2345 6789", "011-23456789", "0120-
// 1234567", "(011) 2345 6789"); toll-free numbers ("1800-123-4567"). No comma marks the groups:
// the driver would align it with commas of the input text. Ten bare digits from 6 to 9 are a
// mobile number, not thousands of crores.
#include "tools/textnorm-grammars/hi/Rules.h"

namespace textnorm::tool::hi {
namespace {

Fst digits(int n) {
    std::vector<Fst> parts{digitWord()};
    for (int i = 1; i < n; ++i) parts.push_back(seq({ins(" "), digitWord()}));
    return seq(std::move(parts));
}

Fst gap() { return alt({del(" "), del("-")}); }

// Digit groups of the given sizes, a blank or "-" between them as written, one blank said.
Fst groups(std::initializer_list<int> sizes) {
    std::vector<Fst> parts;
    for (int n : sizes) {
        if (!parts.empty()) parts.push_back(seq({gap(), ins(" ")}));
        parts.push_back(digits(n));
    }
    return seq(std::move(parts));
}

} // namespace

Fst telephoneToken() {
    Fst mobile = restrictInput(seq({anyOf("6789"), star(noneOf(""))}), alt({digits(10), groups({5, 5})}));
    Fst country = seq({field("country_code", seq({cross("+", "प्लस "), digits(2)})), opt(gap())});
    Fst withCountry = seq({std::move(country), field("number_part", mobile)});
    Fst withZero = seq({cross("0", "शून्य "), mobile});
    const Fst trunkCode = restrictInput(seq({accept("0"), star(noneOf(""))}), digits(3));
    Fst trunk = alt({seq({trunkCode, gap(), ins(" "), digits(4), opt(del(" ")), ins(" "), digits(4)}),
                     seq({del("("), trunkCode, del(")"), opt(del(" ")), ins(" "), digits(4), opt(del(" ")), ins(" "), digits(4)}),
                     restrictInput(seq({accept("0"), star(noneOf(""))}), seq({digits(4), gap(), ins(" "), digits(7)}))});
    Fst tollFree = seq({cross("1800", "एक आठ शून्य शून्य"), gap(), ins(" "), groups({3, 4})});
    Fst alone = field("number_part", alt({mobile, std::move(withZero), std::move(trunk), std::move(tollFree)}));
    // Cheaper than the cardinal of the same ten digits.
    return weighted(token(block("telephone", alt({std::move(withCountry), std::move(alone)}))), -0.1f);
}

} // namespace textnorm::tool::hi
