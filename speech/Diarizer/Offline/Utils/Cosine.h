#pragma once

#include <cmath>
#include <vector>

namespace kelvane {

// dot(a, b) / (|a| · |b|) in the vectors' own precision; 0 when the lengths differ, a is
// empty or either vector is zero.
template <class T>
T cosineSimilarity(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.empty() || a.size() != b.size()) return T(0);
    T dot = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    const T denominator = std::sqrt(aa) * std::sqrt(bb);
    return denominator > T(0) ? dot / denominator : T(0);
}

} // namespace kelvane
