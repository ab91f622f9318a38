#pragma once

// Building blocks shared by the grammars of the languages that write numbers with a decimal
// comma (de, es, fr): character classes over UTF-8, written-to-spoken tables, grouped whole
// numbers, the sentence that places class readings between words, and the reading of tag text.
// The byte-level machine operations come from the English rules, which every language shares.
#include "tools/textnorm-grammars/common/Languages.h"
#include "tools/textnorm-grammars/Primitives.h"
#include "tools/textnorm-grammars/SlashDateFields.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace textnorm::tool {
// Strings of `all` that `remove` does not accept (both acceptors, `remove` unweighted); written
// with the sentence machine of the languages that have no decimal comma (Tokens.h).
Fst minus(const Fst& all, const Fst& remove);
} // namespace textnorm::tool

namespace textnorm::tool::common {

// ---- Characters (each machine reads one UTF-8 character and copies it) ----
Fst digit();
// " ", tab, line breaks, U+00A0 and U+202F.
Fst whiteChar();
// Marks that join two digits into one written run: ".", ",", ":", "/", "-", U+2212, U+2013.
Fst joiningMark();
// The other ASCII punctuation marks (quotes, brackets, "!", "?", ";") and the typographic
// quotes, guillemets, dashes, "¿", "¡", "…".
Fst otherMark();
// The marks above that are not ASCII.
Fst wideMark();
// Any character that is none of the above (letters of every script, symbols such as "€", "°",
// "%", "+", "#" or "$").
Fst letterChar();
// A digit or a letter: what words are made of.
Fst wordChar();
// One or more blanks (" ", U+00A0, U+202F), deleted.
Fst gap();
// Optional blanks, deleted.
Fst optGap();

// ---- Written to spoken ----
// Reads `in` whole, then writes `out`: tables of such paths share their digits once compacted.
Fst mapping(const std::string& in, const std::string& out);
// The union of mappings, compacted.
Fst table(const Pairs& pairs);
// Pairs for the numbers from..to, written plain (or with `width` digits, zero-padded).
Pairs numberPairs(int from, int to, const std::function<std::string(int)>& spoken, int width = 0);
std::string padded(int n, int width);
// The machine's output with its blanks tidied: none at either end, one between words.
Fst tidy(const Fst& f);

// Whole numbers from 0 to 999,999,999,999 written plain ("1234567") or in groups of three
// digits ("1.234.567", "1 234 567", also U+00A0 and U+202F between them). A group of the number
// is said at its position (0 units, 1 thousands, 2 millions, 3 thousand millions) from the
// style's words, concatenated: blanks belong to the words and are tidied afterwards.
struct NumberStyle {
    std::string zero;
    // The hundreds digit h (1..9) of a group; `more`: the group's last two digits are not zero.
    std::function<std::string(int position, int h, bool more)> hundreds;
    // The last two digits r (1..99) of a group that is two or more.
    std::function<std::string(int position, int r)> rest;
    // Said after a group of two or more ("tausend", " Millionen ").
    std::function<std::string(int position)> scale;
    // A group that is exactly one; `leading`: no group is written before it.
    std::function<std::string(int position, bool leading)> one;
    // A group of three zeros after a higher group (usually nothing).
    std::function<std::string(int position)> none;
};
Fst wholeNumber(const NumberStyle& style);
// The same reading limited to numbers written with `minDigits` to `maxDigits` digits, plain.
Fst plainDigits(int minDigits, int maxDigits);
// Numbers below a million, plain or with one thousands separator (an input filter).
Fst writtenBelowAMillion();
// Numbers written with six zeros at their end, separators allowed ("2.000.000"): the whole
// millions, which count a noun with a word between ("un millón de personas").
Fst wholeMillions();
// Any one byte, copied.
Fst anyByte();
bool endsWith(const std::string& s, const std::string& end);
// Month names as written, lower case or capitalised, said as given; month numbers ("1", "01")
// to names; days of the month 1..31 (and "01".."09" where `padding`) said by `say`.
Fst monthNames(const std::vector<std::string>& months, bool capitalised);
Fst monthNumbers(const std::vector<std::string>& months);
Fst daysOfMonth(bool padding, const std::function<std::string(int)>& say);
// Digits read one by one with the given words for 0..9, blanks between.
Fst digitsOneByOne(const std::vector<std::string>& words);
// "-" or U+2212 written before a number: the field `negative: "-"`.
Fst negativeSign();

// ---- Nouns after a number ----
// The gender of a noun, which decides the form of a number before it.
enum class Gender { masculine, feminine, neuter };

// The commonest counted nouns of a language by gender, each form as written (singular and
// plural; where a form shows the case, in the list of the case's readings).
struct Nouns {
    std::vector<std::string> masculine, feminine, neuter;
    const std::vector<std::string>& of(Gender gender) const;
};
// The word with its first letter a capital (ASCII and Latin-1 letters).
std::string capitalised(const std::string& word);
// Any of `words`, as listed or capitalised, copied.
Fst wordOf(const std::vector<std::string>& words);
// A word as written, as a plain `name` token of its own.
Fst plainWordToken(Fst word);
// `reading` (one or more tokens), white space, then a word that `words` reads as a plain
// token: a number and the noun that decided its form, "21 casas".
Fst beforeWord(Fst reading, const Fst& words);

// The words that make a day and a month written like a fraction ("7/4") a date: straight
// before it a weekday or a word of dates and deadlines (`direct`, "martes 7/4", "fecha: 7/4"),
// also with one of `links` between ("el martes el 7/4"); a word that needs a link before it
// (`linked`: "hasta el 7/4", not "hasta 3/4"); a range (`rangeFrom` date `rangeTo` date, "del
// 7/4 al 9/4"); and a date after another one with at most three of `between` ("el lunes 4/11,
// no el 5/11", "15/4 y 7/4"). Each word as written or capitalised; a "," or ":" may follow
// `direct` ones.
struct DateWords {
    std::vector<std::string> direct, linked, links, rangeFrom, rangeTo, between;
};
// `date` (a `tokens { date ... }` reading of any day and month) where such words make it one,
// and `unlikeFraction` (the dates no fraction is written as) anywhere; the words are plain tokens.
Fst slashDateReadings(const Fst& date, const Fst& unlikeFraction, const DateWords& words);

// ---- The sentence ----
// Chunks of words, marks and class readings between white space. `reading` is every class
// reading as `tokens { ... }` blocks; `readingBeforeWord` those that only stand before a blank
// and a word that starts with a letter (a German ordinal "3." is not the end of a sentence), or
// a machine without states where there are none.
// A reading never starts or ends next to a letter or a digit, nor next to a joining mark that
// has a digit on its other side: such runs are read whole by some class or left as written.
// Text without any reading has no path.
// Readings that change with the word before them: after one of a context's `words` and white
// space, its readings are preferred to the usual ones ("am 5. Mai" says "fünften").
// `wordAfter` (and `wordAfterReadingBeforeWord` for the usual ones) are the words that may follow
// a reading before a word, as written with the marks after them; a machine without states
// stands for every word that starts with a letter. The white space between the reading and
// that word holds no empty line (an empty line ends a sentence whatever follows), and no line
// break at all for the usual ones.
struct Context {
    std::vector<std::string> words;
    Fst reading, readingBeforeWord;
    Fst wordAfter = Fst();
};
Fst sentence(const Fst& reading, const Fst& readingBeforeWord, const std::vector<Context>& contexts = {},
             const Fst& wordAfterReadingBeforeWord = Fst());
// `reading` (one or more tokens) together with the marks written straight before and after it in
// its chunk ("¿5", "«5»,"): the marks become `name` fields of its own first and last token,
// before and after the class, so they are said glued to it as written. As tokens of their own
// they would be joined to it with a blank, which the driver takes out again only beside ASCII
// marks ("¿ dos", "« cinq »"). For the verbalizer of `verbalizerGluingMarks`.
Fst withGluedMarks(const Fst& reading);

// ---- Reading tag text (the verbalizers) ----
Fst tagBlanks();
// `name: "value" ` said as `say` applied to the value, followed by one blank.
Fst said(const std::string& name, Fst say);
// The value as written.
Fst copied(const std::string& name);
// Any value (no double quote), copied.
Fst value();
// `name { inner } `.
Fst saidBlock(const std::string& name, Fst inner);
Fst orderFlag();
// The whole token: blanks, `tokens { ... }` around one of the class readings or a `name`.
Fst verbalizer(std::vector<Fst> classes);
// The same for the readings of `withGluedMarks`: marks before and after the class are said with
// no blank between them and its words.
Fst verbalizerGluingMarks(std::vector<Fst> classes);

} // namespace textnorm::tool::common

namespace textnorm::tool::common {

// ---- Classes whose shape is the same in several languages; the words are the language's ----

// Digit strings as `wholeNumber` writes them (separators included) other than "1".
Fst notOne();

// The numbers a class reads, in the forms a following noun asks for.
struct Amounts {
    Fst masculine; // before a masculine noun: "ein", "un"
    Fst feminine;  // before a feminine noun: "eine", "una"
    Fst decimal;   // a `decimal { ... }` block
    Fst neuter;    // before a neuter noun where it differs from the masculine ("ein", not "einen")
    // The gender whose form a noun of `gender` takes: neuter nouns take the masculine's where
    // the neuter has no form of its own.
    Gender formOf(Gender gender) const;
    const Fst& before(Gender gender) const;
};

struct Currency {
    std::vector<std::string> signs; // written before or after the amount: "€", "EUR"
    std::string major, majors, minor, minors;
    Gender gender = Gender::masculine;
};
// `money { ... }`: "5 €", "5,50 €", "€5", "$5": the sign before or after the amount, with or
// without a blank; cents of one or two digits after a comma (",5" is fifty) read by `centWords`
// from two digits; ",00" and ",-" say no cents; "0,50 €" only the cents; "-" or U+2212 before
// the whole (`negative`). The fields come in the
// order written (the sign's `currency_maj` and `currency_min` in the plural where it stands),
// for the driver to order.
Fst moneyBlock(const std::vector<Currency>& currencies, const Amounts& amounts, const Fst& centWords);
// Says `integer_part currency_maj [connector fractional_part currency_min]` or the cents alone,
// the currency words in the singular after one of `oneWords`, after `minus` where the amount is
// negative; `before` pairs an ending of the amount with a word said before the currency
// ("millones" "de").
Fst moneySaid(const std::vector<Currency>& currencies, const std::vector<std::string>& oneWords, const std::string& connector,
              const std::string& minus, const Pairs& before = {});

struct Unit {
    std::string written, one, many;
    Gender gender = Gender::masculine;
    bool afterBlank = true; // may stand after a blank (not for units that are also common words)
};
// `measure { cardinal|decimal { ... } units preserve_order }`: a number and a unit, "5 kg",
// "5kg", "-3 °C", "2,5 km"; one unit singular.
Fst measureBlock(const std::vector<Unit>& units, const Amounts& amounts);

// The spoken names of the characters of addresses.
struct AddressWords {
    std::vector<std::string> digits; // "0".."9"
    Pairs symbols;                   // ".", "-", "_", "/", ":", ...
};
// `electronic { [protocol] [username] domain }`: e-mail addresses ("name@example.com") and
// URLs with a protocol or "www." ("https://www.example.com/a_b"). Letter runs of three or more
// with a vowel are kept as words, others spelled letter by letter; digits one by one; symbols
// named. The verbalizer says the "@" between username and domain.
Fst electronicBlock(const AddressWords& words);

// `telephone { [country_code] number_part }`: digits one by one, a comma between the written
// groups. `shapes` are the written forms accepted, as digit-group patterns such as "0dd dddddd"
// (a digit, d any digit, a blank or "/" or "-" separating groups as written); `countryCode`
// the "+49" style prefix said with `plus`.
Fst telephoneBlock(const std::vector<std::string>& digits, const std::string& plus, const std::vector<std::string>& nationalShapes,
                   const std::vector<std::string>& internationalShapes);

} // namespace textnorm::tool::common

namespace textnorm::tool::common {

// ---- Verbalizer readings shared by the languages; the connecting words are the language's ----
Fst negativeSaid(const std::string& minus);
Fst cardinalSaid(const std::string& minus);
Fst ordinalSaid();
// integer_part, the decimal word, then the fractional part.
Fst decimalSaid(const std::string& minus, const std::string& point);
Fst fractionSaid(const std::string& minus);
Fst measureSaid(const std::string& minus, const std::string& point);
// Fields in the order written: day, month, year, each optional.
Fst dateSaid();
Fst telephoneSaid();
// The protocol, the user name and `at`, the domain.
Fst electronicSaid(const std::string& at);

} // namespace textnorm::tool::common

namespace textnorm::tool {

// A finished grammar in its bundled form: transitions sorted by input label, so composition
// searches them instead of scanning, and written in the library's binary form.
std::vector<uint8_t> bundled(Fst f);

} // namespace textnorm::tool
