// Whole numbers below 10^13 in the Indian system: the last two digits, the hundreds, then pairs
// of digits for हज़ार, लाख, करोड़, अरब and खरब; a zero part says nothing. Classify writes the digits
// ("1,23,45,678" and "12,345,678" as 12345678) and the verbalizer spells them, so the long words
// stand once in the verbalizer instead of in every class that reads a number; a leading "-" is ऋण.
#include "tools/textnorm-grammars/hi/Rules.h"

namespace textnorm::tool::hi {
namespace {

const char* const kScales[] = {"हज़ार", "लाख", "करोड़", "अरब", "खरब"};

Fst words(int from, int to, bool padded) {
    Pairs pairs;
    for (int n = from; n <= to; ++n) pairs.emplace_back((padded && n < 10 ? "0" : "") + std::to_string(n), kNumbers[n]);
    return rewrites(pairs);
}

// A part of exactly `digits` digits said with its scale after a blank; zeros say nothing.
Fst part(int digits, const std::string& scale) {
    Fst said = digits == 1 ? words(1, 9, false) : words(1, 99, true);
    return alt({del(std::string(std::size_t(digits), '0')), seq({ins(" "), std::move(said), ins(scale.empty() ? "" : " " + scale)})});
}

// The leading part: one or two digits without a leading zero.
Fst lead(int digits, const std::string& scale) {
    return seq({ins(" "), digits == 1 ? words(1, 9, false) : words(10, 99, false), ins(scale.empty() ? "" : " " + scale)});
}

} // namespace

const std::vector<std::string>& devanagariDigits() {
    static const std::vector<std::string> digits = {"०", "१", "२", "३", "४", "५", "६", "७", "८", "९"};
    return digits;
}

Fst digitWord() { return words(0, 9, false); }

Fst digitsSpaced() { return seq({digitWord(), star(seq({ins(" "), digitWord()}))}); }

Fst number(int from, int to, bool padded) {
    Pairs pairs;
    for (int n = from; n <= to; ++n) {
        pairs.emplace_back(std::to_string(n), kNumbers[n]);
        if (padded && n < 10) pairs.emplace_back("0" + std::to_string(n), kNumbers[n]);
    }
    return rewrites(pairs);
}

Fst spellNumber() {
    // Parts after the leading one, lowest last: hundreds and the last two digits always, then one
    // pair per scale below the leading one.
    std::vector<Fst> forms{cross("0", std::string(" ") + kNumbers[0]), lead(1, ""), lead(2, ""), seq({lead(1, "सौ"), part(2, "")})};
    for (int scale = 0; scale < 5; ++scale)
        for (int digits = 1; digits <= 2; ++digits) {
            std::vector<Fst> parts{lead(digits, kScales[scale])};
            for (int lower = scale - 1; lower >= 0; --lower) parts.push_back(part(2, kScales[lower]));
            parts.push_back(part(1, "सौ"));
            parts.push_back(part(2, ""));
            forms.push_back(seq(std::move(parts)));
        }
    // Every part starts with a blank; the first is dropped.
    return compact(then(alt(std::move(forms)), seq({del(" "), star(noneOf(""))})));
}

Fst numberDigits(int most) {
    const Fst d = anyOf("0123456789");
    Fst plain = alt({accept("0"), seq({anyOf("123456789"), star(d)})});
    Fst western = seq({anyOf("123456789"), opt(d), opt(d), plus(seq({del(","), d, d, d}))});
    Fst indian = seq({anyOf("123456789"), opt(d), plus(seq({del(","), d, d})), del(","), d, d, d});
    Fst upTo = star(d);
    std::vector<Fst> bound;
    for (int n = 1; n <= most; ++n) bound.push_back(seq(std::vector<Fst>(std::size_t(n), d)));
    // Commas are checked on the written side; the length on the digits that remain.
    return compact(then(alt({std::move(plain), std::move(western), std::move(indian)}), alt(std::move(bound))));
}

Fst negativeField(const std::string& minus) { return field("negative", cross("-", minus)); }

Fst cardinalBlock(const std::string& minus) {
    return block("cardinal", seq({opt(negativeField(minus)), field("integer", numberDigits(13))}));
}

Fst spellOrdinal(OrdinalForm form) {
    static const char* const irregular[3][5] = {
        {"पहला", "दूसरा", "तीसरा", "चौथा", "छठा"}, {"पहली", "दूसरी", "तीसरी", "चौथी", "छठी"}, {"पहले", "दूसरे", "तीसरे", "चौथे", "छठे"}};
    Pairs words;
    for (int i = 0; i < 5; ++i) words.emplace_back(std::string(1, "12346"[i]), irregular[int(form)][i]);
    return rewrites(words);
}

const char* ordinalEnding(OrdinalForm form) {
    static const char* const endings[3] = {"वाँ", "वीं", "वें"};
    return endings[int(form)];
}

Fst yearWords() {
    Pairs centuries;
    for (int n = 11; n <= 19; ++n) centuries.emplace_back(std::to_string(n), std::string(kNumbers[n]) + " सौ");
    // The cardinal reads these too; the hundreds are preferred.
    return alt({weighted(seq({rewrites(centuries), part(2, "")}), -1.0f), spellNumber()});
}

Fst cardinalToken() { return token(cardinalBlock()); }

} // namespace textnorm::tool::hi
