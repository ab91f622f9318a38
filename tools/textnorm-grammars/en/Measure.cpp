// A number followed by a unit: "5kg", "2.5 km", "-3 °C", "50%", "30 s", "60 mph", "5km/h", "5°",
// "5'11\"". One unit is singular. Units that are also common words ("in", "W", "V") or symbols
// that also stand alone ("°", "×") are read only straight after the number.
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
    {"\u2030", "per mille", "per mille", true},
    {"kg", "kilogram", "kilograms", true},
    {"g", "gram", "grams", true},
    {"mg", "milligram", "milligrams", true},
    {"\u00B5g", "microgram", "micrograms", true},
    {"\u03BCg", "microgram", "micrograms", true},
    {"km", "kilometer", "kilometers", true},
    {"m", "meter", "meters", true},
    {"cm", "centimeter", "centimeters", true},
    {"mm", "millimeter", "millimeters", true},
    {"\u00B5m", "micrometer", "micrometers", true},
    {"\u03BCm", "micrometer", "micrometers", true},
    {"nm", "nanometer", "nanometers", true},
    {"m\u00B2", "square meter", "square meters", true},
    {"km\u00B2", "square kilometer", "square kilometers", true},
    {"cm\u00B2", "square centimeter", "square centimeters", true},
    {"ft\u00B2", "square foot", "square feet", true},
    {"sq ft", "square foot", "square feet", true},
    {"m\u00B3", "cubic meter", "cubic meters", true},
    {"cm\u00B3", "cubic centimeter", "cubic centimeters", true},
    {"mi", "mile", "miles", true},
    {"yd", "yard", "yards", true},
    {"ft", "foot", "feet", true},
    {"in", "inch", "inches", false},
    {"\u2032", "foot", "feet", false},
    {"\u2033", "inch", "inches", false},
    {"lb", "pound", "pounds", true},
    {"lbs", "pound", "pounds", true},
    {"oz", "ounce", "ounces", true},
    {"l", "liter", "liters", true},
    {"L", "liter", "liters", true},
    {"ml", "milliliter", "milliliters", true},
    {"mL", "milliliter", "milliliters", true},
    {"gal", "gallon", "gallons", true},
    {"tsp", "teaspoon", "teaspoons", true},
    {"tbsp", "tablespoon", "tablespoons", true},
    {"mph", "mile per hour", "miles per hour", true},
    {"km/h", "kilometer per hour", "kilometers per hour", true},
    {"kph", "kilometer per hour", "kilometers per hour", true},
    {"m/s", "meter per second", "meters per second", true},
    {"\u00B0", "degree", "degrees", false},
    {"\u00B0"
     "C",
     "degree celsius", "degrees celsius", true},
    {"\u00B0"
     "F",
     "degree fahrenheit", "degrees fahrenheit", true},
    {"\u00B2", "squared", "squared", false},
    {"\u00B3", "cubed", "cubed", false},
    {"\u00D7", "times", "times", false},
    {"\u00A2", "cent", "cents", false},
    {"h", "hour", "hours", true},
    {"hr", "hour", "hours", true},
    {"hrs", "hour", "hours", true},
    {"min", "minute", "minutes", true},
    {"mins", "minute", "minutes", true},
    {"s", "second", "seconds", true},
    {"sec", "second", "seconds", true},
    {"secs", "second", "seconds", true},
    {"ms", "millisecond", "milliseconds", true},
    {"\u00B5s", "microsecond", "microseconds", true},
    {"\u03BCs", "microsecond", "microseconds", true},
    {"Hz", "hertz", "hertz", true},
    {"kHz", "kilohertz", "kilohertz", true},
    {"MHz", "megahertz", "megahertz", true},
    {"GHz", "gigahertz", "gigahertz", true},
    {"W", "watt", "watts", false},
    {"kW", "kilowatt", "kilowatts", true},
    {"kWh", "kilowatt hour", "kilowatt hours", true},
    {"V", "volt", "volts", false},
    {"mAh", "milliamp hour", "milliamp hours", true},
    {"KB", "kilobyte", "kilobytes", true},
    {"kB", "kilobyte", "kilobytes", true},
    {"MB", "megabyte", "megabytes", true},
    {"GB", "gigabyte", "gigabytes", true},
    {"TB", "terabyte", "terabytes", true},
    {"Mbps", "megabit per second", "megabits per second", true},
    {"Gbps", "gigabit per second", "gigabits per second", true},
    {"px", "pixel", "pixels", true},
    {"fps", "frame per second", "frames per second", true},
};

// How a unit is said after its number: one, many, or a part of one ("of a kilogram", "of an
// hour").
enum class Count { one, many, part };

std::string saidUnit(const Unit& u, Count count) {
    if (count == Count::one) return u.one;
    if (count == Count::many) return u.many;
    const std::string one = u.one;
    const bool vowel = std::string("aeiou").find(one[0]) != std::string::npos || one.rfind("hour", 0) == 0;
    return std::string("of ") + (vowel ? "an " : "a ") + one;
}

Fst units(Count count, bool spaced, bool seconds) {
    Pairs pairs;
    for (const auto& u : kUnits)
        if ((!spaced || u.spaced) && seconds == (std::string(u.written) == "s")) pairs.emplace_back(u.written, saidUnit(u, count));
    return field("units", seq({rewrites(pairs), opt(seq({ins(" "), perUnit()}))}));
}

// The units that may stand after a blank ("s" among them).
Fst spacedUnits(Count count) { return alt({units(count, true, false), units(count, true, true)}); }

// The units after a number; `seconds`: also "s" straight after it.
Fst unitsAfter(Count count, bool seconds) {
    std::vector<Fst> forms{units(count, false, false), seq({spaceBetween(), spacedUnits(count)})};
    if (seconds) forms.push_back(units(count, false, true));
    return alt(std::move(forms));
}

// The units after a fraction: only those that are no common word or lone symbol, glued or after
// a blank ("1/2 kg", "¾h", "1½ km").
Fst unitsAfterFraction(Count count) { return seq({opt(spaceBetween()), spacedUnits(count)}); }

// "5'11\"", "5′ 11″", "6'0\"": feet, then inches below twelve; the units field says both.
Fst feetAndInches(const Fst& feet, bool singular) {
    Pairs inches;
    for (int n = 0; n <= 11; ++n)
        for (const char* mark : {"\"", "\u2033"})
            inches.emplace_back(std::to_string(n) + mark, n == 0 ? "" : " " + spell(n) + (n == 1 ? " inch" : " inches"));
    Fst mark = alt({del("'"), del("\u2032")});
    return seq({feet, field("units", seq({std::move(mark), ins(singular ? "foot" : "feet"), opt(del(" ")), rewrites(inches)}))});
}

} // namespace

Fst measureToken(bool joinable) {
    const Fst sign = joinable ? accept("") : alt({accept("-"), accept("\u2212")});
    const Fst digit = anyOf(kDigits);
    Fst oneNumber = block("cardinal", seq({joinable ? accept("") : negativeField(), field("integer", cross("1", "one"))}));
    Fst many = restrictInput(seq({sign, exceptOne()}), cardinalBlock(!joinable));
    Fst notDecadeLike = seq({sign, alt({digit, seq({anyOf("123456789"), anyOf("123456789")}), repeat(digit, 3, 3),
                                        repeat(digit, 5, 18), seq({plus(digit), accept(","), plus(anyOf(kDigits + ","))})})});
    Fst manySeconds = seq({restrictInput(notDecadeLike, many), units(Count::many, false, true)});
    Fst decimal = decimalBlock(!joinable);
    Fst height = alt({feetAndInches(oneNumber, true), feetAndInches(many, false)});
    std::vector<Fst> all{seq({std::move(oneNumber), unitsAfter(Count::one, true)}),
                         seq({std::move(many), unitsAfter(Count::many, false)}), std::move(manySeconds),
                         seq({std::move(decimal), unitsAfter(Count::many, true)}), std::move(height)};
    // "1/2 kg" is a part of one kilogram, "1½ kg" one and a half kilograms. A fraction is never
    // joined to a further reading, so it stands with the forms that are not joinable.
    if (!joinable) {
        all.push_back(seq({block("fraction", fractionOfNumbers()), unitsAfterFraction(Count::part)}));
        all.push_back(seq({block("fraction", mixedNumber()), unitsAfterFraction(Count::many)}));
    }
    Fst forms = alt(std::move(all));
    return token(block("measure", seq({std::move(forms), preserveOrder()})));
}

} // namespace textnorm::tool::en
