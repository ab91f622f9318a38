// Says one token: the field values in speaking order, one blank apart, with the words that tie
// them (दशमलव, बटा, बजकर, मिनट, बजे, सेकंड, एट द रेट).
#include "tools/textnorm-grammars/hi/Rules.h"

namespace textnorm::tool::hi {
namespace {

// `name: "value" ` said with `before` and `after` around the value, then a blank.
Fst spoken(const std::string& name, const std::string& before = "", const std::string& after = "") {
    return said(name, seq({ins(before), fieldValue(), ins(after + " ")}));
}

Fst orderFlag() { return seq({del("preserve_order:"), tagBlanks(), del("true"), tagBlanks()}); }

Fst cardinal() { return saidBlock("cardinal", seq({opt(spoken("negative")), spoken("integer")})); }

Fst decimal() {
    return saidBlock("decimal", seq({opt(spoken("negative")), spoken("integer_part"), spoken("fractional_part", "दशमलव ")}));
}

} // namespace

Fst verbalize() {
    Fst fraction = saidBlock("fraction", seq({spoken("numerator"), spoken("denominator", "बटा ")}));
    Fst measure = saidBlock("measure", seq({alt({cardinal(), decimal()}), spoken("units"), orderFlag()}));
    std::vector<Fst> amounts;
    for (const auto& [major, minor] : currencyUnits())
        amounts.push_back(seq({spoken("integer_part"), said("currency_maj", seq({accept(major), ins(" ")})),
                               opt(spoken("fractional_part", "", " " + minor))}));
    Fst money = saidBlock("money", alt(std::move(amounts)));
    Fst ordinal = saidBlock("ordinal", spoken("integer"));
    Fst date = saidBlock("date", seq({spoken("day"), spoken("month"), opt(spoken("year"))}));
    Fst clock = alt({seq({spoken("hours", "", " बजकर"), spoken("minutes", "", " मिनट"), opt(spoken("seconds", "", " सेकंड"))}),
                     spoken("hours", "", " बजे")});
    Fst time = saidBlock("time", seq({std::move(clock), orderFlag()}));
    Fst telephone = saidBlock("telephone", seq({opt(spoken("country_code")), spoken("number_part")}));
    Fst electronic = saidBlock("electronic", alt({seq({spoken("username"), spoken("domain", "एट द रेट ")}),
                                                  seq({opt(spoken("protocol")), spoken("domain"), opt(spoken("path"))})}));
    return spokenToken(alt({cardinal(), decimal(), std::move(fraction), std::move(measure), std::move(money), std::move(ordinal),
                            std::move(date), std::move(time), std::move(telephone), std::move(electronic)}));
}

} // namespace textnorm::tool::hi
