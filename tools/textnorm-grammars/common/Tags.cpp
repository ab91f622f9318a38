// Reading the serialised tokens the driver hands the verbalizers: blanks around names and
// braces as the driver writes them, field names dropped, values said.
#include "tools/textnorm-grammars/common/Common.h"

namespace textnorm::tool::common {

Fst tagBlanks() { return star(del(" ")); }

Fst said(const std::string& name, Fst say) {
    return seq({del(name), del(":"), tagBlanks(), del("\""), std::move(say), del("\""), tagBlanks(), ins(" ")});
}

Fst value() { return star(en::noneOf("\"")); }

Fst copied(const std::string& name) { return said(name, value()); }

Fst saidBlock(const std::string& name, Fst inner) {
    return seq({del(name), tagBlanks(), del("{"), tagBlanks(), std::move(inner), del("}"), tagBlanks()});
}

Fst orderFlag() { return seq({del("preserve_order:"), tagBlanks(), del("true"), tagBlanks()}); }

namespace {

Fst plainWordSaid() { return said("name", plus(en::noneOf(" "))); }

Fst wholeToken(Fst inner) {
    Fst f = seq({tagBlanks(), saidBlock("tokens", std::move(inner))});
    fst::RmEpsilon(&f);
    return f;
}

} // namespace

Fst verbalizer(std::vector<Fst> classes) {
    classes.push_back(plainWordSaid());
    return wholeToken(alt(std::move(classes)));
}

Fst verbalizerGluingMarks(std::vector<Fst> classes) {
    classes.push_back(plainWordSaid());
    // Every value is said with a blank after it; the last one's goes, so that marks after the
    // class follow its words straight (the driver puts a blank between tokens).
    Fst lastBlankDropped = alt({seq({star(anyByte()), en::noneOf(" ")}), seq({star(anyByte()), del(" ")}), accept("")});
    fst::RmEpsilon(&lastBlankDropped);
    Fst spoken = then(alt(std::move(classes)), lastBlankDropped);
    Fst marks = seq({del("name"), del(":"), tagBlanks(), del("\""), plus(alt({joiningMark(), otherMark()})), del("\""), tagBlanks()});
    return wholeToken(seq({opt(marks), std::move(spoken), opt(marks)}));
}

} // namespace textnorm::tool::common

namespace textnorm::tool::common {

Fst negativeSaid(const std::string& minus) { return opt(said("negative", cross("-", minus))); }

Fst cardinalSaid(const std::string& minus) { return saidBlock("cardinal", seq({negativeSaid(minus), copied("integer")})); }

Fst ordinalSaid() { return saidBlock("ordinal", copied("integer")); }

Fst decimalSaid(const std::string& minus, const std::string& point) {
    return saidBlock("decimal",
                     seq({negativeSaid(minus), copied("integer_part"), said("fractional_part", seq({ins(point + " "), value()}))}));
}

// "media taza" has no numerator of its own.
Fst fractionSaid(const std::string& minus) {
    return saidBlock("fraction", seq({negativeSaid(minus), opt(copied("numerator")), copied("denominator")}));
}

Fst measureSaid(const std::string& minus, const std::string& point) {
    return saidBlock("measure", seq({alt({cardinalSaid(minus), decimalSaid(minus, point)}), copied("units"), orderFlag()}));
}

Fst dateSaid() { return saidBlock("date", seq({opt(copied("day")), opt(copied("month")), opt(copied("year"))})); }

// A comma after the country code, as between the groups of the number.
Fst telephoneSaid() {
    Fst code = said("country_code", seq({value(), ins(",")}));
    return saidBlock("telephone", seq({opt(std::move(code)), copied("number_part")}));
}

Fst electronicSaid(const std::string& at) {
    return saidBlock("electronic",
                     seq({opt(copied("protocol")), opt(said("username", seq({value(), ins(" " + at)}))), copied("domain")}));
}

} // namespace textnorm::tool::common
