// E-mail addresses and URLs: runs of letters kept as written, digits read one by one, the marks
// named in Hindi ("john.doe@example.com" -> john डॉट doe एट द रेट example डॉट com).
#include "tools/textnorm-grammars/hi/Rules.h"

namespace textnorm::tool::hi {
namespace {

const std::string kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

Fst asciiDigits() {
    Pairs pairs;
    for (int d = 0; d < 10; ++d) pairs.emplace_back(std::to_string(d), kNumbers[d]);
    Fst one = rewrites(pairs);
    return seq({one, star(seq({ins(" "), one}))});
}

// Letters and digits in turns, a blank between turns: "abc123" -> abc एक दो तीन.
Fst chunk() {
    Fst letters = plus(anyOf(kLetters));
    Fst digits = asciiDigits();
    Fst fromLetters = seq({letters, star(seq({ins(" "), digits, ins(" "), letters})), opt(seq({ins(" "), digits}))});
    Fst fromDigits = seq({digits, star(seq({ins(" "), letters, ins(" "), digits})), opt(seq({ins(" "), letters}))});
    return alt({std::move(fromLetters), std::move(fromDigits)});
}

Fst mark(const Pairs& marks) { return seq({ins(" "), rewrites(marks), ins(" ")}); }

const Pairs kNameMarks = {{".", "डॉट"}, {"-", "डैश"}, {"_", "अंडरस्कोर"}, {"+", "प्लस"}};
const Pairs kPathMarks = {{".", "डॉट"},    {"-", "डैश"},    {"_", "अंडरस्कोर"},  {"/", "स्लैश"}, {"~", "टिल्ड"}, {"#", "हैश"},
                          {"%", "प्रतिशत"}, {"=", "बराबर"}, {"?", "प्रश्नचिह्न"}, {"&", "और"},  {"+", "प्लस"}};

// Labels joined by dots, at least two; a label may hold hyphens.
Fst domain() {
    Fst label = seq({chunk(), star(seq({mark({{"-", "डैश"}}), chunk()}))});
    return seq({label, plus(seq({mark({{".", "डॉट"}}), label}))});
}

} // namespace

Fst electronicToken() {
    Fst username = seq({chunk(), star(seq({mark(kNameMarks), chunk()}))});
    Fst email = seq({field("username", username), del("@"), field("domain", domain())});
    Fst protocol = field("protocol", rewrites({{"https://", "h t t p s कोलन स्लैश स्लैश"}, {"http://", "h t t p कोलन स्लैश स्लैश"}}));
    Fst path = field("path", seq({cross("/", "स्लैश"), star(alt({seq({ins(" "), chunk()}), mark(kPathMarks)}))}));
    Fst web = seq({alt({seq({protocol, field("domain", domain())}), field("domain", seq({cross("www.", "w w w डॉट "), domain()}))}),
                   opt(std::move(path))});
    return token(block("electronic", alt({std::move(email), std::move(web)})));
}

} // namespace textnorm::tool::hi
