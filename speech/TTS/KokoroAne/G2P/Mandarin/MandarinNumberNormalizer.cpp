/*
 * Rewrites the numbers in a text as Chinese readings by running an ordered list of regex rules,
 * each over the whole output of the one before. Dates, times, currency, percentages and fractions
 * come first, and plain decimals and integers take what is left. A rule picks between two
 * readings: digitString names the digits one by one, as for years, while cardinal reads a quantity
 * with its units. decimal joins the two, a cardinal before the point and single digits after it.
 * Text without digits passes through unchanged.
 */
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.h"

#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinText.h"
#include "speech/TTS/Shared/IcuRegex.h"

#include <unicode/uchar.h>

#include <array>
#include <charconv>
#include <functional>
#include <optional>
#include <vector>

namespace kelvane::MandarinNumberNormalizer {

namespace {

const std::array<const char*, 10> digits = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
// Indexed by the position of a four-digit group, lowest first; each step is a factor of 10000. The
// number of entries sets the largest value cardinalMagnitude reads with units.
const std::array<const char*, 4> groupUnits = {"", "万", "亿", "兆"};

std::optional<std::int64_t> parseInt64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::string_view body = s;
    bool negative = false;
    // The sign is taken off by hand because the magnitude is parsed unsigned. One sign at most is
    // accepted: in "+-5" the second one fails the digit test.
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return std::nullopt;
    for (const char c : body)
        if (c < '0' || c > '9') return std::nullopt;
    // Read as the magnitude, so "-9223372036854775808" fits as it does in the type.
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), magnitude);
    if (error != std::errc() || end != body.data() + body.size()) return std::nullopt;
    // Parsing has already failed above 64 bits; this narrows the range to the signed type, 2^63 -
    // 1 for positive input and 2^63 for negative.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (magnitude > limit) return std::nullopt;
    if (!negative) return static_cast<std::int64_t>(magnitude);
    // Negating 2^63 in the signed type would overflow, so that one value is returned as a
    // constant.
    return magnitude == limit ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
}

// Reads one group of up to four digits, without its 万 or 亿. A gap between non-zero digits is read
// as one 零 however many zeros it spans, and trailing zeros are silent: 1005 is 一千零五, 1050 is 一千零五十
// and 1500 is 一千五百. Zero or less gives an empty string.
std::string fourDigitChunk(int n, bool isHighest) {
    std::string out;
    if (n <= 0) return out;
    const int th = n / 1000, h = n / 100 % 10, t = n / 10 % 10, u = n % 10;
    // Used after a hundreds digit, where a missing ten must be voiced: 105 gives 一百零五, 150 gives
    // 一百五十, and 100 adds nothing.
    const auto tensAndUnits = [&] {
        if (t >= 1) {
            out += digits[static_cast<std::size_t>(t)];
            out += "十";
            if (u >= 1) out += digits[static_cast<std::size_t>(u)];
        } else if (u >= 1) {
            out += "零";
            out += digits[static_cast<std::size_t>(u)];
        }
    };
    if (n >= 1000) {
        out += digits[static_cast<std::size_t>(th)];
        out += "千";
        if (h >= 1) {
            out += digits[static_cast<std::size_t>(h)];
            out += "百";
            tensAndUnits();
        } else if (t >= 1) {
            out += "零";
            out += digits[static_cast<std::size_t>(t)];
            out += "十";
            if (u >= 1) out += digits[static_cast<std::size_t>(u)];
        } else if (u >= 1) {
            out += "零";
            out += digits[static_cast<std::size_t>(u)];
        }
    } else if (h >= 1) {
        out += digits[static_cast<std::size_t>(h)];
        out += "百";
        tensAndUnits();
    } else if (t >= 1) {
        // The leading 一 is dropped only at the start of the number: 12 is 十二, but the lower group
        // of 120012 is 一十二, giving 十二万零一十二.
        if (!(t == 1 && isHighest)) out += digits[static_cast<std::size_t>(t)];
        out += "十";
        if (u >= 1) out += digits[static_cast<std::size_t>(u)];
    } else {
        out += digits[static_cast<std::size_t>(u)];
    }
    return out;
}

// The reading of a magnitude. Taking it unsigned lets the most negative value be read too,
// without ever negating it in the signed type.
std::string cardinalMagnitude(std::uint64_t n) {
    if (n == 0) return digits[0];
    std::vector<int> groups;
    // Splits from the low end, so groups[0] holds the last four digits: 120012 becomes {12, 12}.
    for (std::uint64_t rest = n; rest > 0; rest /= 10000) groups.push_back(static_cast<int>(rest % 10000));
    // From 10^16 on there is no unit for the top group, so the digits are read one by one.
    if (groups.size() > groupUnits.size()) return digitString(std::to_string(n));
    std::string out;
    bool written = false;
    for (std::size_t i = groups.size(); i-- > 0;) {
        const int value = groups[i];
        // An empty group gets neither digits nor unit. The 零 then comes from the next non-zero
        // group if that is below 1000: 100000005 has groups 1, 0, 5 and reads 一亿零五.
        if (value == 0) continue;
        if (written && value < 1000) out += "零";
        out += fourDigitChunk(value, !written);
        out += groupUnits[i];
        written = true;
    }
    return out;
}

// Leading zeros disappear in the parse, so "05" reads 五. Digits that parseInt64 refuses, such as a
// value beyond 64 bits, come back as they were.
std::string intToHanzi(const std::string& s) {
    const auto value = parseInt64(s);
    return value ? cardinal(*value) : s;
}

using Groups = std::vector<std::string>;

struct Rule {
    const char* pattern;
    std::function<std::string(const Groups&)> transform;
};

const std::vector<std::pair<IcuRegex, std::function<std::string(const Groups&)>>>& pipeline() {
    // Built on the first call and shared afterwards, so the patterns are compiled once;
    // initialisation of a local static is thread-safe.
    static const auto rules = [] {
        // The order matters, because a rule turns digits into Han numerals that later \d patterns
        // no longer match. "2024/5/1" must meet the date rule before the fraction rule, "3:05:10"
        // the three-part time before the two-part one, and "3.5%" the percent rule before the
        // plain decimal. Were the last rule first, the year 2024 would read 二千零二十四 instead of
        // 二零二四. In the transforms g[0] is the whole match and g[1] onwards are the captures.
        const std::vector<Rule> table = {
            {R"((\d{4})年(\d{1,2})月(\d{1,2})[日号])",
             [](const Groups& g) { return digitString(g[1]) + "年" + intToHanzi(g[2]) + "月" + intToHanzi(g[3]) + "日"; }},
            {R"((\d{4})年(\d{1,2})月)", [](const Groups& g) { return digitString(g[1]) + "年" + intToHanzi(g[2]) + "月"; }},
            {R"((\d{4})[-/](\d{1,2})[-/](\d{1,2})\b)",
             [](const Groups& g) { return digitString(g[1]) + "年" + intToHanzi(g[2]) + "月" + intToHanzi(g[3]) + "日"; }},
            {R"((\d{4})年)", [](const Groups& g) { return digitString(g[1]) + "年"; }},
            {R"((\d{1,2}):(\d{2}):(\d{2}))",
             [](const Groups& g) { return intToHanzi(g[1]) + "点" + intToHanzi(g[2]) + "分" + intToHanzi(g[3]) + "秒"; }},
            {R"((\d{1,2}):(\d{2}))", [](const Groups& g) { return intToHanzi(g[1]) + "点" + intToHanzi(g[2]) + "分"; }},
            {R"([¥￥](\d+(?:\.\d+)?))", [](const Groups& g) { return decimal(g[1]) + "元"; }},
            {R"(\$(\d+(?:\.\d+)?))", [](const Groups& g) { return decimal(g[1]) + "美元"; }},
            {R"(€(\d+(?:\.\d+)?))", [](const Groups& g) { return decimal(g[1]) + "欧元"; }},
            {R"(£(\d+(?:\.\d+)?))", [](const Groups& g) { return decimal(g[1]) + "英镑"; }},
            {R"((\d+(?:\.\d+)?)%)", [](const Groups& g) { return "百分之" + decimal(g[1]); }},
            {R"((\d+)/(\d+))", [](const Groups& g) { return intToHanzi(g[2]) + "分之" + intToHanzi(g[1]); }},
            {R"(\d+\.\d+)", [](const Groups& g) { return decimal(g[0]); }},
            {R"(\d+)", [](const Groups& g) { return intToHanzi(g[0]); }},
        };
        std::vector<std::pair<IcuRegex, std::function<std::string(const Groups&)>>> compiled;
        compiled.reserve(table.size());
        for (const Rule& rule : table) compiled.emplace_back(IcuRegex(rule.pattern), rule.transform);
        return compiled;
    }();
    return rules;
}

} // namespace

std::string normalize(std::string_view text) {
    std::string out(text);
    for (const auto& [regex, transform] : pipeline())
        out = regex.replacingMatches(out, [&](const Groups& groups) -> std::optional<std::string> { return transform(groups); });
    return out;
}

std::string cardinal(std::int64_t n) {
    // Unsigned subtraction wraps, so the most negative value yields its magnitude 2^63 without
    // signed overflow.
    if (n < 0) return "负" + cardinalMagnitude(0 - static_cast<std::uint64_t>(n));
    return cardinalMagnitude(static_cast<std::uint64_t>(n));
}

std::string decimal(std::string_view s) {
    const std::size_t point = s.find('.');
    const std::string integerPart(s.substr(0, point));
    const auto integerValue = parseInt64(integerPart);
    // An integer part too large for 64 bits is still read, digit by digit.
    const std::string integerReading = integerValue ? cardinal(*integerValue) : digitString(integerPart);
    if (point == std::string_view::npos) return integerReading;
    // Trailing zeros are cut but one digit is kept, so "3.50" reads 三点五 and "3.00" shrinks to "0"
    // and reads just 三. Inner zeros stay: "3.05" is 三点零五.
    std::string fraction(s.substr(point + 1));
    while (fraction.size() >= 2 && fraction.back() == '0') fraction.pop_back();
    if (fraction.empty() || fraction == "0") return integerReading;
    return integerReading + "点" + digitString(fraction);
}

std::string digitString(std::string_view s) {
    std::string out;
    for (const std::string& character : MandarinText::characters(s)) {
        if (character == "-") {
            out += "负";
            continue;
        }
        if (character == ".") {
            out += "点";
            continue;
        }
        const std::vector<char32_t> scalars = MandarinText::scalars(character);
        if (scalars.size() != 1) continue;
        // The Unicode numeric value covers more than ASCII, so a full-width ５ reads 五 as well.
        const double value = u_getNumericValue(static_cast<UChar32>(scalars[0]));
        if (value == U_NO_NUMERIC_VALUE) continue;
        // Only the whole values 0 to 9 match. A character worth 10 or one half adds nothing, and
        // neither does one without a numeric value.
        for (int digit = 0; digit <= 9; ++digit)
            if (value == digit) out += digits[static_cast<std::size_t>(digit)];
    }
    return out;
}

} // namespace kelvane::MandarinNumberNormalizer
