// Reads one serialised token (blanks around names and braces as the driver writes them) and
// says it: field values in order, the field names dropped.
#include "tools/textnorm-grammars/en/Rules.h"

namespace textnorm::tool::en {
namespace {

Fst blanks() { return star(del(" ")); }

// `name: "value" ` said as the value (through `say`) and one blank.
Fst said(const std::string& name, Fst say) {
    return seq({del(name), del(":"), blanks(), del("\""), std::move(say), del("\""), blanks(), ins(" ")});
}

Fst value() { return star(noneOf("\"")); }

Fst copied(const std::string& name) { return said(name, value()); }

Fst saidBlock(const std::string& name, Fst inner) {
    return seq({del(name), blanks(), del("{"), blanks(), std::move(inner), del("}"), blanks()});
}

Fst orderFlag() { return seq({del("preserve_order:"), blanks(), del("true"), blanks()}); }

Fst negative() { return opt(said("negative", cross("-", "minus"))); }

// Any value but "one".
Fst notOne() {
    const Fst any = star(noneOf("\""));
    return alt({seq({noneOf("\"o"), any}), accept("o"), seq({accept("o"), noneOf("\"n"), any}), accept("on"),
                seq({accept("on"), noneOf("\"e"), any}), seq({accept("one"), noneOf("\""), any})});
}

// `name: "one"` said with `one` after it, any other value with `many`.
Fst counted(const std::string& name, const std::string& one, const std::string& many) {
    return alt({seq({said(name, accept("one")), ins(one + " ")}), seq({said(name, notOne()), ins(many + " ")})});
}

// The sign in `currency_maj` names the units of the amounts: "five dollars fifty cents".
Fst money() {
    std::vector<Fst> forms;
    for (const auto& c : currencies()) {
        Fst sign = seq({del("currency_maj:"), blanks(), del("\""), del(c.sign), del("\""), blanks()});
        Fst units = opt(counted("integer_part", c.major, c.majors));
        if (c.minor) units = seq({std::move(units), opt(counted("fractional_part", c.minor, c.minors))});
        forms.push_back(seq({std::move(sign), std::move(units)}));
    }
    return saidBlock("money", seq({negative(), alt(std::move(forms)), opt(copied("units")), opt(orderFlag())}));
}

Fst cardinal() { return saidBlock("cardinal", seq({negative(), copied("integer")})); }

Fst decimal() {
    return saidBlock("decimal", seq({negative(), copied("integer_part"), said("fractional_part", seq({ins("point "), value()}))}));
}

// "plus one, five five five, one two three, four five six seven, extension eight nine".
Fst telephone() {
    Fst number = alt({copied("number_part"),
                      seq({said("number_part", seq({value(), ins(",")})), said("extension", seq({ins("extension "), value()}))})});
    return saidBlock("telephone", seq({opt(said("country_code", seq({value(), ins(",")}))), std::move(number), orderFlag()}));
}

// "john dot doe at example dot com"; "h t t p s colon slash slash example dot com".
Fst electronic() {
    Fst email = seq({copied("username"), ins("at "), copied("domain")});
    Fst web = seq({opt(copied("protocol")), copied("domain")});
    return saidBlock("electronic", seq({alt({std::move(email), std::move(web)}), orderFlag()}));
}

Fst fraction() {
    return saidBlock("fraction",
                     seq({opt(said("integer_part", seq({value(), ins(" and")}))), copied("numerator"), copied("denominator")}));
}

} // namespace

Fst verbalize() {
    Fst name = said("name", plus(noneOf(" ")));
    Fst measure = saidBlock("measure", seq({alt({cardinal(), decimal(), fraction()}), copied("units"), orderFlag()}));
    Fst time = saidBlock(
        "time", seq({opt(copied("hours")), opt(copied("minutes")), opt(copied("seconds")), opt(copied("suffix")), orderFlag()}));
    Fst date = saidBlock("date", alt({seq({copied("month"), opt(copied("day")), opt(copied("year"))}), copied("year")}));
    Fst ordinal = saidBlock("ordinal", copied("integer"));
    Fst inner = alt({std::move(name), cardinal(), ordinal, decimal(), money(), std::move(measure), std::move(time), std::move(date),
                     fraction(), telephone(), electronic()});
    Fst f = seq({blanks(), saidBlock("tokens", std::move(inner))});
    fst::RmEpsilon(&f);
    return f;
}

} // namespace textnorm::tool::en
