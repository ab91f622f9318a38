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

// `name: "digits" ` said in words.
Fst spelled(const std::string& name, Fst spell = spellNumber()) { return said(name, seq({std::move(spell), ins(" ")})); }

Fst cardinal() { return saidBlock("cardinal", seq({opt(spoken("negative")), spelled("integer")})); }

Fst decimal() {
    return saidBlock("decimal", seq({opt(spoken("negative")), spelled("integer_part"), opt(spoken("fractional_part", "दशमलव "))}));
}

} // namespace

Fst verbalize() {
    Fst fraction =
        saidBlock("fraction", seq({spelled("numerator"), said("denominator", seq({ins("बटा "), spellNumber(), ins(" ")}))}));
    Fst measure = saidBlock("measure", seq({alt({cardinal(), decimal()}), spoken("units"), orderFlag()}));
    std::vector<Fst> units;
    for (const auto& [major, minor] : currencyUnits())
        units.push_back(seq({said("currency_maj", seq({accept(major), ins(" ")})), opt(spoken("fractional_part", "", " " + minor))}));
    Fst money = saidBlock("money", seq({opt(spoken("negative")), spelled("integer_part"), alt(std::move(units))}));
    // The form comes after the number: the cardinal's words once, then the ending of each form;
    // पहला, दूसरा, तीसरा, चौथा and छठा are preferred to the cardinal with an ending.
    std::vector<Fst> irregular, endings;
    for (auto [form, name] :
         {std::pair{OrdinalForm::masculine, ""}, {OrdinalForm::feminine, "feminine"}, {OrdinalForm::oblique, "oblique"}}) {
        Fst formField = *name ? said("morphosyntactic_features", del(name)) : accept("");
        irregular.push_back(seq({spelled("integer", spellOrdinal(form)), formField}));
        endings.push_back(seq({ins(std::string(ordinalEnding(form)) + " "), formField}));
    }
    Fst regular = seq({said("integer", spellNumber()), alt(std::move(endings))});
    Fst ordinal = saidBlock("ordinal", alt({weighted(alt(std::move(irregular)), -1.0f), std::move(regular)}));
    Fst dayAndMonth = seq({spoken("day"), spoken("month")});
    Fst date = saidBlock("date", alt({seq({opt(dayAndMonth), spelled("year", yearWords())}), dayAndMonth}));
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
