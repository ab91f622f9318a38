// "5वाँ" (or "5वां") -> पाँचवाँ, "21वाँ" -> इक्कीसवाँ, and "1ला", "2रा", "3रा", "4था", "6ठा": the
// masculine ordinal, पहला, दूसरा, तीसरा, चौथा and छठा for 1, 2, 3, 4 and 6, else the cardinal with वाँ.
#include "tools/textnorm-grammars/hi/Rules.h"

namespace textnorm::tool::hi {

Fst ordinalToken() {
    Fst suffix = alt({del("वाँ"), del("वां")});
    Fst irregular = seq({
        alt({seq({accept("1"), del("ला")}), seq({anyOf("23"), del("रा")}), seq({accept("4"), del("था")}),
             seq({accept("6"), del("ठा")})}),
    });
    Fst written = alt({std::move(irregular), seq({numberDigits(13), std::move(suffix)})});
    return token(block("ordinal", field("integer", std::move(written))));
}

} // namespace textnorm::tool::hi
