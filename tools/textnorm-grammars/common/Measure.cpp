// A number and a unit.
#include "tools/textnorm-grammars/common/Common.h"

namespace textnorm::tool::common {
namespace {

Fst units(const std::vector<Unit>& all, bool feminine, bool singular) {
    Pairs attached, spaced;
    for (const auto& u : all) {
        if (u.feminine != feminine) continue;
        attached.emplace_back(u.written, singular ? u.one : u.many);
        if (u.afterBlank) spaced.emplace_back(u.written, singular ? u.one : u.many);
    }
    if (attached.empty()) return Fst();
    std::vector<Fst> forms{en::rewrites(attached)};
    if (!spaced.empty()) forms.push_back(seq({gap(), en::rewrites(spaced)}));
    return field("units", alt(std::move(forms)));
}

Fst cardinal(Fst integer) { return block("cardinal", seq({opt(negativeSign()), field("integer", std::move(integer))})); }

} // namespace

Fst measureBlock(const std::vector<Unit>& all, const Amounts& amounts) {
    std::vector<Fst> forms, plural;
    for (bool feminine : {false, true}) {
        const Fst& words = feminine ? amounts.feminine : amounts.masculine;
        Fst one = units(all, feminine, true);
        if (one.NumStates() == 0) continue;
        Fst many = units(all, feminine, false);
        forms.push_back(seq({block("cardinal", field("integer", restrictInput(accept("1"), words))), std::move(one)}));
        Fst other = restrictInput(alt({notOne(), seq({anyOf("-"), digit(), star(anyOf("0123456789. "))}),
                                       seq({accept("\xE2\x88\x92"), digit(), star(anyOf("0123456789. "))})}),
                                  cardinal(words));
        forms.push_back(seq({compact(std::move(other)), many}));
        plural.push_back(std::move(many));
    }
    // A decimal is said the same before every unit.
    forms.push_back(seq({amounts.decimal, alt(std::move(plural))}));
    return block("measure", seq({alt(std::move(forms)), preserveOrder()}));
}

} // namespace textnorm::tool::common
