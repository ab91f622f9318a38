// "1.º" primero, "1.ª" primera, "21º" vigésimo primero, "2000.º" dos milésimo: each digit's
// ordinal word, to 99.999. "1.er" primer, and "el 3.º piso" el tercer piso.
#include "tools/textnorm-grammars/es/Spanish.h"

namespace textnorm::tool::es {
namespace {

const char* const kOrdinalUnits[] = {"", "primero", "segundo", "tercero", "cuarto", "quinto", "sexto", "séptimo", "octavo", "noveno"};
const char* const kOrdinalTeens[] = {"décimo",       "decimoprimero", "decimosegundo", "decimotercero", "decimocuarto",
                                     "decimoquinto", "decimosexto",   "decimoséptimo", "decimoctavo",   "decimonoveno"};
const char* const kOrdinalTens[] = {
    "", "", "vigésimo", "trigésimo", "cuadragésimo", "quincuagésimo", "sexagésimo", "septuagésimo", "octogésimo", "nonagésimo"};
const char* const kOrdinalHundreds[] = {"",
                                        "centésimo",
                                        "ducentésimo",
                                        "tricentésimo",
                                        "cuadringentésimo",
                                        "quingentésimo",
                                        "sexcentésimo",
                                        "septingentésimo",
                                        "octingésimo",
                                        "noningentésimo"};

// Every ordinal word of the masculine with its final "o" made "a".
std::string gendered(std::string word, bool feminine) {
    if (feminine) word.back() = 'a';
    return word;
}

std::string belowHundred(int r, bool feminine) {
    if (r < 10) return gendered(kOrdinalUnits[r], feminine);
    if (r < 20) return gendered(kOrdinalTeens[r - 10], feminine);
    return gendered(kOrdinalTens[r / 10], feminine) + (r % 10 ? " " + gendered(kOrdinalUnits[r % 10], feminine) : "");
}

Fst ordinalWords(bool feminine) {
    Pairs thousands, hundreds{{"0", ""}}, rest{{"00", ""}};
    for (int t = 1; t <= 99; ++t)
        thousands.emplace_back(std::to_string(t), (t == 1 ? "" : below100(t, "un") + " ") + gendered("milésimo", feminine) + " ");
    for (int h = 1; h <= 9; ++h) hundreds.emplace_back(std::to_string(h), gendered(kOrdinalHundreds[h], feminine) + " ");
    for (int r = 1; r <= 99; ++r) rest.emplace_back(padded(r, 2), belowHundred(r, feminine));
    Pairs shortRest;
    for (int r = 1; r <= 99; ++r) shortRest.emplace_back(std::to_string(r), belowHundred(r, feminine));
    Fst belowThousand = alt({seq({restrictInput(anyOf("123456789"), table(hundreds)), table(rest)}), table(shortRest)});
    // "1.000.º", "1.234.ª": the thousands may be set off by a point, as ICU writes them.
    Fst withThousands = seq({table(thousands), opt(del(".")), table(hundreds), table(rest)});
    return compact(tidy(alt({std::move(belowThousand), std::move(withThousands)})));
}

// The masculine ordinals that are shortened before a noun ("primer", "tercer", "vigésimo
// primer"); only those.
Fst shortened() {
    return compact(then(ordinalWords(false), seq({star(anyByte()), alt({cross("primero", "primer"), cross("tercero", "tercer")})})));
}

Fst masculineMark() { return alt({del("\xC2\xBA"), del(".\xC2\xBA")}); }

} // namespace

Fst ordinalToken() {
    Fst masculine = seq({ordinalWords(false), masculineMark()});
    Fst feminine = seq({ordinalWords(true), alt({del("\xC2\xAA"), del(".\xC2\xAA")})});
    // "1.er", "3.er": the shortened form is written.
    Fst written = seq({shortened(), alt({del("er"), del(".er")})});
    return token(block("ordinal", field("integer", alt({std::move(masculine), std::move(feminine), std::move(written)}))));
}

// "el 3.º piso" el tercer piso: a masculine ordinal before a masculine noun is shortened.
Fst ordinalBeforeNounToken() {
    Fst said = alt({shortened(), weighted(ordinalWords(false), 0.1f)});
    return beforeWord(token(block("ordinal", field("integer", seq({std::move(said), masculineMark()})))), wordOf(nouns().masculine));
}

} // namespace textnorm::tool::es
