// E-mail addresses and URLs, read part by part.
#include "tools/textnorm-grammars/common/Common.h"

namespace textnorm::tool::common {
namespace {

const std::string kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
const std::string kVowels = "aeiouyAEIOUY";

// A run of letters: kept when it has three or more letters and a vowel, else spelled.
Fst letterRun() {
    Fst letter = anyOf(kLetters);
    Fst spelled = seq({letter, star(seq({ins(" "), letter}))});
    std::string consonants;
    for (char c : kLetters)
        if (kVowels.find(c) == std::string::npos) consonants += c;
    Fst spellable = alt({plus(anyOf(consonants)), letter, seq({letter, letter})});
    Fst wordLike = then(seq({letter, letter, plus(letter)}), seq({star(letter), anyOf(kVowels), star(letter)}));
    return seq({ins(" "), alt({restrictInput(spellable, spelled), restrictInput(wordLike, plus(letter))}), ins(" ")});
}

// Runs, digits and symbols from `symbols` (each a written string), never two runs in a row.
Fst parts(const AddressWords& words, const std::string& symbols) {
    Pairs items;
    for (int d = 0; d < 10; ++d) items.emplace_back(std::to_string(d), " " + words.digits.at(std::size_t(d)) + " ");
    for (const auto& [written, spoken] : words.symbols)
        if (symbols.find(written) != std::string::npos) items.emplace_back(written, " " + spoken + " ");
    Fst item = en::rewrites(items);
    Fst run = letterRun();
    // item* (run item+)* run?
    Fst afterItems = star(item);
    Fst f = seq({afterItems, star(seq({run, plus(item)})), opt(run)});
    return tidy(f);
}

} // namespace

Fst electronicBlock(const AddressWords& words) {
    Fst alnum = anyOf(kLetters + "0123456789");
    // user: letters, digits and . _ % + - ; starts and ends with a letter or digit.
    Fst user = seq({alnum, opt(seq({star(anyOf(kLetters + "0123456789._%+-")), alnum}))});
    Fst label = seq({alnum, opt(seq({star(anyOf(kLetters + "0123456789-")), alnum}))});
    Fst host = seq({plus(seq({label, accept(".")})), anyOf(kLetters), plus(anyOf(kLetters))});
    Fst email = seq({field("username", restrictInput(user, parts(words, "._%+-"))), del("@"),
                     field("domain", restrictInput(host, parts(words, ".-")))});
    // A path never ends in a mark that usually closes a sentence.
    Fst pathChar = anyOf(kLetters + "0123456789._~%+=?&#/-");
    Fst path = seq({accept("/"), opt(seq({star(pathChar), anyOf(kLetters + "0123456789_~%+=&#/-")}))});
    Fst protocol = field("protocol", restrictInput(alt({accept("http://"), accept("https://")}), parts(words, ":/")));
    Fst site = alt({seq({std::move(protocol), field("domain", restrictInput(seq({host, opt(path)}), parts(words, "._~%+=?&#/-")))}),
                    field("domain", restrictInput(seq({accept("www."), host, opt(path)}), parts(words, "._~%+=?&#/-")))});
    return block("electronic", alt({compact(std::move(email)), compact(std::move(site))}));
}

} // namespace textnorm::tool::common
