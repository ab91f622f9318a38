/*
 * Solves the assignment by adding one row at a time and growing a cheapest augmenting path until
 * it reaches a free column. maxScoreAssignment turns real-valued scores into a square matrix of
 * integer costs, hands it to solve and maps padding columns back to −1.
 */
#include "speech/Diarizer/HungarianAssignment.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvane {

std::vector<int64_t> HungarianAssignment::solve(const std::vector<int64_t>& costSquare, int64_t n) {
    if (n <= 0) return {};
    constexpr int64_t INF = (int64_t{1} << 61) - 1;
    const size_t size = static_cast<size_t>(n);
    auto cost = [&](size_t row1, size_t column1) { return costSquare[(row1 - 1) * size + (column1 - 1)]; };

    // 1-based rows and columns with a virtual column 0.
    std::vector<int64_t> u(size + 1, 0), v(size + 1, 0);
    // p[j] is the row that holds column j, with 0 for a free column. way[j] is the column visited
    // just before j on the cheapest path found so far.
    std::vector<size_t> p(size + 1, 0), way(size + 1, 0);
    std::vector<int64_t> minv(size + 1);
    std::vector<char> used(size + 1);
    for (size_t i = 1; i <= size; ++i) {
        // The new row is parked in virtual column 0, where the search starts.
        p[0] = i;
        size_t j0 = 0;
        std::fill(minv.begin(), minv.end(), INF);
        std::fill(used.begin(), used.end(), 0);
        do {
            used[j0] = 1;
            const size_t i0 = p[j0];
            int64_t delta = INF;
            size_t j1 = 0;
            for (size_t j = 1; j <= size; ++j) {
                if (used[j]) continue;
                const int64_t cur = cost(i0, j) - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                // The strict comparison keeps the lowest-numbered column on a tie.
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            // Shifting both potentials by delta keeps the matched pairs at reduced cost zero and
            // brings column j1 to zero as well, so the path can extend to it.
            for (size_t j = 0; j <= size; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        // Walks the path backwards, moving each row one column along. It ends at column 0, when
        // the new row has found its place.
        do {
            const size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<int64_t> result(size, -1);
    for (size_t j = 1; j <= size; ++j) {
        if (p[j] != 0) result[p[j] - 1] = static_cast<int64_t>(j - 1);
    }
    return result;
}

std::vector<int64_t> HungarianAssignment::maxScoreAssignment(const std::vector<std::vector<double>>& scores) {
    if (scores.empty()) return {};
    const size_t rows = scores.size();
    const size_t columns = scores.front().size();
    if (columns == 0) return std::vector<int64_t>(rows, -1);

    double maxValue = -std::numeric_limits<double>::infinity();
    double minValue = std::numeric_limits<double>::infinity();
    bool anyFinite = false;
    for (const auto& row : scores) {
        for (double value : row) {
            if (!std::isfinite(value)) continue;
            anyFinite = true;
            maxValue = std::max(maxValue, value);
            minValue = std::min(minValue, value);
        }
    }
    double fill;
    if (anyFinite) {
        // Scores 0.9, 0.2 and NaN give a fill of −0.8 and costs 0, 700000 and 1700000, so the NaN
        // is chosen last.
        fill = minValue - 1.0;
    } else {
        maxValue = 0.0;
        fill = -1.0;
    }

    // The missing rows or columns are padded with zero cost. With 3 rows and 2 columns, one row
    // lands in the padding column and gets −1 below.
    const size_t n = std::max(rows, columns);
    std::vector<int64_t> cost(n * n, 0);
    for (size_t r = 0; r < rows; ++r) {
        for (size_t c = 0; c < columns && c < scores[r].size(); ++c) {
            const double value = std::isfinite(scores[r][c]) ? scores[r][c] : fill;
            // std::llround rounds halves away from zero.
            cost[r * n + c] = static_cast<int64_t>(std::llround((maxValue - value) * 1000000.0));
        }
    }
    const auto assigned = solve(cost, static_cast<int64_t>(n));
    std::vector<int64_t> result(rows, -1);
    for (size_t r = 0; r < rows; ++r) {
        if (assigned[r] >= 0 && static_cast<size_t>(assigned[r]) < columns) result[r] = assigned[r];
    }
    return result;
}

} // namespace kelvane
