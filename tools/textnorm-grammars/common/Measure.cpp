// A number and a unit.
#include "tools/textnorm-grammars/common/Common.h"

namespace textnorm::tool::common {
namespace {

// Returns an empty Fst when no unit has this gender; measureBlock tests for that with NumStates()
// and skips the gender.
Fst units(const std::vector<Unit>& all, const Amounts& amounts, Gender gender, bool singular) {
    Pairs attached, spaced;
    for (const auto& u : all) {
        // formOf turns neuter into masculine when the amounts have no neuter form, so neuter units
        // then join the masculine pass and the neuter pass finds none.
        if (amounts.formOf(u.gender) != gender) continue;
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
    for (Gender gender : {Gender::masculine, Gender::feminine, Gender::neuter}) {
        const Fst& words = amounts.before(gender);
        Fst one = units(all, amounts, gender, true);
        if (one.NumStates() == 0) continue;
        Fst many = units(all, amounts, gender, false);
        // Exactly "1" goes with the singular words, and every other whole amount is built apart
        // below with the plural.
        forms.push_back(seq({block("cardinal", field("integer", restrictInput(accept("1"), words))), std::move(one)}));
        // A signed amount belongs here whatever its digits, since notOne() covers only unsigned
        // ones: "-1" takes the plural.
        Fst other = compact(restrictInput(alt({notOne(), seq({anyOf("-"), digit(), star(anyOf("0123456789. "))}),
                                               seq({accept("\xE2\x88\x92"), digit(), star(anyOf("0123456789. "))})}),
                                          cardinal(words)));
        // Amounts that read only "1" have no other.
        if (other.NumStates() > 0) forms.push_back(seq({std::move(other), many}));
        // Moved only after the copy into `forms` above; gathered over the genders so that one
        // decimal branch serves all units.
        plural.push_back(std::move(many));
    }
    // A decimal is said the same before every unit.
    if (amounts.decimal.NumStates() > 0) forms.push_back(seq({amounts.decimal, alt(std::move(plural))}));
    return block("measure", seq({alt(std::move(forms)), preserveOrder()}));
}

} // namespace textnorm::tool::common
