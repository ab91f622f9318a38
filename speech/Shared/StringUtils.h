#pragma once

#include <unicode/unistr.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::StringUtils {

inline bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Edit distance of two sequences: insertions, deletions and substitutions cost 1 each.
template <typename T>
int levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.empty()) return static_cast<int>(b.size());
    if (b.empty()) return static_cast<int>(a.size());
    // Two rows of the (m+1) x (n+1) table are enough.
    std::vector<int> previous(b.size() + 1), current(b.size() + 1);
    std::iota(previous.begin(), previous.end(), 0);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = static_cast<int>(i);
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const int substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
        }
        std::swap(previous, current);
    }
    return previous.back();
}

// Edit distance of two UTF-8 texts counted in user-perceived characters (extended grapheme
// clusters); two characters are equal when canonically equivalent, so a precomposed "é"
// equals "e" followed by a combining acute accent.
int levenshteinDistance(std::string_view a, std::string_view b);

// The characters of a UTF-8 text, each in canonical composed form (NFC); one longer than 64
// UTF-16 units (a letter under dozens of marks) as written.
std::vector<std::u16string> graphemeClusters(std::string_view text);

// The characters (extended grapheme clusters) of a text exactly as written: joined again
// they give the text back.
std::vector<std::string> characters(std::string_view text);
std::vector<icu::UnicodeString> characters(const icu::UnicodeString& text);

// How many characters (as characters() counts them) a text has, in decimal, for log lines.
std::string characterCountText(std::string_view text);

// parts[first], parts[first + 1], ... (at most `count` of them, none past the end) with
// `separator` between each two.
std::string joined(const std::vector<std::string>& parts, std::string_view separator, std::size_t first = 0,
                   std::size_t count = std::string::npos);

} // namespace kelvane::StringUtils
