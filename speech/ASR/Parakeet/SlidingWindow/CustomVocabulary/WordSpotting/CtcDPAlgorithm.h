#pragma once

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcLogProbs.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace kelvane {

// The alignment of a keyword's CTC tokens against a log-probability matrix, in the manner
// of CTC forced alignment but free to start and end at any frame.
//
// A keyword of N tokens expands to 2N + 1 states [blank, s1, blank, s2, ..., sN, blank]:
// state 2i-1 is token i (a wildcard for the id -1, which matches any frame at no cost and
// does not count when scores are normalised), state 2i the blank after it, state 0 the
// blank before the keyword, which costs nothing and is open at every frame. Per frame a
// state stays, advances from the state before it, or skips one state (only into a token
// state whose token differs from the one two states back, or into a wildcard not preceded
// by one; never into a blank).
//
// Tables have T + 1 rows (row t: frames 0...t-1 consumed) and N + 1 columns (tokens
// matched). `dp` holds the best log-probability of a path that matched tokens 1...i and
// sits in token i's state or the blank after it, `backtrack` the frame at which that path
// entered token 1, `lastMatch` one past its last frame in a token or wildcard state.
// Unreachable entries hold `lowest` (with 0 in the two frame tables).
//
// A detection starts late: whenever re-entering token 1 from the free blank scores at
// least as well as having stayed in it (always, unless staying scored exactly 0), the path
// enters token 1 anew, so `backtrack` is the LAST frame of token 1's run, not its first.
// startFrame is therefore late by token 1's duration less one frame (about 80 ms per extra
// frame). Callers rely on this exact placement; it is kept on purpose.
//
// Only the rows the recurrence needs are kept: the detection searches hold one row of
// states per keyword, so memory does not grow with the length of the audio.
struct CtcDPAlgorithm {
    CtcDPAlgorithm() = delete;

    static constexpr float lowest = -std::numeric_limits<float>::max();

    struct Tables {
        std::vector<std::vector<float>> dp;
        std::vector<std::vector<int>> backtrack;
        std::vector<std::vector<int>> lastMatch;
    };

    // One occurrence: normalised score, first frame, one past the last frame.
    struct Spot {
        float score;
        int startFrame;
        int endFrame;
        friend bool operator==(const Spot&, const Spot&) = default;
    };

    // One keyword of a search and its score threshold.
    struct Keyword {
        std::vector<std::int64_t> tokens;
        float minScore;
    };

    // The whole tables, (T + 1) x (N + 1) each.
    static Tables fillDPTable(const CtcLogProbMatrix& logProbs, const std::vector<std::int64_t>& keywordTokens, int blankId);

    // The keyword's occurrences: each local peak of the normalised score dp[t][N] / norm
    // (t = N...T; a plateau gives its last frame) at or above `minScore`; without any, the
    // best frame alone when it reaches `minScore`. With `mergeOverlap`, records sorted by
    // start frame whose spans overlap or touch fold into one (the higher score and its
    // start, the later end).
    static std::vector<Spot> ctcWordSpotMultiple(const CtcLogProbMatrix& logProbs, const std::vector<std::int64_t>& keywordTokens,
                                                 float minScore, bool mergeOverlap, int blankId);
    // The same for many keywords at once, one result per keyword in order: every row of the
    // matrix is read once for a whole group of keywords rather than once per keyword.
    static std::vector<std::vector<Spot>> ctcWordSpotMultiple(const CtcLogProbMatrix& logProbs, const std::vector<Keyword>& keywords,
                                                              bool mergeOverlap, int blankId);

    // Records sorted by start frame (stable) and swept: a record whose start is at or before
    // the end of the last kept one folds into it (the higher score with its start, the
    // earlier one's on a tie; the later end).
    static std::vector<Spot> mergeOverlapping(std::vector<Spot> records);

    // The best alignment that ends within rows [begin, end) of the matrix, aligned as if
    // those rows were the whole matrix: (dp[t][N] / count, begin + backtrack, begin +
    // lastMatch) at the first t with the highest dp[t][N]; no threshold. (-inf, begin,
    // begin) when there are no tokens or fewer rows than tokens.
    static Spot bestInWindow(const CtcLogProbMatrix& logProbs, std::size_t begin, std::size_t end,
                             const std::vector<std::int64_t>& keywordTokens, int blankId);

    // The tokens that are not the wildcard -1.
    static std::size_t nonWildcardCount(const std::vector<std::int64_t>& keywordTokens);
};

} // namespace kelvane
