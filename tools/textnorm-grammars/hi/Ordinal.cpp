// Ordinals in their three forms, by the ending written after the digits: "5वाँ" (or "5वां") ->
// पाँचवाँ, "21वीं" (or "21वी") -> इक्कीसवीं, "10वें" (or "10वे") -> दसवें, with a blank before the
// ending allowed ("21 वीं"); "1ला", "2रा", "3री", "4थे", "6ठी" and the like for 1, 2, 3, 4 and 6.
// The form is written as morphosyntactic_features ("feminine", "oblique") after the number.
#include "tools/textnorm-grammars/hi/Rules.h"

namespace textnorm::tool::hi {

Fst ordinalToken() {
    static const char* const kForms[] = {"", "feminine", "oblique"};
    // Per form: the regular endings (the first ones also after a blank), then the endings of 1,
    // 2 and 3, 4, 6.
    static const std::vector<std::vector<const char*>> kEndings = {{"वाँ", "वां", "वा"}, {"वीं", "वीँ", "वी"}, {"वें", "वेँ", "वे"}};
    static const char* const kIrregular[3][4] = {{"ला", "रा", "था", "ठा"}, {"ली", "री", "थी", "ठी"}, {"ले", "रे", "थे", "ठे"}};
    std::vector<Fst> forms;
    for (int f = 0; f < 3; ++f) {
        Fst form = *kForms[f] ? field("morphosyntactic_features", ins(kForms[f])) : accept("");
        Fst spaced = alt({del(kEndings[f][0]), del(kEndings[f][1])});
        Fst ending = alt({seq({plus(del(" ")), spaced}), spaced, del(kEndings[f][2])});
        Fst regular = seq({field("integer", numberDigits(13)), std::move(ending)});
        Fst irregular = field("integer", alt({seq({accept("1"), del(kIrregular[f][0])}), seq({anyOf("23"), del(kIrregular[f][1])}),
                                              seq({accept("4"), del(kIrregular[f][2])}), seq({accept("6"), del(kIrregular[f][3])})}));
        forms.push_back(seq({alt({std::move(regular), std::move(irregular)}), std::move(form)}));
    }
    return token(block("ordinal", alt(std::move(forms))));
}

} // namespace textnorm::tool::hi
