// The German sentence: every class reading between words and marks.
#include "tools/textnorm-grammars/de/German.h"

namespace textnorm::tool::de {

Fst classify() {
    // A telephone number or a year reading is preferred to the same digits as a number.
    Fst reading = alt({cardinalToken(), decimalToken(), fractionToken(), moneyToken(), measureToken(), timeToken(), dateToken("r"),
                       weighted(yearToken(), -0.01f), weighted(telephoneToken(), -0.01f), electronicToken(),
                       countedToken(Case::nominative), fractionBeforeNounToken(Case::nominative)});
    // Ordinals and days take the ending of the case the word before them asks for: "am 5. Mai"
    // am fünften Mai, "der 5. Mai" der fünfte Mai; on their own "fünfter Mai", "dritte".
    const std::vector<std::string> dative = {"am",  "Am",   "im",   "Im",  "vom", "Vom", "zum",
                                             "Zum", "beim", "Beim", "dem", "Dem", "den", "Den"};
    const std::vector<std::string> article = {"der", "Der", "die", "Die", "das", "Das"};
    // After an article or a possessive "3." before a noun of its phrase is an ordinal; without
    // one only before the nouns ordinals count, so a number that ends a sentence stays a number
    // ("Er wurde 3. Dann" Er wurde drei. Dann).
    const std::vector<std::string> possessive = {"des",    "Des",     "ein",     "eine",  "einen",  "einem",  "einer",  "eines",
                                                 "ihr",    "ihre",    "ihren",   "ihrem", "ihrer",  "sein",   "seine",  "seinen",
                                                 "seinem", "seiner",  "mein",    "meine", "meinen", "meinem", "meiner", "unser",
                                                 "unsere", "unseren", "unserem", "dein",  "deine",  "jeder",  "jede",   "jedes",
                                                 "jeden",  "jedem",   "dieser",  "diese", "dieses", "diesen", "diesem"};
    const Fst openWords = wordsAfterOrdinal(true);
    std::vector<Context> contexts{{dative, dateToken("n"), ordinalToken("n"), openWords},
                                  {article, dateToken(""), ordinalToken(""), openWords},
                                  {possessive, Fst(), ordinalToken(""), openWords}};
    // "1" before a noun, a unit or a currency takes the case the preposition before it asks
    // for: "mit 1 Euro" mit einem Euro, "für 1 Stunde" für eine Stunde, "innerhalb 1 Woche"
    // innerhalb einer Woche. "in", "an" and "vor" count time and place there ("in 1 Stunde").
    const std::pair<Case, std::vector<std::string>> prepositions[] = {
        {Case::dative, {"mit", "nach", "bei", "seit", "von", "zu", "aus", "außer", "ab", "binnen", "in", "an", "vor"}},
        {Case::accusative, {"für", "durch", "gegen", "ohne", "um", "über"}},
        {Case::genitive, {"wegen", "während", "innerhalb", "außerhalb", "trotz", "statt", "anstatt", "aufgrund", "mittels"}}};
    for (const auto& [c, words] : prepositions) {
        std::vector<std::string> written;
        for (const auto& w : words) {
            written.push_back(w);
            written.push_back(capitalised(w));
        }
        contexts.push_back(
            {written, alt({countedToken(c), fractionBeforeNounToken(c), measureToken(amountsOfOne(c)), moneyToken(amountsOfOne(c))}),
             Fst()});
    }
    return sentence(reading, ordinalToken(""), contexts, wordsAfterOrdinal(false));
}

} // namespace textnorm::tool::de
