// Whole numbers: "21" einundzwanzig, "1.000" eintausend, "2 000 000" zwei Millionen, "-5".
#include "tools/textnorm-grammars/de/German.h"

namespace textnorm::tool::de {
namespace {

const char* const kUnits[] = {"", "ein", "zwei", "drei", "vier", "fünf", "sechs", "sieben", "acht", "neun"};
const char* const kTeens[] = {"zehn",     "elf",      "zwölf",    "dreizehn", "vierzehn",
                              "fünfzehn", "sechzehn", "siebzehn", "achtzehn", "neunzehn"};
const char* const kTens[] = {"", "", "zwanzig", "dreißig", "vierzig", "fünfzig", "sechzig", "siebzig", "achtzig", "neunzig"};

std::string below100(int n, const std::string& one) {
    if (n == 1) return one;
    if (n < 10) return kUnits[n];
    if (n < 20) return kTeens[n - 10];
    if (n % 10 == 0) return kTens[n / 10];
    return std::string(kUnits[n % 10]) + "und" + kTens[n / 10];
}

// The groups of a number: below a million one word, then "Million(en)" and "Milliarde(n)" as
// nouns with "eine" before them.
NumberStyle style(const std::string& one) {
    NumberStyle s;
    s.zero = "null";
    s.hundreds = [](int, int h, bool) { return std::string(kUnits[h]) + "hundert"; };
    s.rest = [one](int position, int r) { return below100(r, position == 0 ? one : position == 1 ? "ein" : "eine"); };
    s.scale = [](int position) -> std::string {
        const char* const scales[] = {"", "tausend", " Millionen ", " Milliarden "};
        return scales[position];
    };
    s.one = [one](int position, bool) -> std::string {
        const char* const ones[] = {"", "eintausend", " eine Million ", " eine Milliarde "};
        return position == 0 ? one : ones[position];
    };
    s.none = [](int) { return std::string(); };
    return s;
}

} // namespace

std::string spell(int n, const std::string& one) {
    const int h = n / 100, r = n % 100;
    return (h ? std::string(kUnits[h]) + "hundert" : "") + (r ? below100(r, one) : "");
}

const std::vector<std::string>& digitNames() {
    static const std::vector<std::string> names = {"null", "eins", "zwei", "drei", "vier", "fünf", "sechs", "sieben", "acht", "neun"};
    return names;
}

Fst digitWords() { return digitsOneByOne(digitNames()); }

// Built once: every class reads numbers.
Fst cardinalWords() {
    static const Fst words = wholeNumber(style("eins"));
    return words;
}

Fst cardinalBefore(bool feminine) {
    static const Fst masculine = wholeNumber(style("ein")), femForm = wholeNumber(style("eine"));
    return feminine ? femForm : masculine;
}

Fst yearWords() {
    // 1100 to 1999 by hundreds ("elfhundert", "neunzehnhundertfünf"); the others as numbers.
    Pairs centuries{{"10", "eintausend"}, {"20", "zweitausend"}}, rest{{"00", ""}};
    for (int c = 11; c <= 19; ++c) centuries.emplace_back(std::to_string(c), below100(c, "eins") + "hundert");
    for (int r = 1; r <= 99; ++r) rest.emplace_back(padded(r, 2), below100(r, "eins"));
    return compact(seq({table(centuries), table(rest)}));
}

Amounts amounts() { return {cardinalBefore(false), cardinalBefore(true), decimalBlock()}; }

Fst cardinalToken() { return token(block("cardinal", seq({opt(negativeSign()), field("integer", cardinalWords())}))); }

} // namespace textnorm::tool::de
