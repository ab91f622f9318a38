// Says one token: the field values in speaking order, joined without blanks, with the words
// that tie them (点, 分の, 年, 月, 日, 時, 分, 秒).
#include "tools/textnorm-grammars/ja/Rules.h"

namespace textnorm::tool::ja {
namespace {

Fst with(const std::string& name, const std::string& after) { return said(name, seq({fieldValue(), ins(after)})); }

} // namespace

Fst verbalize() {
    // A unit is the number's suffix, and a word said before the number (時速, 華氏) its features.
    Fst cardinal = saidBlock(
        "cardinal", seq({opt(copied("morphosyntactic_features")), opt(copied("negative")), copied("integer"), opt(copied("suffix"))}));
    Fst decimal = saidBlock("decimal", seq({opt(copied("morphosyntactic_features")), opt(copied("negative")),
                                            with("integer_part", "点"), copied("fractional_part"), opt(copied("suffix"))}));
    Fst fraction = saidBlock("fraction", seq({with("denominator", "分の"), copied("numerator")}));
    Fst ordinal = saidBlock(
        "ordinal", alt({seq({copied("morphosyntactic_features"), copied("integer")}), seq({copied("integer"), copied("suffix")})}));
    Fst dayAndWeekday = seq({with("day", "日"), opt(copied("weekday"))});
    Fst date =
        saidBlock("date", alt({seq({opt(copied("era")), with("year", "年"), opt(seq({with("month", "月"), opt(dayAndWeekday)}))}),
                               seq({with("month", "月"), dayAndWeekday})}));
    Fst time =
        saidBlock("time", seq({opt(copied("suffix")), with("hours", "時"), opt(with("minutes", "分")), opt(with("seconds", "秒"))}));
    return spokenToken(
        alt({std::move(cardinal), std::move(decimal), std::move(fraction), std::move(ordinal), std::move(date), std::move(time)}));
}

} // namespace textnorm::tool::ja
