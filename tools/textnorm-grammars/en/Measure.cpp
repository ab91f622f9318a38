// A number followed by a unit: "5kg", "2.5 km", "-3 °C", "50%". One unit is singular.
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
    {"s", "second", "seconds", false},
    {"ms", "millisecond", "milliseconds", true},
    {"KB", "kilobyte", "kilobytes", true},
    {"MB", "megabyte", "megabytes", true},
    {"GB", "gigabyte", "gigabytes", true},
};

Fst units(bool singular, bool spacedOnly) {
    Pairs pairs;
    for (const auto& u : kUnits)
        if (!spacedOnly || u.spaced) pairs.emplace_back(u.written, singular ? u.one : u.many);
    return field("units", rewrites(pairs));
}

Fst unitsAfter(bool singular) { return alt({units(singular, false), seq({plus(del(" ")), units(singular, true)})}); }

} // namespace

Fst measureToken() {
    Fst one = seq({block("cardinal", field("integer", cross("1", "one"))), unitsAfter(true)});
    Fst manyCardinal =
        seq({restrictInput(alt({exceptOne(), seq({accept("-"), plus(anyOf("0123456789,"))})}), cardinalBlock()), unitsAfter(false)});
    Fst decimal = seq({decimalBlock(), unitsAfter(false)});
    return token(block("measure", seq({alt({std::move(one), std::move(manyCardinal), std::move(decimal)}), preserveOrder()})));
}

} // namespace textnorm::tool::en
