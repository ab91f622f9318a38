// Telephone numbers: "555-123-4567", "555.123.4567", "(555) 123-4567", "1-800-555-1234", and
// with a country code "+1 555 123 4567" or "+44 20 7946 0958"; an extension may follow
// ("ext. 89", "x89"). Digits are read one by one ("0" is "zero", never "oh"), the groups separated
// by commas, the pauses a listener expects: "five five five, one two three, four five six seven".
// A country code reads "plus one", an extension "extension eight nine". Other runs of digits and
// hyphens ("10-12", "1-2-3-4") are not telephone numbers.
#include "tools/textnorm-grammars/en/Rules.h"

namespace textnorm::tool::en {
namespace {

// `from` to `to` digits, spoken one by one.
Fst group(int from, int to) { return restrictInput(repeat(anyOf(kDigits), from, to), digitsSpoken()); }

Fst pause() { return ins(", "); }

Fst separator() { return alt({del(" "), del("-"), del(".")}); }

// "(555) 123-4567", "(555)123-4567".
Fst parenthesised() {
    return seq({del("("), group(3, 3), del(")"), opt(del(" ")), pause(), group(3, 3), separator(), pause(), group(4, 4)});
}

// The ten digits of a North American number: "555-123-4567", "555.123.4567", "(555) 123-4567".
Fst tenDigits() {
    std::vector<Fst> forms{parenthesised()};
    for (const char* sep : {"-", "."})
        forms.push_back(seq({group(3, 3), del(sep), pause(), group(3, 3), del(sep), pause(), group(4, 4)}));
    return alt(std::move(forms));
}

// After a country code and a blank, hyphen or point: groups of one to four digits between single
// blanks, hyphens or points, six to twelve digits in all ("20 7946 0958").
Fst groupedNumber() {
    Fst groups = seq({group(1, 4), plus(seq({separator(), pause(), group(1, 4)}))});
    // Counts the digits and lets the separators through.
    Fst count;
    for (int n = 0; n <= 12; ++n) count.AddState();
    count.SetStart(0);
    for (int n = 0; n <= 12; ++n) {
        for (char c : std::string(" -.")) count.AddArc(n, fst::StdArc(c, c, fst::StdArc::Weight::One(), n));
        if (n < 12)
            for (char c : kDigits) count.AddArc(n, fst::StdArc(c, c, fst::StdArc::Weight::One(), n + 1));
        if (n >= 6) count.SetFinal(n, fst::StdArc::Weight::One());
    }
    return restrictInput(count, groups);
}

Fst extension() {
    Fst written = alt({seq({plus(del(" ")), alt({del("ext."), del("ext"), del("Ext."), del("Ext")}), star(del(" "))}),
                       seq({plus(del(" ")), del("x")})});
    return seq({std::move(written), field("extension", group(1, 6))});
}

} // namespace

Fst telephoneToken() {
    Fst countryCode =
        field("country_code",
              seq({cross("+", "plus "), restrictInput(seq({anyOf("123456789"), repeat(anyOf(kDigits), 0, 2)}), digitsSpoken())}));
    Fst national = alt({seq({separator(), groupedNumber()}), seq({opt(del(" ")), parenthesised()})});
    Fst international = seq({std::move(countryCode), field("number_part", std::move(national))});
    Fst longDistance = seq({field("country_code", cross("1", "one")), del("-"),
                            field("number_part", seq({group(3, 3), del("-"), pause(), group(3, 3), del("-"), pause(), group(4, 4)}))});
    Fst number = alt({std::move(international), std::move(longDistance), field("number_part", tenDigits())});
    return token(block("telephone", seq({std::move(number), opt(extension()), preserveOrder()})));
}

} // namespace textnorm::tool::en

namespace textnorm::tool::en {

// "Call 911", "Text STOP to 55123": a short number to call or text, three to six digits, said one
// by one as numbers to dial are.
Fst shortCodeToken() {
    const Fst digits = repeat(anyOf("0123456789"), 3, 6);
    return token(block("cardinal", field("integer", restrictInput(digits, digitsSpoken()))));
}

} // namespace textnorm::tool::en
