// Whole numbers: "21" veintiuno, "1.000" mil, "21.000" veintiún mil, "1 000 000" un millón,
// "1.000.000.000" mil millones, "-5" menos cinco.
#include "tools/textnorm-grammars/es/Spanish.h"

namespace textnorm::tool::es {
namespace {

const char* const kUnits[] = {"", "", "dos", "tres", "cuatro", "cinco", "seis", "siete", "ocho", "nueve"};
const char* const kTeens[] = {"diez",   "once",      "doce",       "trece",     "catorce",
                              "quince", "dieciséis", "diecisiete", "dieciocho", "diecinueve"};
const char* const kTwenties[] = {"veinte",      "",           "veintidós",   "veintitrés", "veinticuatro",
                                 "veinticinco", "veintiséis", "veintisiete", "veintiocho", "veintinueve"};
const char* const kTens[] = {"", "", "", "treinta", "cuarenta", "cincuenta", "sesenta", "setenta", "ochenta", "noventa"};
const char* const kHundreds[] = {"",         "ciento",    "doscient",  "trescient", "cuatrocient",
                                 "quinient", "seiscient", "setecient", "ochocient", "novecient"};

// The groups of a number: "mil" after thousands, "millón"/"millones" after the millions, which
// count up to a thousand thousand ("mil millones"). "un" before "mil" and "millones".
NumberStyle style(const std::string& one, bool feminine) {
    NumberStyle s;
    s.zero = "cero";
    s.hundreds = [feminine](int position, int h, bool more) -> std::string {
        if (h == 1) return more ? "ciento " : "cien ";
        return std::string(kHundreds[h]) + (feminine && position == 0 ? "as " : "os ");
    };
    s.rest = [one](int position, int r) { return below100(r, position == 0 ? one : "un"); };
    s.scale = [](int position) -> std::string {
        const char* const scales[] = {"", " mil ", " millones ", " mil "};
        return scales[position];
    };
    s.one = [one](int position, bool leading) -> std::string {
        if (position == 0) return one;
        if (position == 2) return leading ? " un millón " : " un millones ";
        return " mil ";
    };
    // Below a thousand millions written, "millones" is said even when its own group is zero.
    s.none = [](int position) { return std::string(position == 2 ? " millones " : ""); };
    return s;
}

} // namespace

std::string below100(int n, const std::string& one) {
    if (n == 1) return one;
    if (n < 10) return kUnits[n];
    if (n < 20) return kTeens[n - 10];
    if (n == 21) return one == "uno" ? "veintiuno" : one == "un" ? "veintiún" : "veintiuna";
    if (n < 30) return kTwenties[n - 20];
    return std::string(kTens[n / 10]) + (n % 10 ? " y " + below100(n % 10, one) : "");
}

const std::vector<std::string>& digitNames() {
    static const std::vector<std::string> names = {"cero", "uno", "dos", "tres", "cuatro", "cinco", "seis", "siete", "ocho", "nueve"};
    return names;
}

// Built once: every class reads numbers.
Fst cardinalWords() {
    static const Fst words = wholeNumber(style("uno", false));
    return words;
}

Fst cardinalBefore(bool feminine) {
    static const Fst masculine = wholeNumber(style("un", false)), femForm = wholeNumber(style("una", true));
    return feminine ? femForm : masculine;
}

Amounts amounts() { return {cardinalBefore(false), cardinalBefore(true), decimalBlock()}; }

Fst cardinalToken() { return token(block("cardinal", seq({opt(negativeSign()), field("integer", cardinalWords())}))); }

} // namespace textnorm::tool::es
