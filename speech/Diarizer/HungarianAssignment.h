#pragma once

#include <cstdint>
#include <vector>

namespace kelvane {

// Minimum-cost one-to-one assignment (Kuhn–Munkres with potentials, O(n³)).
struct HungarianAssignment {
    // n×n integer costs, row-major (at least n² entries). Entry r of the result is the
    // column given to row r. Exact integer arithmetic: costs and their differences must
    // stay far below 2^61. Among equally cheap columns the lowest-numbered wins.
    static std::vector<int64_t> solve(const std::vector<int64_t>& costSquare, int64_t n);

    // Rows of real scores (higher is better, all rows of one length C) to one column per
    // row, or −1 for a row left without one (more rows than columns). Scores are compared
    // after scaling by 10^6 and rounding, and non-finite scores count as one below the
    // smallest finite score.
    static std::vector<int64_t> maxScoreAssignment(const std::vector<std::vector<double>>& scores);
};

} // namespace kelvane
