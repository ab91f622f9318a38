#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

namespace kelvane {

// A run of `length` elements starting at `leftStartIndex` of the left (earlier) sequence
// and at `rightStartIndex` of the right (later) one.
struct SequenceMatch {
    int leftStartIndex = 0;
    int rightStartIndex = 0;
    int length = 0;
    friend bool operator==(const SequenceMatch&, const SequenceMatch&) = default;
};

// Matching of token runs across a seam, under a caller's element equality.
namespace SequenceMatcher {

namespace detail {
template <class T, class Matcher>
bool runsEqual(const std::vector<T>& left, std::size_t leftStart, const std::vector<T>& right, std::size_t rightStart,
               std::size_t length, Matcher& matcher) {
    for (std::size_t k = 0; k < length; ++k)
        if (!matcher(left[leftStart + k], right[rightStart + k])) return false;
    return true;
}
} // namespace detail

// The longest L >= 2 (at most maxOverlap) for which the last L elements of `previous`
// equal the first L of `current`.
template <class T, class Matcher>
std::optional<SequenceMatch> findSuffixPrefixMatch(const std::vector<T>& previous, const std::vector<T>& current, int maxOverlap,
                                                   Matcher matcher) {
    const int m = std::min(maxOverlap, static_cast<int>(previous.size()));
    if (m <= 1 || current.size() < 2) return std::nullopt;
    for (int length = std::min(m, static_cast<int>(current.size())); length >= 2; --length) {
        const std::size_t leftStart = previous.size() - static_cast<std::size_t>(length);
        if (detail::runsEqual(previous, leftStart, current, 0, static_cast<std::size_t>(length), matcher))
            return SequenceMatch{static_cast<int>(leftStart), 0, length};
    }
    return std::nullopt;
}

// A common run of length >= 2 whose left copy lies in the last `maxSearchLength` elements
// of `previous` and whose right copy starts within the first `boundarySearchFrames`
// positions of `current`: longest first, then earliest left start, then earliest right start.
template <class T, class Matcher>
std::optional<SequenceMatch> findBoundedSubstringMatch(const std::vector<T>& previous, const std::vector<T>& current,
                                                       int maxSearchLength, int boundarySearchFrames, Matcher matcher) {
    if (previous.size() < 2 || current.size() < 2) return std::nullopt;
    const int previousCount = static_cast<int>(previous.size());
    const int currentCount = static_cast<int>(current.size());
    const int lowestLeftStart = std::max(previousCount - maxSearchLength, 0);
    for (int length = std::min(currentCount, maxSearchLength); length >= 2; --length) {
        for (int j = lowestLeftStart; j <= previousCount - length; ++j) {
            const int rightEnd = std::min(currentCount - length + 1, boundarySearchFrames);
            for (int k = 0; k < rightEnd; ++k) {
                if (detail::runsEqual(previous, static_cast<std::size_t>(j), current, static_cast<std::size_t>(k),
                                      static_cast<std::size_t>(length), matcher))
                    return SequenceMatch{j, k, length};
            }
        }
    }
    return std::nullopt;
}

// One longest common subsequence, as matches of length 1 in increasing order of both
// indices. Empty when either list is.
template <class T, class Matcher>
std::vector<SequenceMatch> findLongestCommonSubsequence(const std::vector<T>& left, const std::vector<T>& right, Matcher matcher) {
    const std::size_t m = left.size();
    const std::size_t n = right.size();
    if (m == 0 || n == 0) return {};
    std::vector<int> table((m + 1) * (n + 1), 0);
    const auto at = [&](std::size_t i, std::size_t j) -> int& { return table[i * (n + 1) + j]; };
    for (std::size_t i = 1; i <= m; ++i)
        for (std::size_t j = 1; j <= n; ++j)
            at(i, j) = matcher(left[i - 1], right[j - 1]) ? at(i - 1, j - 1) + 1 : std::max(at(i - 1, j), at(i, j - 1));

    std::vector<SequenceMatch> matches;
    std::size_t i = m;
    std::size_t j = n;
    while (i > 0 && j > 0) {
        if (matcher(left[i - 1], right[j - 1])) {
            matches.push_back({static_cast<int>(i - 1), static_cast<int>(j - 1), 1});
            if (i == 1 || j == 1) break;
            --i;
            --j;
        } else if (at(i, j - 1) < at(i - 1, j)) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(matches.begin(), matches.end());
    return matches;
}

} // namespace SequenceMatcher

} // namespace kelvane
