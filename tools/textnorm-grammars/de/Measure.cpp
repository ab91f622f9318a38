// "5 kg" fünf Kilogramm, "1 h" eine Stunde, "50 %" fünfzig Prozent, "-3 °C" minus drei Grad Celsius.
#include "tools/textnorm-grammars/de/German.h"

namespace textnorm::tool::de {

Fst measureToken() { return measureToken(amounts()); }

Fst measureToken(const Amounts& amounts) {
    const std::vector<Unit> units = {
        {"%", "Prozent", "Prozent", Gender::neuter},
        {"\xE2\x80\xB0", "Promille", "Promille", Gender::neuter},
        {"kg", "Kilogramm", "Kilogramm", Gender::neuter},
        {"g", "Gramm", "Gramm", Gender::neuter},
        {"mg", "Milligramm", "Milligramm", Gender::neuter},
        {"t", "Tonne", "Tonnen", Gender::feminine},
        {"km", "Kilometer", "Kilometer"},
        {"m", "Meter", "Meter"},
        {"cm", "Zentimeter", "Zentimeter"},
        {"mm", "Millimeter", "Millimeter"},
        {"m\xC2\xB2", "Quadratmeter", "Quadratmeter"},
        {"km\xC2\xB2", "Quadratkilometer", "Quadratkilometer"},
        {"m\xC2\xB3", "Kubikmeter", "Kubikmeter"},
        {"l", "Liter", "Liter"},
        {"ml", "Milliliter", "Milliliter"},
        {"km/h", "Kilometer pro Stunde", "Kilometer pro Stunde"},
        {"\xC2\xB0"
         "C",
         "Grad Celsius", "Grad Celsius", Gender::neuter},
        {"\xC2\xB0"
         "F",
         "Grad Fahrenheit", "Grad Fahrenheit", Gender::neuter},
        {"h", "Stunde", "Stunden", Gender::feminine},
        {"min", "Minute", "Minuten", Gender::feminine},
        {"s", "Sekunde", "Sekunden", Gender::feminine},
        {"ms", "Millisekunde", "Millisekunden", Gender::feminine},
        {"mi", "Meile", "Meilen", Gender::feminine},
        {"ft", "Fuß", "Fuß"},
        {"in", "Zoll", "Zoll", Gender::masculine, false},
        {"lb", "Pfund", "Pfund", Gender::neuter},
        {"oz", "Unze", "Unzen", Gender::feminine},
        {"kWh", "Kilowattstunde", "Kilowattstunden", Gender::feminine},
        {"W", "Watt", "Watt", Gender::neuter},
        {"kW", "Kilowatt", "Kilowatt", Gender::neuter},
        {"V", "Volt", "Volt", Gender::neuter},
        {"Hz", "Hertz", "Hertz", Gender::neuter},
        {"kB", "Kilobyte", "Kilobyte", Gender::neuter},
        {"MB", "Megabyte", "Megabyte", Gender::neuter},
        {"GB", "Gigabyte", "Gigabyte", Gender::neuter},
    };
    return token(measureBlock(units, amounts));
}

} // namespace textnorm::tool::de
