#pragma once

// Helpers shared by the rescorer's source files: texts compared as lower-cased
// user-perceived characters, so a term's side is split once and reused.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::rescorertext {

// A text's characters as numbers, so edit distances compare integers: a character of up to
// three UTF-16 units (every letter, mark pair and most clusters) is its units packed
// exactly; a longer cluster (an emoji sequence, a stack of marks) is a 63-bit hash of its
// units with the top bit set.
using Characters = std::vector<std::uint64_t>;

// The lower-cased characters of a text, each in composed form.
Characters characters(std::string_view text);
// 1 - edit distance / longer length; 1 when both are empty.
float similarity(const Characters& a, const Characters& b);
// sqrt(min(a, b) / max(a, b)); 1 when both are 0.
float lengthFactor(std::size_t a, std::size_t b);
// The length-ratio rule of one-word spans, on character counts: a word under 3/4 of the
// term's length and of at most 4 characters needs a similarity of 0.8.
float lengthRatioThreshold(std::int64_t wordCharacters, std::int64_t termCharacters, float minSimilarity);
// Pieces between spaces, empty ones dropped.
std::vector<std::string> splitAtSpaces(std::string_view text);

// Where a thread's rescoring time goes, for the benchmark; counted only while `enabled`.
struct Profile {
    bool enabled = false;
    double ctcSeconds = 0;        // constrained CTC searches
    double similaritySeconds = 0; // string similarities
    long long ctcSearches = 0;
    long long similarities = 0;
};
Profile& profile(); // of the calling thread

} // namespace kelvane::rescorertext
