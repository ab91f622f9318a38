// "1/2", "3/4", "5/16", "5/1", "½": the numerator as a cardinal, the denominator as "half",
// "quarter" or an ordinal, plural unless the numerator is one (as the say-as fraction reading
// says them: "5/1" is "five firsts"). A whole number of up to four digits before a proper
// fraction (halves to twelfths, sixteenths) makes a mixed number: "3 1/2" and "1½" read "three
// and a half", "one and a half", "2 3/4" "two and three quarters". A few pairs are said as two
// numbers, not as a fraction: "24/7" "twenty four seven", "9/11", "50/50", "20/20".
#include "platform/text/Utf8.h"
#include "speech/textnorm/FractionCharacters.h"
#include "tools/textnorm-grammars/en/Rules.h"

namespace textnorm::tool::en {
namespace {

// The denominator's word: "half", "quarter", "third", ...; plural with an "s" ("halves").
std::string denominatorWord(int d, bool plural) {
    if (d == 2) return plural ? "halves" : "half";
    if (d == 4) return plural ? "quarters" : "quarter";
    return ordinalOf(spell(d)) + (plural ? "s" : "");
}

// After "and" one part is "a half", "an eighth".
std::string article(int d) {
    const std::string word = denominatorWord(d, false);
    return std::string("aeiou").find(word[0]) != std::string::npos ? "an" : "a";
}

Fst denominator(bool plural) {
    Fst other = restrictInput(alt({anyOf("1356789"), seq({anyOf("123456789"), plus(anyOf(kDigits))})}), ordinalWords(cardinalPlain()));
    return field("denominator", alt({cross("2", plural ? "halves" : "half"), cross("4", plural ? "quarters" : "quarter"),
                                     plural ? seq({std::move(other), ins("s")}) : std::move(other)}));
}

// A fraction character as UTF-8.
std::string written(const FractionCharacter& f) {
    std::string out;
    tolvek::text::appendUtf8(out, f.character);
    return out;
}

// The proper fractions a mixed number may end in, written `n/d` or as one character, said after
// "and": "a half", "three quarters".
Fst properPart() {
    std::vector<Fst> forms;
    auto add = [&](const std::string& written, int n, int d) {
        forms.push_back(seq({del(written), field("numerator", ins(n == 1 ? article(d) : spell(n))),
                             field("denominator", ins(denominatorWord(d, n != 1)))}));
    };
    for (int d : {2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 16})
        for (int n = 1; n < d; ++n) add(std::to_string(n) + "/" + std::to_string(d), n, d);
    for (const auto& f : kFractionCharacters) add(written(f), f.numerator, f.denominator);
    return compact(alt(std::move(forms)));
}

Fst vulgarAlone() {
    std::vector<Fst> forms;
    for (const auto& f : kFractionCharacters)
        forms.push_back(seq({del(written(f)), field("numerator", ins(spell(f.numerator))),
                             field("denominator", ins(denominatorWord(f.denominator, f.numerator != 1)))}));
    return alt(std::move(forms));
}

} // namespace

Fst fractionOfNumbers() {
    Fst one = seq({field("numerator", cross("1", "one")), del("/"), denominator(false)});
    Fst many = seq({field("numerator", restrictInput(seq({anyOf("023456789"), star(anyOf("0123456789"))}), cardinalPlain())), del("/"),
                    denominator(true)});
    Fst manyLong = seq({field("numerator", restrictInput(seq({accept("1"), plus(anyOf("0123456789"))}), cardinalPlain())), del("/"),
                        denominator(true)});
    return alt({std::move(one), std::move(many), std::move(manyLong), vulgarAlone()});
}

Fst mixedNumber() {
    // "3 1/2", "3 ½", "3½": the whole number, then the fraction after "and".
    Fst whole = field("integer_part", restrictInput(seq({anyOf("123456789"), repeat(anyOf(kDigits), 0, 3)}), cardinalPlain()));
    return seq({std::move(whole), alt({del(" "), accept("")}), properPart()});
}

Fst fractionToken() {
    Pairs pairs = {{"24/7", "twenty four"}, {"9/11", "nine"}, {"50/50", "fifty"}, {"20/20", "twenty"}};
    std::vector<Fst> twoNumbers;
    for (const auto& [written, first] : pairs) {
        const std::string second = spell(std::stoi(written.substr(written.find('/') + 1)));
        twoNumbers.push_back(seq({del(written), field("numerator", ins(first)), field("denominator", ins(second))}));
    }
    // Cheaper than the fraction reading of the same text.
    Fst said = weighted(alt(std::move(twoNumbers)), -0.01f);
    return token(block("fraction", alt({fractionOfNumbers(), mixedNumber(), std::move(said)})));
}

} // namespace textnorm::tool::en
