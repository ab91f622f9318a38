#pragma once

#include <cstddef>
#include <vector>

namespace kelvane {

// Joins the token streams of two overlapping windows at their seam.
//
// The longest run of equal consecutive tokens shared by the last `windowTokens` tokens of
// `prefix` and the first `windowTokens` tokens of `suffix` marks the overlap (among runs of
// equal length the first met, scanning the prefix's tail and then the suffix's head in
// ascending order, wins). With a run of at least `minMatch` tokens the result is the prefix
// up to the end of that run followed by the suffix after it: the prefix's tokens past the
// run were decoded at that window's cut edge, where the later window had more context, so
// they give way. With a shorter run the streams are concatenated.
std::vector<int> mergeTokenStreams(const std::vector<int>& prefix, const std::vector<int>& suffix, std::size_t windowTokens,
                                   std::size_t minMatch);

// The seam the long-audio recognizers join their windows at.
constexpr std::size_t seamWindowTokens = 32;
constexpr std::size_t seamMinMatch = 4;

} // namespace kelvane
