// E-mail addresses and web addresses: "john.doe@example.com" -> "john dot doe at example dot com";
// "https://www.example.com/a_b" -> "h t t p s colon slash slash w w w dot example dot com slash a
// underscore b". A run of letters is spelled when it has one or two letters or no vowel ("www",
// "bbc", "io"), and kept as a word otherwise; digits are read one by one; the symbols are named.
// Everything is said in lower case. A web address starts with "http://", "https://", "ftp://" or
// "www."; both kinds end on a letter or digit (or "/" for a web address), so a full stop after
// them stays a full stop.
#include "tools/textnorm-grammars/en/Rules.h"

#include <cctype>

namespace textnorm::tool::en {
namespace {

const std::string kVowels = "aeiouAEIOU";
const std::string kConsonants = "bcdfghjklmnpqrstvwxyzBCDFGHJKLMNPQRSTVWXYZ";
const std::string kVowelsAndConsonants = kVowels + kConsonants;

// The names of the symbols, the same in every part of an address.
const Pairs kSymbols = {{".", "dot"},   {"@", "at"},   {"/", "slash"},   {":", "colon"}, {"-", "dash"},   {"_", "underscore"},
                        {"~", "tilde"}, {"#", "hash"}, {"%", "percent"}, {"+", "plus"},  {"=", "equals"}, {"?", "question mark"},
                        {"&", "and"}};

Fst symbols(const std::string& which) {
    Pairs pairs;
    for (const auto& [written, said] : kSymbols)
        if (which.find(written) != std::string::npos) pairs.emplace_back(written, said);
    return rewrites(pairs);
}

Fst lowered(const std::string& letters) {
    Pairs pairs;
    for (char c : letters) pairs.emplace_back(std::string(1, c), std::string(1, char(std::tolower(static_cast<unsigned char>(c)))));
    return rewrites(pairs);
}

Fst spelled(const Fst& letter) { return seq({letter, star(seq({ins(" "), letter}))}); }

// One run of letters (the whole run: runs never touch each other).
Fst letterRun() {
    const Fst vowel = anyOf(kVowels), consonant = anyOf(kConsonants), letter = anyOf(kVowelsAndConsonants);
    Fst twoAtMost = alt({vowel, seq({vowel, letter}), seq({consonant, vowel})});
    Fst withVowel = seq({star(letter), vowel, star(letter)});
    Fst atLeastThree = seq({letter, letter, plus(letter)});
    return alt({spelled(lowered(kConsonants)), restrictInput(twoAtMost, spelled(lowered(kVowelsAndConsonants))),
                restrictInput(then(withVowel, atLeastThree), plus(lowered(kVowelsAndConsonants)))});
}

Fst spaced(Fst f) { return seq({ins(" "), std::move(f)}); }

// Letters and digits, said run by run: "user123b" -> "user one two three b".
Fst alphanumeric() {
    const Fst letters = letterRun(), digits = digitsSpoken();
    Fst fromLetters = seq({letters, star(seq({spaced(digits), spaced(letters)})), opt(spaced(digits))});
    Fst fromDigits = seq({digits, star(seq({spaced(letters), spaced(digits)})), opt(spaced(letters))});
    return compact(alt({std::move(fromLetters), std::move(fromDigits)}));
}

// "mail.example.co.uk": labels of letters, digits and hyphens between points, the last of two
// letters or more.
Fst hostName() {
    const Fst word = alphanumeric();
    Fst label = seq({word, star(seq({spaced(symbols("-")), spaced(word)}))});
    Fst topLevel = restrictInput(seq({anyOf(kVowelsAndConsonants), plus(anyOf(kVowelsAndConsonants))}), letterRun());
    return seq({label, star(seq({spaced(symbols(".")), spaced(label)})), spaced(symbols(".")), spaced(std::move(topLevel))});
}

Fst email() {
    const Fst word = alphanumeric();
    Fst user = seq({word, star(seq({spaced(symbols("._%+-")), spaced(word)}))});
    return seq({field("username", std::move(user)), del("@"), field("domain", hostName())});
}

Fst webAddress() {
    Fst protocol = field("protocol", rewrites({{"http://", "h t t p colon slash slash"},
                                               {"https://", "h t t p s colon slash slash"},
                                               {"ftp://", "f t p colon slash slash"}}));
    Fst port = seq({spaced(symbols(":")), spaced(digitsSpoken())});
    const Fst word = alphanumeric();
    const Fst mark = symbols("./-_~#%+=?&:@");
    Fst path = seq({spaced(symbols("/")), opt(spaced(word)), star(seq({spaced(mark), opt(spaced(word))}))});
    Fst endsWell = seq({star(noneOf("")), anyOf(kVowelsAndConsonants + kDigits + "/")});
    Fst address = restrictInput(endsWell, seq({hostName(), opt(std::move(port)), opt(std::move(path))}));
    Fst www = restrictInput(seq({accept("www."), star(noneOf(""))}), address);
    return alt({seq({std::move(protocol), field("domain", std::move(address))}), field("domain", std::move(www))});
}

} // namespace

Fst electronicToken() { return token(block("electronic", seq({alt({email(), webAddress()}), preserveOrder()}))); }

} // namespace textnorm::tool::en
