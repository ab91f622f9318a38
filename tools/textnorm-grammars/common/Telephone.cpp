// Telephone numbers in the written shapes of a country.
#include "tools/textnorm-grammars/common/Common.h"

namespace textnorm::tool::common {
namespace {

// A shape: digits ("0" a literal digit, "d" any digit, "o" an optional digit), group separators
// (" " a blank, "/", "-") that the reading marks with a comma, and "(", ")" read as nothing.
Fst shape(const std::string& pattern, const Fst& digitSaid, const std::vector<std::string>& digits) {
    std::vector<Fst> parts{accept("")};
    for (char c : pattern) {
        if (c == 'd') parts.push_back(digitSaid);
        else if (c == 'o') parts.push_back(opt(digitSaid));
        else if (c >= '0' && c <= '9') parts.push_back(mapping(std::string(1, c), " " + digits.at(std::size_t(c - '0'))));
        else if (c == ' ') parts.push_back(seq({alt({del(" "), del("\xC2\xA0")}), ins(",")}));
        else if (c == '(' || c == ')') parts.push_back(del(std::string(1, c)));
        else parts.push_back(seq({del(std::string(1, c)), ins(",")}));
    }
    return seq(std::move(parts));
}

} // namespace

Fst telephoneBlock(const std::vector<std::string>& digits, const std::string& plus, const std::vector<std::string>& nationalShapes,
                   const std::vector<std::string>& internationalShapes) {
    Pairs pairs;
    for (int d = 0; d < 10; ++d) pairs.emplace_back(std::to_string(d), " " + digits.at(std::size_t(d)));
    const Fst digitSaid = table(pairs);
    std::vector<Fst> national, international;
    for (const auto& p : nationalShapes) national.push_back(shape(p, digitSaid, digits));
    for (const auto& p : internationalShapes) international.push_back(shape(p, digitSaid, digits));
    Fst countryCode = seq({del("+"), ins(plus), digitSaid, opt(digitSaid), opt(digitSaid)});
    Fst withCode = seq({field("country_code", tidy(countryCode)), alt({del(" "), del("\xC2\xA0")}),
                        field("number_part", tidy(alt(std::move(international))))});
    return block("telephone", alt({compact(std::move(withCode)), field("number_part", compact(tidy(alt(std::move(national)))))}));
}

} // namespace textnorm::tool::common
