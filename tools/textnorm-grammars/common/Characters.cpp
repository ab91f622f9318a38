// Character classes over UTF-8. The grammars read bytes, so a class of characters is a small
// machine reading the one to four bytes of each of its characters.
#include "tools/textnorm-grammars/common/Common.h"

namespace textnorm::tool::common {
namespace {

const std::string kAsciiWhite = " \t\n\v\f\r";
const std::string kAsciiJoining = ".,:/-";
// Symbols such as "%", "+", "#", "=" or "$" are not marks: like letters, they glue a number to
// themselves ("+5", "5$", "x=5"), so the run is read whole or left as written.
const std::string kAsciiOther = "!\"'();?[]`{}";
const std::vector<std::string> kWideWhite = {"\xC2\xA0", "\xE2\x80\xAF"};
const std::vector<std::string> kWideJoining = {"\xE2\x88\x92", "\xE2\x80\x93"}; // minus sign, en dash
const std::vector<std::string> kWideOther = {
    "\xC2\xAB",     "\xC2\xBB",     "\xC2\xBF",     "\xC2\xA1",     // « » ¿ ¡
    "\xE2\x80\x9C", "\xE2\x80\x9D", "\xE2\x80\x9E", "\xE2\x80\x98", // “ ” „ ‘
    "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x94", "\xE2\x80\xA6", // ’ ‚ — …
    "\xE2\x80\xB9", "\xE2\x80\xBA",                                 // ‹ ›
};

// Every character of two or three bytes but `taken` (each of two or three bytes), and every
// character of four: the bytes before the last of a taken character lead to a state whose last
// byte leaves the taken ones out.
Fst wideExcept(const std::vector<std::string>& taken) {
    std::string continuation;
    for (int b = 0x80; b <= 0xBF; ++b) continuation += char(b);
    auto without = [&](const std::string& prefix) {
        std::string bytes;
        for (char b : continuation) {
            bool out = false;
            for (const auto& t : taken) out |= t == prefix + b;
            if (!out) bytes += b;
        }
        return anyOf(bytes);
    };
    auto leads = [&](int first, int last, std::size_t length) {
        std::string plain, special;
        for (int b = first; b <= last; ++b) {
            bool has = false;
            for (const auto& t : taken) has |= t.size() == length && static_cast<unsigned char>(t[0]) == b;
            (has ? special : plain) += char(b);
        }
        return std::make_pair(plain, special);
    };
    std::vector<Fst> parts;
    const auto [plain2, special2] = leads(0xC2, 0xDF, 2);
    if (!plain2.empty()) parts.push_back(seq({anyOf(plain2), anyOf(continuation)}));
    for (char lead : special2) parts.push_back(seq({accept(std::string(1, lead)), without(std::string(1, lead))}));
    const auto [plain3, special3] = leads(0xE0, 0xEF, 3);
    if (!plain3.empty()) parts.push_back(seq({anyOf(plain3), anyOf(continuation), anyOf(continuation)}));
    for (char lead : special3) {
        std::string seconds;
        for (const auto& t : taken)
            if (t.size() == 3 && t[0] == lead && seconds.find(t[1]) == std::string::npos) seconds += t[1];
        std::string others;
        for (char b : continuation)
            if (seconds.find(b) == std::string::npos) others += b;
        parts.push_back(seq({accept(std::string(1, lead)), anyOf(others), anyOf(continuation)}));
        for (char second : seconds) parts.push_back(seq({accept(std::string{lead, second}), without(std::string{lead, second})}));
    }
    parts.push_back(seq({anyOf("\xF0\xF1\xF2\xF3\xF4"), anyOf(continuation), anyOf(continuation), anyOf(continuation)}));
    return compact(alt(std::move(parts)));
}

Fst anyString(const std::vector<std::string>& strings) {
    std::vector<Fst> parts;
    for (const auto& s : strings) parts.push_back(accept(s));
    return alt(std::move(parts));
}

} // namespace

Fst digit() { return anyOf("0123456789"); }

Fst whiteChar() { return alt({anyOf(kAsciiWhite), anyString(kWideWhite)}); }

Fst joiningMark() { return alt({anyOf(kAsciiJoining), anyString(kWideJoining)}); }

Fst otherMark() { return alt({anyOf(kAsciiOther), anyString(kWideOther)}); }

Fst wideMark() { return anyString(kWideOther); }

Fst letterChar() {
    std::string ascii;
    const std::string taken = kAsciiWhite + kAsciiJoining + kAsciiOther + "0123456789";
    for (int c = 1; c < 128; ++c)
        if (taken.find(char(c)) == std::string::npos) ascii += char(c);
    std::vector<std::string> wideTaken = kWideWhite;
    wideTaken.insert(wideTaken.end(), kWideJoining.begin(), kWideJoining.end());
    wideTaken.insert(wideTaken.end(), kWideOther.begin(), kWideOther.end());
    return alt({anyOf(ascii), wideExcept(wideTaken)});
}

Fst wordChar() { return alt({digit(), letterChar()}); }

Fst gap() { return plus(alt({del(" "), del("\xC2\xA0"), del("\xE2\x80\xAF")})); }

Fst optGap() { return opt(gap()); }

} // namespace textnorm::tool::common
