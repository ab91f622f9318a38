/*
 * Rewrites numbers in English text as words. The front-end entry brings the text to its reading
 * form and tries the grammar first; if that gives nothing new, an ordered table of regex rules
 * takes over. Each rule passes its captured groups to a transform, which gets its words from
 * SayAsInterpreter or returns nothing to decline. Every rule runs on the text the earlier ones
 * left, so the order of the table is part of the behaviour.
 */
#include "speech/TTS/Shared/EnglishTextNormalizer.h"

#include "platform/text/DecimalInteger.h"
#include "platform/text/UnicodeText.h"
#include "platform/text/Utf8.h"
#include "speech/TTS/SSML/SayAsInterpreter.h"
#include "speech/TTS/Shared/IcuRegex.h"
#include "speech/TTS/Shared/TtsText.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kelvane::EnglishTextNormalizer {

namespace {

using Groups = std::vector<std::string>;
using tolvek::text::parseSignedDecimal;

// The say-as reading of a kind; nothing when digits are left (the reading did not happen).
std::optional<std::string> words(const std::string& content, const char* kind) {
    std::string reading = SayAsInterpreter::interpret(content, kind, std::nullopt);
    // Relies on the interpreter giving back the written text when it cannot read it.
    if (TtsText::containsNumber(reading)) return std::nullopt;
    return reading;
}

// The same with every hyphen a space ("twenty-one" -> "twenty one").
std::optional<std::string> cleanWords(const std::string& content, const char* kind) {
    std::optional<std::string> reading = words(content, kind);
    if (reading) {
        for (char& c : *reading) {
            if (c == '-') c = ' ';
        }
    }
    return reading;
}

// Only the last word changes: "nineteen eighty" becomes "nineteen eighties" and "nineteen hundred"
// becomes "nineteen hundreds". The split drops empty pieces, so the last one has a final character
// to look at.
std::string pluralisingLastWord(const std::string& text) {
    std::vector<std::string> pieces = TtsText::splitDroppingEmpty(text, ' ');
    if (pieces.empty()) return text;
    std::string& last = pieces.back();
    if (last.back() == 'y') last.replace(last.size() - 1, 1, "ies");
    else last += "s";
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) out += (i ? " " : "") + pieces[i];
    return out;
}

// The groups are hour, minute and the first letter of the marker: "3:05 PM" gives "three oh five p
// m".
std::optional<std::string> meridiemTime(const Groups& g) {
    const std::optional<std::string> time = cleanWords(g[1] + ":" + g[2], "time");
    if (!time) return std::nullopt;
    return *time + (tolvek::text::unicodeLowercased(g[3]) == "p" ? " p m" : " a m");
}

std::optional<std::string> decade(const Groups& g) {
    const std::string& digits = g[1];
    const std::optional<std::int64_t> value = parseSignedDecimal(digits);
    // A decade must end in 0 and not be zero, so "85s" and "00s" are declined.
    if (digits.back() != '0' || !value || *value == 0) return std::nullopt;
    // "1000s" are thousands of something far more often than a decade; the other round
    // thousands are said as numbers by the year reading ("the three thousands", never
    // "thirty hundreds").
    if (digits == "1000") return std::string("thousands");
    // Four digits read as a year and two as a number: "1980s" gives "nineteen eighties" and "80s"
    // gives "eighties".
    const std::optional<std::string> reading = cleanWords(digits, digits.size() == 4 ? "year" : "cardinal");
    if (!reading || reading->empty()) return std::nullopt;
    return pluralisingLastWord(*reading);
}

std::optional<std::string> decimal(const Groups& g) {
    const std::optional<std::string> integer = cleanWords(g[1], "cardinal");
    if (!integer) return std::nullopt;
    // Read digit by digit so that leading zeros survive: "21.05" gives "twenty one point zero
    // five".
    const std::optional<std::string> fraction = words(g[2], "digits");
    if (!fraction) return std::nullopt;
    return *integer + " point " + *fraction;
}

// Accepts a number only with the suffix that belongs to it: "21st" gives "twenty first", while
// "21th" is declined. 11 to 13 keep "th" despite their last digit.
std::optional<std::string> ordinal(const Groups& g) {
    const std::optional<std::int64_t> value = parseSignedDecimal(g[1]);
    if (!value) return std::nullopt;
    const std::int64_t lastTwo = *value % 100;
    const std::int64_t last = *value % 10;
    const char* expected = "th";
    if (!(lastTwo >= 11 && lastTwo <= 13)) {
        if (last == 1) expected = "st";
        else if (last == 2) expected = "nd";
        else if (last == 3) expected = "rd";
    }
    if (tolvek::text::unicodeLowercased(g[2]) != expected) return std::nullopt;
    return cleanWords(g[1], "ordinal");
}

// Leading zeros would be lost in a parsed number, so "007" is said as "zero zero seven".
std::optional<std::string> leadingZero(const Groups& g) { return words(g[1], "digits"); }

std::optional<std::string> year(const Groups& g) {
    const std::optional<std::int64_t> value = parseSignedDecimal(g[1]);
    // Four digits outside this range are declined and left to the cardinal rule: "3500" becomes
    // "three thousand five hundred".
    if (!value || *value < 1000 || *value > 2099) return std::nullopt;
    // The say-as year reading says the first ten of a thousand as numbers ("one thousand five").
    return cleanWords(g[1], "year");
}

std::optional<std::string> cardinal(const Groups& g) { return cleanWords(g[1], "cardinal"); }

struct Rule {
    IcuRegex pattern;
    std::optional<std::string> (*transform)(const Groups&);
};

const std::vector<Rule>& rules() {
    // Every rule stays off the inside of a token (no letter, digit or separator before it).
    static const std::vector<Rule> table = [] {
        std::vector<Rule> built;
        const std::string notInToken = "(?<![A-Za-z0-9.,:])";
        // Refuses a number that goes on after a separator, so "1.2.3" is not read in part, yet a
        // full stop ending a sentence does not block "1984.".
        const std::string notBeforeSeparatedDigit = "(?![.,:][0-9])";
        built.push_back(
            {IcuRegex(notInToken + "(1[0-2]|[1-9]):([0-5][0-9])\\s*([AaPp])(?:\\.[Mm]\\.?|[Mm])(?![A-Za-z])"), meridiemTime});
        // The apostrophe lies inside the match but outside the group, so "'80s" is replaced
        // together with its mark.
        built.push_back({IcuRegex(notInToken + "'?([0-9]{4}|[0-9]{2})s(?![A-Za-z0-9])"), decade});
        built.push_back({IcuRegex(notInToken + "([0-9]+)\\.([0-9]+)(?![A-Za-z0-9])" + notBeforeSeparatedDigit), decimal});
        built.push_back({IcuRegex(notInToken + "([0-9]+)(st|nd|rd|th)(?![A-Za-z])"), ordinal});
        built.push_back({IcuRegex(notInToken + "(0[0-9]+)(?![A-Za-z0-9])" + notBeforeSeparatedDigit), leadingZero});
        built.push_back({IcuRegex(notInToken + "([0-9]{4})(?![A-Za-z0-9])" + notBeforeSeparatedDigit), year});
        // The broadest pattern comes last; placed earlier it would take "1984" and "007" before
        // the year and leading-zero rules saw them.
        built.push_back({IcuRegex(notInToken + "([0-9]+)(?![A-Za-z0-9])" + notBeforeSeparatedDigit), cardinal});
        return built;
    }();
    return table;
}

} // namespace

std::string normalizeForFrontend(const std::string& text, const GrammarNormalizerBinding& grammar) {
    const std::string read = TtsText::readingForm(text);
    const std::optional<std::string> spoken = grammar.run(read, "en");
    // An unchanged result counts as no result. Once the grammar has changed anything, its text is
    // final and the rules do not run.
    if (spoken && *spoken != read) return *spoken;
    return normalize(read);
}

std::string normalize(const std::string& text) {
    std::string out = text;
    // A number turned into words has no digits left for later patterns to match, so the first rule
    // that accepts it wins.
    for (const Rule& rule : rules()) out = rule.pattern.replacingMatches(out, rule.transform);
    return out;
}

} // namespace kelvane::EnglishTextNormalizer
