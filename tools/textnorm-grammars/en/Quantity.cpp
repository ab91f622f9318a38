// The words around a four-digit number that tell a count from a year. "1500 meters", "1010
// points", "2048 new users": a number of the years' range directly before a plural noun or a unit,
// or before one of a few counting adjectives and then one, counts it. After a word that names
// a time ("In 2020 sales rose", "since 1999 prices", "May 2024 figures") the number stays a
// year unless a unit follows ("in 1500 years"); the sentence (Classify.cpp) weighs the two.
#include "tools/textnorm-grammars/en/Rules.h"

#include <map>

namespace textnorm::tool::en {
namespace {

using fst::StdArc;
using StateId = StdArc::StateId;

const std::string kLower = "abcdefghijklmnopqrstuvwxyz";

// Words ending in "s" that are no plural noun, or after a year more often a verb than a noun
// ("1985 marks the end", "2024 brings").
const std::vector<std::string> kNotPlural = {
    "always",    "afterwards", "besides", "does",    "goes",  "has",     "hers",  "its",     "ours",    "perhaps",
    "sometimes", "theirs",     "this",    "towards", "was",   "whereas", "yes",   "yours",   "marks",   "sees",
    "brings",    "begins",     "ends",    "starts",  "comes", "looks",   "seems", "remains", "means",   "represents",
    "promises",  "proves",     "shows",   "holds",   "gives", "makes",   "takes", "needs",   "becomes", "saw"};

// Plural nouns that do not end in "s".
const std::vector<std::string> kIrregularPlurals = {"people",    "men",      "women",  "children",  "feet",     "teeth", "mice",
                                                    "geese",     "sheep",    "deer",   "fish",      "aircraft", "data",  "criteria",
                                                    "phenomena", "bacteria", "alumni", "personnel", "staff",    "cattle"};

// Units written in full: a count of these is never a year ("in 1500 years").
const std::vector<std::string> kUnitWords = {
    "years",     "months",      "weeks",       "days",        "hours",       "minutes",     "seconds",     "milliseconds", "meters",
    "metres",    "kilometers",  "kilometres",  "centimeters", "centimetres", "millimeters", "millimetres", "miles",        "feet",
    "inches",    "yards",       "pounds",      "ounces",      "kilograms",   "grams",       "tons",        "tonnes",       "liters",
    "litres",    "milliliters", "millilitres", "gallons",     "dollars",     "euros",       "cents",       "pence",        "bytes",
    "kilobytes", "megabytes",   "gigabytes",   "terabytes",   "bits",        "pixels",      "calories",    "watts",        "volts",
    "degrees",   "percent",     "words",       "pages",       "steps",       "acres",       "hectares"};

// Between a count and its noun: "1500 more users", "2048 new accounts".
const std::vector<std::string> kCountingWords = {"more",       "fewer",     "new",    "other", "extra",
                                                 "additional", "different", "unique", "active"};

// After these a four-digit number is a year, or the name of a flight, a room, ..., unless a unit
// follows ("Flight 1066 lands at nine").
std::vector<std::string> timeWords() {
    std::vector<std::string> words = {
        "in",       "since",  "by",     "until",   "till", "during",    "before", "after",     "circa",   "year",     "january",
        "february", "march",  "april",  "may",     "june", "july",      "august", "september", "october", "november", "december",
        "jan",      "feb",    "mar",    "apr",     "jun",  "jul",       "aug",    "sep",       "sept",    "oct",      "nov",
        "dec",      "spring", "summer", "autumn",  "fall", "winter",    "flight", "room",      "route",   "gate",     "suite",
        "platform", "model",  "track",  "highway", "bus",  "apartment", "channel"};
    const std::size_t lower = words.size();
    for (std::size_t i = 0; i < lower; ++i) {
        std::string capital = words[i];
        capital[0] = char(capital[0] - 'a' + 'A');
        words.push_back(capital);
    }
    return words;
}

// The words, as an acceptor.
Fst oneOf(const std::vector<std::string>& words) {
    Pairs pairs;
    for (const auto& w : words) pairs.emplace_back(w, w);
    return compact(rewrites(pairs));
}

// Every non-empty string of lower-case letters that is none of the words.
Fst noneOfWords(const std::vector<std::string>& words) {
    // A tree of the words' prefixes: leaving it leads to a state that takes every further letter.
    Fst f;
    const StateId root = f.AddState(), away = f.AddState();
    f.SetStart(root);
    f.SetFinal(away, StdArc::Weight::One());
    std::map<std::pair<StateId, char>, StateId> child;
    std::vector<bool> isWord(2, false);
    for (const auto& w : words) {
        StateId s = root;
        for (char c : w) {
            auto [it, added] = child.emplace(std::make_pair(s, c), StateId(0));
            if (added) {
                it->second = f.AddState();
                isWord.push_back(false);
            }
            s = it->second;
        }
        isWord[std::size_t(s)] = true;
    }
    for (StateId s = 0; s < f.NumStates(); ++s) {
        if (s != root && s != away && !isWord[std::size_t(s)]) f.SetFinal(s, StdArc::Weight::One());
        for (char c : kLower) {
            auto it = child.find({s, c});
            f.AddArc(s, StdArc(c, c, StdArc::Weight::One(), it == child.end() ? away : it->second));
        }
    }
    return f;
}

} // namespace

Fst timeWord() { return oneOf(timeWords()); }

Fst durationWord() {
    return oneOf({"in", "In", "of", "took", "ran", "finished", "clocked", "lasted", "timed", "record", "time", "pace", "walked"});
}

Fst callWord() { return oneOf({"call", "Call", "CALL", "dial", "Dial", "DIAL", "text", "Text", "TEXT", "txt", "Txt", "SMS"}); }

Fst pluralNoun() {
    const Fst lower = anyOf(kLower);
    std::string notBeforeS;
    for (char c : kLower)
        if (std::string("isu").find(c) == std::string::npos) notBeforeS += c;
    // Three letters or more ending in "s", but not in "ss", "us" or "is" ("less", "thus", "this").
    Fst regular = restrictInput(noneOfWords(kNotPlural), seq({lower, star(lower), anyOf(notBeforeS), accept("s")}));
    return compact(alt({std::move(regular), oneOf(kIrregularPlurals)}));
}

Fst unitNoun() { return oneOf(kUnitWords); }

Fst countingWord() { return oneOf(kCountingWords); }

} // namespace textnorm::tool::en
