// A number followed by a unit: "5kg", "2.5 km", "-3 °C", "50%", "30 s". One unit is singular.
// "s" straight after a number of two digits ending in zero, or of four digits, is not seconds:
// "30s" and "1990s" are decades, and "1995s" is left as written.
#include "tools/textnorm-grammars/en/Rules.h"

namespace textnorm::tool::en {
namespace {

struct Unit {
    const char *written, *one, *many;
    bool spaced; // may stand after a blank (not for units that are also common words)
};

const Unit kUnits[] = {
    {"%", "percent", "percent", true},
    {"kg", "kilogram", "kilograms", true},
    {"g", "gram", "grams", false},
    {"km", "kilometer", "kilometers", true},
    {"m", "meter", "meters", false},
    {"cm", "centimeter", "centimeters", true},
    {"mm", "millimeter", "millimeters", true},
    {"mi", "mile", "miles", true},
    {"ft", "foot", "feet", true},
    {"in", "inch", "inches", false},
    {"lb", "pound", "pounds", true},
    {"oz", "ounce", "ounces", true},
    {"\xC2\xB0"
     "C",
     "degree celsius", "degrees celsius", true},
    {"\xC2\xB0"
     "F",
     "degree fahrenheit", "degrees fahrenheit", true},
    {"h", "hour", "hours", false},
    {"min", "minute", "minutes", false},
    {"s", "second", "seconds", true},
    {"ms", "millisecond", "milliseconds", true},
    {"KB", "kilobyte", "kilobytes", true},
    {"MB", "megabyte", "megabytes", true},
    {"GB", "gigabyte", "gigabytes", true},
};

Fst units(bool singular, bool spaced, bool seconds) {
    Pairs pairs;
    for (const auto& u : kUnits)
        if ((!spaced || u.spaced) && seconds == (std::string(u.written) == "s"))
            pairs.emplace_back(u.written, singular ? u.one : u.many);
    return field("units", rewrites(pairs));
}

// The units after a number; `seconds`: also "s" straight after it.
Fst unitsAfter(bool singular, bool seconds) {
    std::vector<Fst> forms{units(singular, false, false),
                           seq({plus(del(" ")), alt({units(singular, true, false), units(singular, true, true)})})};
    if (seconds) forms.push_back(units(singular, false, true));
    return alt(std::move(forms));
}

} // namespace

Fst measureToken(bool joinable) {
    const Fst sign = joinable ? accept("") : accept("-");
    const Fst digit = anyOf(kDigits);
    Fst oneNumber = block("cardinal", seq({joinable ? accept("") : negativeField(), field("integer", cross("1", "one"))}));
    Fst many = restrictInput(seq({sign, exceptOne()}), cardinalBlock(!joinable));
    Fst notDecadeLike = seq({sign, alt({digit, seq({anyOf("123456789"), anyOf("123456789")}), repeat(digit, 3, 3),
                                        repeat(digit, 5, 18), seq({plus(digit), accept(","), plus(anyOf(kDigits + ","))})})});
    Fst manySeconds = seq({restrictInput(notDecadeLike, many), units(false, false, true)});
    Fst decimal = decimalBlock(!joinable);
    Fst forms = alt({seq({std::move(oneNumber), unitsAfter(true, true)}), seq({std::move(many), unitsAfter(false, false)}),
                     std::move(manySeconds), seq({std::move(decimal), unitsAfter(false, true)})});
    return token(block("measure", seq({std::move(forms), preserveOrder()})));
}

} // namespace textnorm::tool::en
