#pragma once

#include <vector>

namespace kelvane {

// A matrix of CTC log-probabilities: one row per encoder frame in time order, one column
// per CTC token id (the blank among them), each entry a natural logarithm (-inf for
// probability zero). It travels with its frame duration in seconds.
using CtcLogProbMatrix = std::vector<std::vector<float>>;

} // namespace kelvane
