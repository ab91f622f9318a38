// "5 kg" fünf Kilogramm, "1 h" eine Stunde, "50 %" fünfzig Prozent, "-3 °C" minus drei Grad Celsius.
#include "tools/textnorm-grammars/de/German.h"

namespace textnorm::tool::de {

Fst measureToken() {
    const std::vector<Unit> units = {
        {"%", "Prozent", "Prozent"},
        {"\xE2\x80\xB0", "Promille", "Promille"},
        {"kg", "Kilogramm", "Kilogramm"},
        {"g", "Gramm", "Gramm"},
        {"mg", "Milligramm", "Milligramm"},
        {"t", "Tonne", "Tonnen", true},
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
         "Grad Celsius", "Grad Celsius"},
        {"\xC2\xB0"
         "F",
         "Grad Fahrenheit", "Grad Fahrenheit"},
        {"h", "Stunde", "Stunden", true},
        {"min", "Minute", "Minuten", true},
        {"s", "Sekunde", "Sekunden", true},
        {"ms", "Millisekunde", "Millisekunden", true},
        {"mi", "Meile", "Meilen", true},
        {"ft", "Fuß", "Fuß"},
        {"in", "Zoll", "Zoll", false, false},
        {"lb", "Pfund", "Pfund"},
        {"oz", "Unze", "Unzen", true},
        {"kWh", "Kilowattstunde", "Kilowattstunden", true},
        {"W", "Watt", "Watt"},
        {"kW", "Kilowatt", "Kilowatt"},
        {"V", "Volt", "Volt"},
        {"Hz", "Hertz", "Hertz"},
        {"kB", "Kilobyte", "Kilobyte"},
        {"MB", "Megabyte", "Megabyte"},
        {"GB", "Gigabyte", "Gigabyte"},
    };
    return token(measureBlock(units, amounts()));
}

} // namespace textnorm::tool::de
