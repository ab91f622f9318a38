/*
 * Rewrites English text in a fixed chain of replacement passes, each reading the whole result of
 * the one before. Punctuation is made plain first, abbreviations follow, and the number passes run
 * from the most specific notation to bare digit runs. Several passes leave digits in their output
 * on purpose, because the last number pass turns what remains into words. The word tables and
 * compiled patterns are shared constants, so the functions keep no state between calls.
 */
#include "speech/TTS/LuxTts/G2p/LuxTtsEnglishNormalizer.h"

#include "platform/text/DecimalInteger.h"
#include "platform/text/Utf8.h"
#include "speech/TTS/Shared/IcuRegex.h"
#include "speech/textnorm/FractionCharacters.h"

#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kelvane::LuxTtsEnglishNormalizer {

namespace {

// Applied from top to bottom, so an entry sees what earlier ones produced: three ideographic full
// stops first become "..." and the last entry then makes them one ellipsis. Moving the "..." entry
// up would break that.
const std::array<std::pair<const char*, const char*>, 15> punctuationMap = {{
    {"\xEF\xBC\x8C", ","},            // ，
    {"\xE3\x80\x82", "."},            // 。
    {"\xEF\xBC\x81", "!"},            // ！
    {"\xEF\xBC\x9F", "?"},            // ？
    {"\xEF\xBC\x9B", ";"},            // ；
    {"\xEF\xBC\x9A", ":"},            // ：
    {"\xE3\x80\x81", ","},            // 、
    {"\xE2\x80\x98", "'"},            // ‘
    {"\xE2\x80\x9C", "\""},           // “
    {"\xE2\x80\x9D", "\""},           // ”
    {"\xE2\x80\x99", "'"},            // ’
    {"\xE2\x8B\xAF", "\xE2\x80\xA6"}, // ⋯ → …
    {"\xC2\xB7\xC2\xB7\xC2\xB7", "\xE2\x80\xA6"},
    {"\xE3\x83\xBB\xE3\x83\xBB\xE3\x83\xBB", "\xE2\x80\xA6"},
    {"...", "\xE2\x80\xA6"},
}};

// No expansion contains another entry's abbreviation as a whole word, so the order of the entries
// does not affect the result. Keep that true when adding one, since the replacements run one after
// another over the same text.
const std::array<std::pair<const char*, const char*>, 20> abbreviationTable = {{
    {"mrs", "misess"},    {"mr", "mister"},     {"dr", "doctor"},    {"st", "saint"},      {"co", "company"},
    {"jr", "junior"},     {"maj", "major"},     {"gen", "general"},  {"drs", "doctors"},   {"rev", "reverend"},
    {"lt", "lieutenant"}, {"hon", "honorable"}, {"sgt", "sergeant"}, {"capt", "captain"},  {"esq", "esquire"},
    {"ltd", "limited"},   {"col", "colonel"},   {"ft", "fort"},      {"etc", "et cetera"}, {"btw", "by the way"},
}};

const std::array<const char*, 20> ones = {"zero",     "one",     "two",     "three",     "four",     "five",    "six",
                                          "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",  "thirteen",
                                          "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// The two empty entries keep the index equal to the tens digit; cardinal answers numbers below 20
// before it gets here.
const std::array<const char*, 10> tens = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
// Must stay in descending order, because cardinal takes off the largest scale first and carries
// the remainder to the next.
const std::array<std::pair<std::uint64_t, const char*>, 4> scales = {{
    {1000000000000ULL, "trillion"},
    {1000000000ULL, "billion"},
    {1000000ULL, "million"},
    {1000ULL, "thousand"},
}};
// Covers the last words whose ordinal is not made by adding "th" or by turning "y" into "ieth";
// "eight" and "nine" would otherwise give "eightth" and "nineth".
const std::array<std::pair<const char*, const char*>, 7> irregularOrdinals = {{
    {"one", "first"},
    {"two", "second"},
    {"three", "third"},
    {"five", "fifth"},
    {"eight", "eighth"},
    {"nine", "ninth"},
    {"twelve", "twelfth"},
}};

// A match of these patterns starts where a run of their characters starts (a match from inside
// a run means one from its start), so each is tried from run starts only: tried from every
// digit of a long run of digits, a pass took time growing with the square of the run's length,
// and the percent pattern, whose two quantifiers share the digits, with its cube (ten thousand
// digits in a row kept it busy for hours).
struct Expressions {
    // The word boundaries keep these away from endings glued to digits, so the "st" of "1st"
    // survives for the ordinal pass.
    std::vector<std::pair<IcuRegex, std::string>> abbreviations;
    // Must end in a digit, so in "1,234, and" the comma after the number stays as punctuation.
    IcuRegex commaNumber{"(?<![0-9])([0-9][0-9\\,]+[0-9])"};
    IcuRegex pounds{"\xC2\xA3([0-9\\,]*[0-9]+)"};
    // The amount ends in a digit, which leaves the full stop of a sentence ending in "$5." outside
    // the match.
    IcuRegex dollars{"\\$([0-9\\.\\,]*[0-9]+)"};
    IcuRegex fraction{"(?<![0-9])([0-9]+)/([0-9]+)"};
    IcuRegex decimal{"(?<![0-9])([0-9]+\\.[0-9]+)"};
    // The run of digits, points and commas taken whole, then a digit before the "%".
    IcuRegex percent{"((?<![0-9\\.\\,])[0-9\\.\\,]*+(?<=[0-9])%)"};
    IcuRegex ordinal{"(?<![0-9])[0-9]+(st|nd|rd|th)"};
    IcuRegex number{"[0-9]+"};

    Expressions() {
        abbreviations.reserve(abbreviationTable.size());
        for (const auto& [word, expansion] : abbreviationTable)
            abbreviations.emplace_back(IcuRegex(std::string("\\b") + word + "\\b", true), expansion);
    }
};

// The patterns are compiled on the first call and then shared. C++ makes the initialisation of a
// local static safe when several threads arrive at once.
const Expressions& expressions() {
    static const Expressions shared;
    return shared;
}

using tolvek::text::replaceAll;

std::optional<std::int64_t> parseInteger(std::string_view text) { return tolvek::text::parseSignedDecimal(text); }

// Below 1000 the words are built directly; above, each scale present adds a part and the parts are
// joined by commas. 1234567 gives "one million, two hundred thirty-four thousand, five hundred
// sixty-seven". The count of a scale goes through the same function, so counts of 1000 and more,
// as with very many trillions, work too.
std::string cardinal(std::uint64_t n) {
    if (n < 20) return ones[n];
    if (n < 100) {
        std::string words = tens[n / 10];
        if (n % 10 != 0) words += std::string("-") + ones[n % 10];
        return words;
    }
    if (n < 1000) {
        std::string words = std::string(ones[n / 100]) + " hundred";
        if (n % 100 != 0) words += " " + cardinal(n % 100);
        return words;
    }
    std::vector<std::string> parts;
    for (const auto& [scale, word] : scales) {
        if (n < scale) continue;
        parts.push_back(cardinal(n / scale) + " " + word);
        n %= scale;
    }
    // The remainder is below 1000 here, so this call does not come back to the loop. A zero
    // remainder adds nothing, and "zero" is said just for the number 0 itself.
    if (n > 0) parts.push_back(cardinal(n));
    std::string words;
    for (std::size_t i = 0; i < parts.size(); ++i) words += (i ? ", " : "") + parts[i];
    return words;
}

// " one two three " for a digit run that no signed 64-bit value holds.
std::string digitByDigit(std::string_view digits) {
    std::string words = " ";
    for (const char c : digits) {
        if (c < '0' || c > '9') continue;
        words += std::string(ones[static_cast<std::size_t>(c - '0')]) + " ";
    }
    return words;
}

// The fraction characters ("½", "⅞") written with digits, which the fraction pass reads: "½ cup"
// as "1/2 cup", a whole number before one as that number and the fraction ("1½" as "1 and 1/2");
// the characters were otherwise said as nothing.
std::string fractionCharactersWithDigits(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const std::int32_t length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c = 0;
        // U8_NEXT moves i past one character and gives a negative value for ill-formed bytes,
        // which match no fraction and are copied through unchanged.
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, length, c);
        const textnorm::FractionCharacter* fraction = nullptr;
        for (const auto& f : textnorm::kFractionCharacters)
            if (static_cast<UChar32>(f.character) == c) fraction = &f;
        if (fraction == nullptr) {
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
            continue;
        }
        // Looks at the output written so far, not at the input, so a fraction directly after
        // another one also gets "and", as its predecessor ended in a digit.
        const bool afterDigit = !out.empty() && out.back() >= '0' && out.back() <= '9';
        const char next = i < length ? text[static_cast<std::size_t>(i)] : ' ';
        // The blank keeps what follows out of the denominator: "½3" becomes "1/2 3" rather than
        // "1/23", and "½cup" becomes "1/2 cup".
        const bool beforeWordCharacter = (next >= '0' && next <= '9') || (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z');
        out += afterDigit ? " and " : "";
        out += std::to_string(fraction->numerator) + "/" + std::to_string(fraction->denominator);
        out += beforeWordCharacter ? " " : "";
    }
    return out;
}

} // namespace

std::string mapPunctuations(std::string_view text) {
    std::string result(text);
    for (const auto& [from, to] : punctuationMap) result = replaceAll(result, from, to);
    return result;
}

std::string expandAbbreviations(std::string_view text) {
    std::string result(text);
    for (const auto& [regex, expansion] : expressions().abbreviations)
        result = regex.replacingMatches(result, [&](const std::vector<std::string>&) { return expansion; });
    return result;
}

// Punctuation has to come first: a full-width comma inside a number becomes an ASCII one, which
// the comma pass can then remove.
std::string normalize(std::string_view text) { return normalizeNumbers(expandAbbreviations(mapPunctuations(text))); }

// The order of the passes matters. Grouping commas go first so that later patterns see whole
// numbers; money, fractions, decimals, percentages and ordinals must precede the bare number pass,
// which would otherwise take their digits and strand the signs and endings. For example
// "$1,234.50" becomes "$1234.50", then "1234 dollars, 50 cents", then "twelve thirty-four dollars,
// fifty cents".
std::string normalizeNumbers(std::string_view text) {
    const Expressions& e = expressions();
    std::string s = e.commaNumber.replacingMatches(fractionCharactersWithDigits(text),
                                                   [](const std::vector<std::string>& g) { return replaceAll(g[1], ",", ""); });
    // The amount stays in digits for the last pass to read.
    s = e.pounds.replacingMatches(s, [](const std::vector<std::string>& g) { return g[1] + " pounds"; });
    s = e.dollars.replacingMatches(s, [](const std::vector<std::string>& g) { return expandDollars(g[1]); });
    // A side too long for a number stays as written, for the number pass to read digit by digit:
    // read as 0 or 1 it lost every digit.
    s = e.fraction.replacingMatches(s, [](const std::vector<std::string>& g) -> std::optional<std::string> {
        const auto numerator = parseInteger(g[1]), denominator = parseInteger(g[2]);
        if (!numerator || !denominator) return std::nullopt;
        return expandFraction(*numerator, *denominator);
    });
    // The digits after the point are spaced apart so that each is read on its own.
    s = e.decimal.replacingMatches(s, [](const std::vector<std::string>& g) {
        const auto point = g[1].find('.');
        std::string fraction;
        // "3.14" becomes "3 point 1 4"; joined digits would be read by the last pass as fourteen.
        for (const char c : g[1].substr(point + 1)) fraction += (fraction.empty() ? "" : " ") + std::string(1, c);
        return g[1].substr(0, point) + " point " + fraction;
    });
    // Runs after the decimal pass, so "3.5%" arrives as "3 point 5%" and the match covers its last
    // digit and the sign.
    s = e.percent.replacingMatches(s, [](const std::vector<std::string>& g) { return replaceAll(g[1], "%", " percent"); });
    s = e.ordinal.replacingMatches(s, [](const std::vector<std::string>& g) { return " " + ordinalWords(g[0]) + " "; });
    s = e.number.replacingMatches(s, [](const std::vector<std::string>& g) -> std::string {
        const auto value = parseInteger(g[0]);
        return value ? expandNumber(*value) : digitByDigit(g[0]);
    });
    return s;
}

std::string cardinalWords(std::int64_t n) {
    // Negating in unsigned arithmetic is defined for the lowest 64-bit value too, whose magnitude
    // no signed value can hold.
    if (n < 0) return "minus " + cardinal(0 - static_cast<std::uint64_t>(n));
    return cardinal(static_cast<std::uint64_t>(n));
}

// "21st" gives 21, then "twenty-one", then "twenty-first". The ending is not compared with the
// number, so "21th" reads the same. Digits that do not parse come back as written and are left to
// the number pass.
std::string ordinalWords(std::string_view text) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    const auto value = parseInteger(text.substr(0, digits));
    if (!value) return std::string(text);
    return ordinalize(cardinalWords(*value));
}

// Changes just the last word, found after the last blank or hyphen: "twenty-one" becomes
// "twenty-first", "one hundred" becomes "one hundredth" and "twenty" becomes "twentieth".
std::string ordinalize(std::string_view words) {
    const auto separator = words.find_last_of(" -");
    const std::string_view last = separator == std::string_view::npos ? words : words.substr(separator + 1);
    std::string ordinal;
    for (const auto& [word, irregular] : irregularOrdinals)
        if (last == word) ordinal = irregular;
    if (ordinal.empty()) {
        if (!last.empty() && last.back() == 'y') ordinal = std::string(last.substr(0, last.size() - 1)) + "ieth";
        else ordinal = std::string(last) + "th";
    }
    if (separator == std::string_view::npos || separator == 0) return ordinal; // no head
    return std::string(words.substr(0, separator + 1)) + ordinal;
}

// Examples of the year style: 1984 is "nineteen eighty-four", 1905 "nineteen oh five", 1900
// "nineteen hundred", 2005 "two thousand five" and 2010 "twenty ten". Outside 1001 to 2999 the
// plain cardinal is used, so 1000 stays "one thousand". The blanks on both sides keep the words
// apart from letters that touched the digits.
std::string expandNumber(std::int64_t n) {
    if (n >= 1001 && n <= 2999) {
        if (n == 2000) return " two thousand ";
        if (n >= 2001 && n <= 2009) return " two thousand " + cardinalWords(n % 100) + " ";
        const std::int64_t h = n / 100, r = n % 100;
        if (r == 0) return " " + cardinalWords(h) + " hundred ";
        if (r <= 9) return " " + cardinalWords(h) + " oh " + cardinalWords(r) + " ";
        return " " + cardinalWords(h) + " " + cardinalWords(r) + " ";
    }
    return " " + cardinalWords(n) + " ";
}

// Halves and quarters have words of their own, singular for a numerator of 1: 1/4 is "one quarter"
// and 3/4 "three quarters". Other denominators go through ordinalize, so 1/3 is "one third".
std::string expandFraction(std::int64_t n, std::int64_t d) {
    if (n == 1) {
        if (d == 2) return " one half ";
        if (d == 4) return " one quarter ";
        return " one " + ordinalize(cardinalWords(d)) + " ";
    }
    if (d == 4) return " " + cardinalWords(n) + " quarters ";
    if (d == 2) return " " + cardinalWords(n) + " halves ";
    return " " + cardinalWords(n) + " " + ordinalize(cardinalWords(d)) + " ";
}

// Splits the amount at its points into dollars and cents and leaves both in digits for the number
// pass. A part that is zero is not said, so "$5.00" gives "5 dollars" and "$0.50" gives "50
// cents".
std::string expandDollars(std::string_view amount) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const auto dot = amount.find('.', start);
        pieces.push_back(amount.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // With two or more points this is no price, so the text is kept whole and just gets the word
    // after it.
    if (pieces.size() > 2) return " " + std::string(amount) + " dollars ";
    const std::int64_t d = parseInteger(pieces[0]).value_or(0);
    std::int64_t c = pieces.size() > 1 ? parseInteger(pieces[1]).value_or(0) : 0;
    // "$1.5" is a dollar and fifty cents: a single cents digit counts tens.
    if (pieces.size() > 1 && pieces[1].size() == 1) c *= 10;
    const std::string dollar = d == 1 ? "dollar" : "dollars";
    const std::string cent = c == 1 ? "cent" : "cents";
    // The comma makes the phoneme converter end a clause between dollars and cents.
    if (d != 0 && c != 0) return " " + std::to_string(d) + " " + dollar + ", " + std::to_string(c) + " " + cent + " ";
    if (d != 0) return " " + std::to_string(d) + " " + dollar + " ";
    if (c != 0) return " " + std::to_string(c) + " " + cent + " ";
    return " zero dollars ";
}

} // namespace kelvane::LuxTtsEnglishNormalizer
