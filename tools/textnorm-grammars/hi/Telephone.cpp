// Indian numbers: "+91 98765 43210", "+91-98765-43210", "98765 43210" and "011-2345 6789" (a
// trunk code with its zero): digits one by one, "+91" as प्लस नौ एक. No comma marks the groups:
// the driver would align it with commas of the input text.
#include "tools/textnorm-grammars/hi/Rules.h"

namespace textnorm::tool::hi {
namespace {

Fst digits(int n) {
    std::vector<Fst> parts{digitWord()};
    for (int i = 1; i < n; ++i) parts.push_back(seq({ins(" "), digitWord()}));
    return seq(std::move(parts));
}

Fst gap() { return alt({del(" "), del("-")}); }

} // namespace

Fst telephoneToken() {
    Fst mobile = seq({restrictInput(seq({anyOf("6789"), star(noneOf(""))}), digits(5)), gap(), ins(" "), digits(5)});
    Fst country = seq({field("country_code", seq({cross("+", "प्लस "), digits(2)})), gap()});
    Fst withCountry = seq({std::move(country), field("number_part", mobile)});
    Fst trunk = restrictInput(seq({accept("0"), star(noneOf(""))}),
                              alt({seq({digits(3), gap(), ins(" "), digits(4), opt(del(" ")), ins(" "), digits(4)}),
                                   seq({digits(4), gap(), ins(" "), digits(7)})}));
    Fst alone = field("number_part", alt({mobile, std::move(trunk)}));
    return token(block("telephone", alt({std::move(withCountry), std::move(alone)})));
}

} // namespace textnorm::tool::hi
