// Says one token: the field values in speaking order, joined without blanks, with the words
// that tie them (点, 分之, 第, 年, 月, 日, 点 and 分 of the clock, 到 of a range).
#include "tools/textnorm-grammars/zh/Rules.h"

namespace textnorm::tool::zh {
namespace {

Fst with(const std::string& name, const std::string& before, const std::string& after) {
    return said(name, seq({ins(before), fieldValue(), ins(after)}));
}

Fst cardinal() {
    Fst plain = seq({opt(copied("negative")), copied("integer")});
    Fst range = seq({copied("integer"), with("range", "到", "")});
    return saidBlock("cardinal", seq({alt({std::move(plain), std::move(range)}), opt(copied("quantity"))}));
}

Fst decimal() {
    return saidBlock("decimal", seq({opt(copied("negative")), copied("integer_part"), opt(with("fractional_part", "点", "")),
                                     opt(copied("quantity"))}));
}

} // namespace

Fst verbalize() {
    Fst fraction = saidBlock("fraction", seq({with("denominator", "", "分之"), copied("numerator")}));
    Fst amount = alt({cardinal(), decimal()});
    // A percent is written after the number and said before it, with a minus before both.
    const Fst per = rewrites({{"百分之", "百分之"}, {"千分之", "千分之"}, {"万分之", "万分之"}});
    Fst measure = saidBlock("measure", alt({seq({amount, said("units", minus(fieldValue(), per))}),
                                            seq({opt(copied("negative")), said("units", per), amount})}));
    Fst money = saidBlock("money", seq({opt(copied("negative")), copied("integer_part"), opt(with("fractional_part", "点", "")),
                                        opt(copied("quantity")), copied("currency")}));
    Fst ordinal = saidBlock("ordinal", seq({with("integer", "第", ""), opt(copied("units"))}));
    Fst yearOn = seq({opt(copied("era")), with("year", "", "年"), opt(seq({with("month", "", "月"), opt(with("day", "", "日"))}))});
    Fst date = saidBlock("date", alt({std::move(yearOn), seq({with("month", "", "月"), with("day", "", "日")})}));
    Fst time = saidBlock("time", seq({with("hours", "", "点"), opt(with("minutes", "", "分")), opt(with("seconds", "", "秒"))}));
    return spokenToken(alt({cardinal(), decimal(), std::move(fraction), std::move(measure), std::move(money), std::move(ordinal),
                            std::move(date), std::move(time)}));
}

} // namespace textnorm::tool::zh
