#pragma once

// The German grammars: numbers written with "." or a blank between thousands and a decimal
// comma, said in German words as German writes them (numbers below a million as one word,
// "Million" and "Milliarde" as nouns).
#include "tools/textnorm-grammars/common/Common.h"

namespace textnorm::tool::de {

using namespace textnorm::tool::common;
// The English grammars read tags with readers of the same names that add no blank after a value;
// these name the shared readers wherever both are in sight.
using common::copied;
using common::said;
using common::saidBlock;
using common::tagBlanks;

// Spelling of 1..999 with `one` for a final 1 ("eins", "ein", "eine").
std::string spell(int n, const std::string& one);
// The ordinal of a spelled whole number below a million ("einundzwanzig" -> "einundzwanzigste").
std::string ordinalOf(const std::string& spelled);

// Digits (with thousands separators) to words: "eins" at the end, or before a noun "ein"/"eine".
Fst cardinalWords();
Fst cardinalBefore(bool feminine);
// Numbers below a million to their ordinal ("3" -> "dritte").
Fst ordinalWords();
// Four-digit years 1000..2099 as years are said ("1985" -> "neunzehnhundertfünfundachtzig").
Fst yearWords();
Fst digitWords();
const std::vector<std::string>& digitNames();
Amounts amounts();

// The case a preposition before a number asks for ("mit 1 Euro" mit einem Euro).
enum class Case { nominative, accusative, dative, genitive };
// "ein", "eine", "einen", "einem", "einer", "eines".
std::string oneBefore(Gender gender, Case c);
// The amounts of money and measures in a case: only "1" changes, so only "1" is read.
Amounts amountsOfOne(Case c);
// The commonest counted nouns by gender, and the genitive singular of the masculine and neuter.
const Nouns& nouns();
const std::vector<std::string>& genitiveNouns();

// Capitalised words that begin sentences and are no nouns: articles, pronouns, prepositions,
// conjunctions, adverbs ("Die", "Ohne", "Dann").
const std::vector<std::string>& sentenceStarters();
// A capitalised word that neither the noun lists nor the sentence starters hold, taken as a
// noun ("Katze", "Hündchen"), without the marks after it.
Fst unknownNoun();
// The words, with the marks after them, before which "3." is an ordinal: a word written small
// (an adjective: "der 3. große Sieg") or, after an article, any capitalised word but a sentence
// starter ("der 3. Versuch"); without an article only the nouns that ordinals count ("3. Platz").
// Before any other word the number ends a sentence ("Er wurde 3. Dann").
Fst wordsAfterOrdinal(bool afterArticle);

Fst cardinalToken();
// A number and the noun after it, "1" in the noun's gender and case ("1 Stunde" eine Stunde);
// in a case other than the nominative only "1".
Fst countedToken(Case c);
// "1/2 Stunde" eine halbe Stunde, "1/4 Stunde" eine Viertel Stunde.
Fst fractionBeforeNounToken(Case c);
// "3." before a word, the ordinal with `ending` added ("" dritte, "n" dritten).
Fst ordinalToken(const std::string& ending);
Fst decimalBlock();
Fst decimalToken();
Fst fractionToken();
Fst moneyToken();
Fst moneyToken(const Amounts& amounts);
const std::vector<Currency>& currencies();
Fst measureToken();
Fst measureToken(const Amounts& amounts);
Fst timeToken();
// The day with `ending` added to its ordinal ("r" fünfter, "" fünfte, "n" fünften).
Fst dateToken(const std::string& ending);
Fst yearToken(); // a year on its own, "1985"
Fst telephoneToken();
Fst electronicToken();

Fst classify();
Fst verbalize();

} // namespace textnorm::tool::de
