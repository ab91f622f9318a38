// Whole numbers: "21" vingt et un, "80" quatre vingts, "80 000" quatre vingt mille,
// "200" deux cents, "201" deux cent un, "1 000 000" un million, "-5" moins cinq.
#include "tools/textnorm-grammars/fr/French.h"

namespace textnorm::tool::fr {
namespace {

const char* const kUnits[] = {"", "un", "deux", "trois", "quatre", "cinq", "six", "sept", "huit", "neuf"};
const char* const kTeens[] = {"dix", "onze", "douze", "treize", "quatorze", "quinze", "seize", "dix sept", "dix huit", "dix neuf"};
const char* const kTens[] = {"", "", "vingt", "trente", "quarante", "cinquante", "soixante"};

std::string hundreds(int h, bool more) {
    if (h == 1) return "cent ";
    return std::string(kUnits[h]) + (more ? " cent " : " cents ");
}

NumberStyle style() {
    NumberStyle s;
    s.zero = "zéro";
    s.hundreds = [](int position, int h, bool more) { return hundreds(h, more || position > 0); };
    s.rest = [](int position, int r) { return below100(r, "un", position == 0); };
    s.scale = [](int position) -> std::string {
        const char* const scales[] = {"", " mille ", " millions ", " milliards "};
        return scales[position];
    };
    s.one = [](int position, bool) -> std::string {
        const char* const ones[] = {"un", " mille ", " un million ", " un milliard "};
        return ones[position];
    };
    s.none = [](int) { return std::string(); };
    return s;
}

} // namespace

std::string below100(int n, const std::string& one, bool last) {
    if (n == 1) return one;
    if (n < 10) return kUnits[n];
    if (n < 20) return kTeens[n - 10];
    if (n < 70) return std::string(kTens[n / 10]) + (n % 10 == 1 ? " et " + one : n % 10 ? std::string(" ") + kUnits[n % 10] : "");
    if (n < 80) return n == 71 ? "soixante et onze" : std::string("soixante ") + kTeens[n - 70];
    if (n == 80) return last ? "quatre vingts" : "quatre vingt";
    return "quatre vingt " + (n < 90 ? below100(n - 80, one, last) : std::string(kTeens[n - 90]));
}

const std::vector<std::string>& digitNames() {
    static const std::vector<std::string> names = {"zéro", "un", "deux", "trois", "quatre", "cinq", "six", "sept", "huit", "neuf"};
    return names;
}

Fst cardinalWords() {
    static const Fst words = wholeNumber(style());
    return words;
}

Fst yearWords() {
    // 1100 to 1999 by hundreds ("onze cents", "dix neuf cent quatre vingt cinq"); the others as numbers.
    Pairs byHundreds;
    for (int c = 11; c <= 19; ++c) byHundreds.emplace_back(std::to_string(c), below100(c, "un", false));
    Pairs rest{{"00", " cents"}};
    for (int r = 1; r <= 99; ++r) rest.emplace_back(padded(r, 2), " cent " + below100(r, "un", true));
    Fst centuries = seq({table(byHundreds), table(rest)});
    Fst others = restrictInput(alt({seq({accept("10"), digit(), digit()}), seq({accept("20"), digit(), digit()})}), cardinalWords());
    return compact(alt({std::move(centuries), std::move(others)}));
}

Fst cardinalToken() { return token(block("cardinal", seq({opt(negativeSign()), field("integer", cardinalWords())}))); }

} // namespace textnorm::tool::fr
