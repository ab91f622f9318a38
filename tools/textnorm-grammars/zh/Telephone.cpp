// Telephone numbers, digit by digit with 幺 for one, as they are read out: mobile numbers
// ("13812345678", "138 1234 5678", "138-1234-5678"), the same after "+86" (加八六), and fixed lines
// with their area code ("010-12345678", "(0755) 1234 5678", "0755-1234567"), and service numbers
// written in groups ("400-123-4567", "800 123 4567"). Mandarin has no
// telephone class: the digits are a cardinal's words. A bare number of a mobile number's shape
// is one, not a count of tens of billions.
#include "tools/textnorm-grammars/zh/Rules.h"

namespace textnorm::tool::zh {
namespace {

const char* const kPhoneDigits[] = {"零", "幺", "二", "三", "四", "五", "六", "七", "八", "九"};

Fst digits(int from, int to) {
    Pairs pairs;
    for (int d = 0; d < 10; ++d) pairs.emplace_back(std::to_string(d), kPhoneDigits[d]);
    return en::repeat(rewrites(pairs), from, to);
}

Fst gap() { return alt({del(" "), del("-")}); }

} // namespace

Fst telephoneToken() {
    // 1, then 3 to 9, then nine digits: written whole or as 3-4-4.
    const Fst head = restrictInput(seq({accept("1"), anyOf("3456789"), anyOf("0123456789")}), digits(3, 3));
    Fst mobile = seq({head, alt({digits(8, 8), seq({del(" "), digits(4, 4), del(" "), digits(4, 4)}),
                                 seq({del("-"), digits(4, 4), del("-"), digits(4, 4)})})});
    Fst country = seq({cross("+86", "加八六"), opt(gap())});
    // An area code is 0 and two or three digits; the number after it seven or eight digits.
    const Fst area = restrictInput(seq({accept("0"), anyOf("123456789"), star(anyOf("0123456789"))}), digits(3, 4));
    Fst local = alt({digits(7, 8), seq({digits(3, 4), gap(), digits(4, 4)})});
    Fst fixed = alt({seq({area, gap(), local}), seq({del("("), area, del(")"), opt(del(" ")), local})});
    Fst service = seq({restrictInput(alt({accept("400"), accept("800")}), digits(3, 3)), gap(), digits(3, 3), gap(), digits(4, 4)});
    Fst number = alt({seq({opt(std::move(country)), std::move(mobile)}), std::move(fixed), std::move(service)});
    return weighted(token(block("cardinal", field("integer", std::move(number)))), -0.1f);
}

} // namespace textnorm::tool::zh
