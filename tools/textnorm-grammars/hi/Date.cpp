// "15/08/1947", "15-08-1947", "15.08.1947", "15 अगस्त 1947", "15 अगस्त" and "2024-01-05": the
// day as a cardinal, the month by name, the year written as digits for the verbalizer to say as
// a year: 1100 to 1999 by hundreds (उन्नीस सौ सैंतालीस), others as cardinals (दो हज़ार चौबीस).
// A number of one to four digits after सन, सन्, साल, वर्ष or ईस्वी, or before ई., ई.पू., ईस्वी, में,
// से, तक, के, की or का is a year as well: "सन 1947" -> सन उन्नीस सौ सैंतालीस; the word stays a
// token of its own ("ई.पू." said ईसा पूर्व).
// A day and a month without a year ("15/4") are a date where no fraction is written that way
// and after a weekday or a word of dates: "मंगलवार 7/4" मंगलवार सात अप्रैल.
#include "tools/textnorm-grammars/hi/Rules.h"
#include "tools/textnorm-grammars/SlashDateFields.h"

namespace textnorm::tool::hi {
namespace {

const char* const kMonths[] = {"जनवरी", "फ़रवरी", "मार्च", "अप्रैल", "मई", "जून", "जुलाई", "अगस्त", "सितंबर", "अक्टूबर", "नवंबर", "दिसंबर"};

} // namespace

// Preferred to a fraction of the same digits.
Fst slashDateToken() {
    auto dates = [](bool unlikeFractionsOnly) {
        return token(block("date", slashDateFields(
                                       slashDates(true, unlikeFractionsOnly), [](int d) { return std::string(kNumbers[d]); },
                                       [](int m) { return std::string(kMonths[m - 1]); })));
    };
    const std::vector<std::string> words = {"सोमवार", "मंगलवार", "बुधवार", "गुरुवार", "बृहस्पतिवार", "शुक्रवार",
                                            "शनिवार", "रविवार", "तारीख", "तारीख़", "दिनांक",     "तिथि"};
    Fst before = token(field("name", seq({oneOf(words), opt(rewrites({{",", ","}, {":", ":"}}))})));
    return weighted(alt({dates(true), seq({std::move(before), plus(del(" ")), dates(false)})}), -0.01f);
}

Fst dateToken() {
    Pairs numbered, named;
    for (int m = 1; m <= 12; ++m) {
        numbered.emplace_back(std::to_string(m), kMonths[m - 1]);
        if (m < 10) numbered.emplace_back("0" + std::to_string(m), kMonths[m - 1]);
        named.emplace_back(kMonths[m - 1], kMonths[m - 1]);
    }
    for (const auto& [written, spoken] : Pairs{{"फरवरी", "फ़रवरी"}, {"सितम्बर", "सितंबर"}, {"नवम्बर", "नवंबर"}, {"दिसम्बर", "दिसंबर"}})
        named.emplace_back(written, spoken);
    Fst day = field("day", number(1, 31, true));
    Fst year = field("year", seq({anyOf("123456789"), anyOf("0123456789"), anyOf("0123456789"), anyOf("0123456789")}));
    std::vector<Fst> forms{seq({day, plus(del(" ")), field("month", rewrites(named)), opt(seq({plus(del(" ")), year}))})};
    for (const char* sep : {"/", "-", "."}) forms.push_back(seq({day, del(sep), field("month", rewrites(numbered)), del(sep), year}));
    // Year first: the fields are written in the order read; the verbalizer takes day, month,
    // year, which one of the driver's orderings offers.
    forms.push_back(seq({year, del("-"), field("month", rewrites(numbered)), del("-"), day}));
    Fst yearAlone = token(block("date", field("year", seq({anyOf("123456789"), en::repeat(anyOf("0123456789"), 0, 3)}))));
    Fst before = token(field("name", rewrites({{"सन", "सन"}, {"सन्", "सन्"}, {"साल", "साल"}, {"वर्ष", "वर्ष"}, {"ईस्वी", "ईस्वी"}})));
    Fst after = token(field("name", rewrites({{"ई.पू.", "ईसा पूर्व"},
                                              {"ई.", "ईस्वी"},
                                              {"ईस्वी", "ईस्वी"},
                                              {"में", "में"},
                                              {"से", "से"},
                                              {"तक", "तक"},
                                              {"के", "के"},
                                              {"की", "की"},
                                              {"का", "का"}})));
    Fst blanks = plus(del(" "));
    return alt({token(block("date", alt(std::move(forms)))), seq({std::move(before), blanks, yearAlone}),
                seq({yearAlone, blanks, std::move(after)})});
}

} // namespace textnorm::tool::hi
