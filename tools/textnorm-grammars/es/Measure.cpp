// "5 kg" cinco kilogramos, "1 km" un kilómetro, "21 h" veintiuna horas, "50 %" cincuenta por
// ciento, "-3 °C" menos tres grados Celsius.
#include "tools/textnorm-grammars/es/Spanish.h"

namespace textnorm::tool::es {

// Joins a table of written units and their spoken forms to the same amounts() that moneyToken
// uses, so a change to amounts() reaches prices too. classify() takes the result as one of its
// unweighted readings.
Fst measureToken() {
    // A row gives the written symbol, the singular, the plural and, for feminine nouns, the gender
    // that makes "21 h" veintiuna horas. "%" repeats one wording because it is the same after 1
    // and after 50. The degree sign stands in a literal apart from its "C" or "F" because a hex
    // escape takes in every hex digit that follows: "\xB0C" would be the single escape B0C, too
    // large for a char.
    const std::vector<Unit> units = {
        {"%", "por ciento", "por ciento"},
        {"kg", "kilogramo", "kilogramos"},
        {"g", "gramo", "gramos"},
        {"mg", "miligramo", "miligramos"},
        {"t", "tonelada", "toneladas", Gender::feminine},
        {"km", "kilómetro", "kilómetros"},
        {"m", "metro", "metros"},
        {"cm", "centímetro", "centímetros"},
        {"mm", "milímetro", "milímetros"},
        {"m\xC2\xB2", "metro cuadrado", "metros cuadrados"},
        {"km\xC2\xB2", "kilómetro cuadrado", "kilómetros cuadrados"},
        {"m\xC2\xB3", "metro cúbico", "metros cúbicos"},
        {"l", "litro", "litros"},
        {"ml", "mililitro", "mililitros"},
        {"km/h", "kilómetro por hora", "kilómetros por hora"},
        {"\xC2\xB0"
         "C",
         "grado Celsius", "grados Celsius"},
        {"\xC2\xB0"
         "F",
         "grado Fahrenheit", "grados Fahrenheit"},
        {"h", "hora", "horas", Gender::feminine},
        {"min", "minuto", "minutos"},
        {"s", "segundo", "segundos"},
        {"ms", "milisegundo", "milisegundos"},
        {"mi", "milla", "millas", Gender::feminine},
        {"ft", "pie", "pies"},
        {"in", "pulgada", "pulgadas", Gender::feminine, false},
        {"lb", "libra", "libras", Gender::feminine},
        {"oz", "onza", "onzas", Gender::feminine},
        {"kWh", "kilovatio hora", "kilovatios hora"},
        {"W", "vatio", "vatios"},
        {"kW", "kilovatio", "kilovatios"},
        {"V", "voltio", "voltios"},
        {"Hz", "hercio", "hercios"},
        {"kB", "kilobyte", "kilobytes"},
        {"MB", "megabyte", "megabytes"},
        {"GB", "gigabyte", "gigabytes"},
    };
    return token(measureBlock(units, amounts()));
}

} // namespace textnorm::tool::es
