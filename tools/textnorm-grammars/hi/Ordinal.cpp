// "5वाँ" (or "5वां") -> पाँचवाँ, "21वाँ" -> इक्कीसवाँ, and "1ला", "2रा", "3रा", "4था", "6ठा": the
// masculine ordinal, पहला, दूसरा, तीसरा, चौथा and छठा for 1, 2, 3, 4 and 6, else the cardinal with वाँ.
#include "tools/textnorm-grammars/hi/Rules.h"

namespace textnorm::tool::hi {

Fst ordinalToken() {
    const Pairs irregular = {{"1", "पहला"}, {"2", "दूसरा"}, {"3", "तीसरा"}, {"4", "चौथा"}, {"6", "छठा"}};
    Fst regular =
        seq({restrictInput(alt({anyOf("05789"), seq({anyOf("123456789"), plus(anyOf("0123456789"))})}), cardinalPlain()), ins("वाँ")});
    Fst suffix = alt({del("वाँ"), del("वां")});
    Fst written = alt(
        {seq({rewrites(irregular), alt({suffix, del("ला"), del("रा"), del("था"), del("ठा")})}), seq({std::move(regular), suffix})});
    return token(block("ordinal", field("integer", std::move(written))));
}

} // namespace textnorm::tool::hi
