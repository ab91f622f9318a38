/*
 * Turns short written values into English words, with one reader per say-as kind. The dispatcher
 * at the end trims the content and picks the reader; the numeric readers pull digits out of the
 * text, parse them to 64-bit integers and build words from cardinalWords, ordinalWord and
 * yearWords. The last two build on cardinalWords, so number wording comes from one shared ICU
 * formatter behind a mutex. Where a number does not parse or fit, the written text comes back, and
 * the digits left in it show that no reading took place.
 */
#include "speech/TTS/SSML/SayAsInterpreter.h"

#include "platform/text/DecimalInteger.h"
#include "platform/text/UnicodeText.h"
#include "speech/Shared/StringUtils.h"
#include "speech/TTS/Shared/IcuRegex.h"
#include "speech/TTS/Shared/TtsText.h"

#include <unicode/locid.h>
#include <unicode/rbnf.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace kelvane::SayAsInterpreter {

namespace {

using tolvek::text::parseSignedDecimal;

// Indexed by the number itself; slot 0 is a filler that ordinalWord keeps out with its test for n
// >= 1.
constexpr std::array<std::string_view, 20> ordinalWords = {
    "",      "first",    "second",  "third",      "fourth",     "fifth",     "sixth",     "seventh",     "eighth",     "ninth",
    "tenth", "eleventh", "twelfth", "thirteenth", "fourteenth", "fifteenth", "sixteenth", "seventeenth", "eighteenth", "nineteenth"};

// Indexed by month number. The range check in date comes before the lookup, so the empty slot 0 is
// not reached.
constexpr std::array<std::string_view, 13> monthNames = {"",     "January", "February",  "March",   "April",    "May",     "June",
                                                         "July", "August",  "September", "October", "November", "December"};

constexpr std::array<std::string_view, 10> digitWords = {"zero", "one", "two",   "three", "four",
                                                         "five", "six", "seven", "eight", "nine"};

// The spell-out formatter, built once. ICU does not promise that one formatter may format
// on several threads at once, so calls take turns.
struct SpellOut {
    // Held around the format call. The pointer below is set in the constructor and not changed
    // afterwards, so testing it for null needs no lock.
    std::mutex lock;
    std::unique_ptr<icu::RuleBasedNumberFormat> format;

    SpellOut() {
        UErrorCode status = U_ZERO_ERROR;
        format = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"), status);
        // A null format marks a failed set-up; cardinalWords then falls back to plain digits
        // instead of words.
        if (U_FAILURE(status)) {
            format.reset();
            return;
        }
        format->setMaximumFractionDigits(0);
        format->setRoundingMode(icu::NumberFormat::kRoundDown);
    }
};

SpellOut& spellOut() {
    // Built on first use. C++ initialises a function-local static once, even when several threads
    // arrive together.
    static SpellOut shared;
    return shared;
}

std::string cardinalWords(std::int64_t n) {
    SpellOut& formatter = spellOut();
    if (!formatter.format) return std::to_string(n);
    icu::UnicodeString words;
    {
        // The lock covers formatting alone; `words` is local, so the conversion to UTF-8 can run
        // outside it.
        std::lock_guard guard(formatter.lock);
        formatter.format->format(static_cast<int64_t>(n), words);
    }
    std::string out;
    words.toUTF8String(out);
    return out;
}

bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// `words` with its final `from` replaced by `to`, when it ends with `from`.
bool replaceEnding(std::string& words, std::string_view from, std::string_view to) {
    if (!endsWith(words, from)) return false;
    words.replace(words.size() - from.size(), from.size(), to);
    return true;
}

// Takes 1 to 19 from the table. A larger number is spelled as a cardinal and only its ending is
// changed: 21 goes from "twenty-one" to "twenty-first", 24 simply gains "th". Zero misses the
// table and becomes "zeroth".
std::string ordinalWord(std::int64_t n) {
    if (n >= 1 && n <= 19) return std::string(ordinalWords[static_cast<std::size_t>(n)]);
    std::string words = cardinalWords(n);
    if (words.empty()) return std::to_string(n) + "th";
    const std::int64_t lastTwo = n % 100;
    // Tested before the last digit, because 111 ends in the digit 1 but its words end in "eleven",
    // not "one".
    if (lastTwo >= 11 && lastTwo <= 13) {
        // replaceEnding leaves `words` alone when it returns false, so the chain can try endings
        // in turn: 112 fails on "eleven", then becomes "one hundred twelfth".
        if (replaceEnding(words, "eleven", "eleventh") || replaceEnding(words, "twelve", "twelfth") ||
            replaceEnding(words, "thirteen", "thirteenth")) {
            return words;
        }
        return words + "th";
    }
    bool replaced = false;
    switch (n % 10) {
    case 1: replaced = replaceEnding(words, "one", "first"); break;
    case 2: replaced = replaceEnding(words, "two", "second"); break;
    case 3: replaced = replaceEnding(words, "three", "third"); break;
    case 5: replaced = replaceEnding(words, "five", "fifth"); break;
    case 8: replaced = replaceEnding(words, "eight", "eighth"); break;
    case 9: replaced = replaceEnding(words, "nine", "ninth"); break;
    // Tens end in "y", so 20 becomes "twentieth". 100 ends in "hundred", nothing is replaced, and
    // the last line makes it "one hundredth".
    case 0: replaced = replaceEnding(words, "y", "ieth"); break;
    default: break;
    }
    return replaced ? words : words + "th";
}

// The one year reading of the package's English readers (the normaliser's fallback rules
// read their years through it). A year in the first ten of its thousand is said as a number:
// "one thousand five", "two thousand", "three thousand", never "ten oh five" or "thirty
// hundred".
std::string yearWords(std::int64_t n) {
    // The split into two pairs needs exactly four digits. The remainder test catches 2000 to 2009
    // but lets 1905 through, as its remainder is 905.
    if (n < 1000 || n > 9999 || n % 1000 < 10) return cardinalWords(n);
    const std::int64_t hi = n / 100;
    const std::int64_t lo = n % 100;
    // 1900 splits into 19 and 0 and reads "nineteen hundred"; 1984 reads "nineteen eighty-four"
    // and 1905 "nineteen oh five".
    if (lo == 0) return cardinalWords(hi) + " hundred";
    if (lo >= 10) return cardinalWords(hi) + " " + cardinalWords(lo);
    return cardinalWords(hi) + " oh " + cardinalWords(lo);
}

// The characters of `text` that are numbers (any numeric type), plus those in `extra`.
std::string keepingNumbers(const std::string& text, std::string_view extra = {}) {
    std::string kept;
    for (const std::string& character : StringUtils::characters(text)) {
        // Works on whole characters, so a numeral of several bytes is kept in one piece, while
        // `extra` can match one-byte characters only. "1,234" becomes "1234", which is how
        // grouping commas disappear before parsing.
        if (TtsText::isNumber(TtsText::firstScalar(character)) ||
            (character.size() == 1 && extra.find(character[0]) != std::string_view::npos)) {
            kept += character;
        }
    }
    return kept;
}

std::string joined(const std::vector<std::string>& words, std::string_view separator = " ") {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += separator;
        out += words[i];
    }
    return out;
}

// Says each ASCII digit by itself and skips everything else: "4-07" gives "four zero seven".
// Without such digits the result is empty.
std::string digitsReading(const std::string& text) {
    std::vector<std::string> words;
    for (const std::string& character : StringUtils::characters(text)) {
        if (character.size() == 1 && character[0] >= '0' && character[0] <= '9') {
            words.emplace_back(digitWords[static_cast<std::size_t>(character[0] - '0')]);
        }
    }
    return joined(words);
}

// A number with one decimal point between digits ("3.5", "-1,234.05") reads as its integer
// part, "point" and each fractional digit; "3.5" read as a whole integer would be another
// number.
std::optional<std::string> decimalReading(const std::string& text) {
    const std::vector<std::string> characters = StringUtils::characters(text);
    std::optional<std::size_t> point;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        if (characters[i] != ".") continue;
        // A second point, as in "1.2.3", rules out a decimal.
        if (point) return std::nullopt;
        point = i;
    }
    // Both neighbours of the point are read next, so it may be neither the first nor the last
    // character.
    if (!point || *point == 0 || *point + 1 >= characters.size()) return std::nullopt;
    if (!TtsText::isNumber(TtsText::firstScalar(characters[*point - 1])) ||
        !TtsText::isNumber(TtsText::firstScalar(characters[*point + 1]))) {
        return std::nullopt;
    }
    std::string before, after;
    for (std::size_t i = 0; i < *point; ++i) before += characters[i];
    for (std::size_t i = *point + 1; i < characters.size(); ++i) after += characters[i];
    // "-1,234.05" gives "-1234" here and "05" below. The number found before the point is kept, so
    // the integer part is not empty when its first character is looked at.
    const std::string integerPart = keepingNumbers(before, "-");
    const std::string fractionPart = keepingNumbers(after);
    const std::optional<std::int64_t> integer = parseSignedDecimal(integerPart);
    if (!integer || fractionPart.empty()) return std::nullopt;
    // digitsReading skips anything but ASCII digits, so another kind of numeral would silently
    // drop out of the fraction.
    for (const char c : fractionPart) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // "-0.5" keeps its sign although the integer part alone reads "zero".
    const std::string sign = *integer == 0 && integerPart.front() == '-' ? "minus " : "";
    return sign + cardinalWords(*integer) + " point " + digitsReading(fractionPart);
}

std::string cardinal(const std::string& text) {
    // The decimal reading goes first because keepingNumbers drops the point, which would turn
    // "3.5" into 35.
    if (const std::optional<std::string> decimal = decimalReading(text)) return *decimal;
    if (const std::optional<std::int64_t> value = parseSignedDecimal(keepingNumbers(text, "-"))) return cardinalWords(*value);
    return text;
}

std::string ordinal(const std::string& text) {
    // Letters are dropped before parsing, so "21st" and "21" both read "twenty-first".
    if (const std::optional<std::int64_t> value = parseSignedDecimal(keepingNumbers(text))) return ordinalWord(*value);
    return text;
}

std::string year(const std::string& text, const std::string& content) {
    const std::string digits = keepingNumbers(text);
    const std::optional<std::int64_t> value = digits.empty() ? std::nullopt : parseSignedDecimal(digits);
    return value ? yearWords(*value) : content;
}

// Puts a space between characters, not bytes: "AB1" becomes "A B 1".
std::string characterReading(const std::string& text) { return joined(StringUtils::characters(text)); }

// Each run of digits is one component, whatever stands between the runs, and the format says which
// is which. "2024-03-05" with "ymd" gives 2024, 3 and 5, read as "twenty twenty-four March fifth".
std::string date(const std::string& text, const std::optional<std::string>& format) {
    static const IcuRegex digitPattern("\\d+");
    std::vector<std::int64_t> components;
    for (const IcuRegex::Match& match : digitPattern.allMatches(icu::UnicodeString::fromUTF8(text))) {
        std::string digits;
        match.groups[0].toUTF8String(digits);
        if (const std::optional<std::int64_t> value = parseSignedDecimal(digits)) components.push_back(*value);
    }
    if (components.empty()) return text;
    // A missing format and an unknown one both end up as month, day, year.
    const std::string order = format ? tolvek::text::unicodeLowercased(*format) : "mdy";

    // Each format: the parts in reading order; 'm' month, 'd' day, 'y' year, each naming
    // the component it takes.
    struct Part {
        char kind;
        std::size_t component;
    };
    std::vector<Part> parts;
    if (order == "dmy") parts = {{'d', 0}, {'m', 1}, {'y', 2}};
    else if (order == "ymd") parts = {{'y', 0}, {'m', 1}, {'d', 2}};
    else if (order == "md") parts = {{'m', 0}, {'d', 1}};
    else if (order == "dm") parts = {{'d', 0}, {'m', 1}};
    else if (order == "y") parts = {{'y', 0}};
    else if (order == "m") parts = {{'m', 0}};
    else if (order == "d") parts = {{'d', 0}};
    else parts = {{'m', 0}, {'d', 1}, {'y', 2}};
    // Keeps the indexing below in range. Components beyond those the format names are ignored:
    // "3/5/2024" with "md" reads "March fifth".
    if (components.size() < parts.size()) return text;

    std::vector<std::string> words;
    for (const Part& part : parts) {
        const std::int64_t value = components[part.component];
        switch (part.kind) {
        case 'm':
            // Returning here throws away the words gathered so far, so a month of 13 gives back
            // the whole text and not half a date.
            if (value < 1 || value > 12) return text;
            words.emplace_back(monthNames[static_cast<std::size_t>(value)]);
            break;
        case 'd': words.push_back(ordinalWord(value)); break;
        default: words.push_back(yearWords(value)); break;
        }
    }
    return joined(words);
}

std::string clockTime(const std::string& text) {
    std::vector<std::int64_t> pieces;
    for (const std::string& piece : TtsText::splitDroppingEmpty(text, ':')) {
        if (const std::optional<std::int64_t> value = parseSignedDecimal(TtsText::trimmingSpacesAndTabs(piece))) {
            pieces.push_back(*value);
        }
    }
    if (pieces.size() < 2) return text;
    const std::int64_t hour = pieces[0];
    const std::int64_t minute = pieces[1];
    // The minute decides the form: "3:00" gives "three o'clock", "3:05" "three oh five" and "3:45"
    // "three forty-five".
    if (minute == 0) return cardinalWords(hour) + " o'clock";
    if (minute >= 1 && minute <= 9) return cardinalWords(hour) + " oh " + cardinalWords(minute);
    return cardinalWords(hour) + " " + cardinalWords(minute);
}

// Reads an apostrophe after digits as minutes and a double quote as seconds: 5'30" gives "five
// minutes thirty seconds".
std::string duration(const std::string& text) {
    static const IcuRegex minutePattern("(\\d+)'");
    static const IcuRegex secondPattern("(\\d+)\"");
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    const auto amount = [&](const IcuRegex& pattern) -> std::int64_t {
        const std::optional<IcuRegex::Match> match = pattern.firstMatch(unicode);
        // An absent unit counts as zero and is left out below; when both are zero the text comes
        // back as written.
        if (!match) return 0;
        std::string digits;
        match->groups[1].toUTF8String(digits);
        return parseSignedDecimal(digits).value_or(0);
    };
    const std::int64_t minutes = amount(minutePattern);
    const std::int64_t seconds = amount(secondPattern);
    std::vector<std::string> parts;
    if (minutes >= 1) parts.push_back(cardinalWords(minutes) + (minutes == 1 ? " minute" : " minutes"));
    if (seconds > 0) parts.push_back(cardinalWords(seconds) + (seconds == 1 ? " second" : " seconds"));
    return parts.empty() ? text : joined(parts);
}

std::string time(const std::string& text) {
    // Quote marks are tested before the colon, so a text holding both is read as a duration.
    if (text.find('\'') != std::string::npos || text.find('"') != std::string::npos) return duration(text);
    if (text.find(':') != std::string::npos) return clockTime(text);
    return text;
}

std::optional<std::string> fractionWords(const std::string& text) {
    const std::vector<std::string> pieces = TtsText::splitDroppingEmpty(text, '/');
    if (pieces.size() != 2) return std::nullopt;
    const std::optional<std::int64_t> numerator = parseSignedDecimal(TtsText::trimmingSpacesAndTabs(pieces[0]));
    const std::optional<std::int64_t> denominator = parseSignedDecimal(TtsText::trimmingSpacesAndTabs(pieces[1]));
    // The denominator is said as an ordinal, which has no sensible form below one.
    if (!numerator || !denominator || *denominator < 1) return std::nullopt;
    const std::int64_t n = *numerator;
    // Halves and quarters need their own words, since ordinalWord would give "second" and
    // "fourth".
    if (*denominator == 2) return n == 1 ? "one half" : cardinalWords(n) + " halves";
    if (*denominator == 4) return n == 1 ? "one quarter" : cardinalWords(n) + " quarters";
    // The numerator decides the plural: "1/3" gives "one third" and "2/3" "two thirds".
    return cardinalWords(n) + " " + ordinalWord(*denominator) + (n == 1 ? "" : "s");
}

std::string fraction(const std::string& text) {
    std::string spaced = text;
    for (char& c : spaced) {
        // Makes "1+3/4" and "1 3/4" the same, both read as "one and three quarters".
        if (c == '+') c = ' ';
    }
    const std::vector<std::string> pieces = TtsText::splitDroppingEmpty(spaced, ' ');
    if (pieces.size() == 2) {
        const std::optional<std::int64_t> whole = parseSignedDecimal(pieces[0]);
        const std::optional<std::string> part = fractionWords(pieces[1]);
        if (whole && part) return cardinalWords(*whole) + " and " + *part;
    }
    // Goes back to the unsplit text, so spaces around the slash do no harm: "3 / 4" makes three
    // pieces above, but here it splits at the slash into two that are trimmed, giving "three
    // quarters".
    return fractionWords(text).value_or(text);
}

} // namespace

// Lowercases and trims the kind once so the tests can compare exactly. The readers get the trimmed
// text; year also takes the raw content, which it returns on failure.
std::string interpret(const std::string& content, const std::string& interpretAs, const std::optional<std::string>& format) {
    const std::string kind = tolvek::text::unicodeLowercased(TtsText::trimmingSpacesAndTabs(interpretAs));
    const std::string text = TtsText::trimmingSpacesAndTabs(content);
    if (kind == "characters" || kind == "spell-out") return characterReading(text);
    if (kind == "cardinal" || kind == "number") return cardinal(text);
    if (kind == "ordinal") return ordinal(text);
    if (kind == "year") return year(text, content);
    if (kind == "digits") return digitsReading(text);
    if (kind == "date") return date(text, format);
    if (kind == "time") return time(text);
    if (kind == "telephone") return digitsReading(keepingNumbers(text));
    if (kind == "fraction") return fraction(text);
    return content;
}

} // namespace kelvane::SayAsInterpreter
