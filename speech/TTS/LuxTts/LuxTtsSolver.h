#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kelvane {

// The arithmetic of the LuxTTS pipeline: length estimate, token-to-frame alignment, time
// schedule and the anchor-Euler update of the flow-matching steps. Pure functions.
namespace LuxTtsSolver {

// promptFrames + ceil(promptFrames / promptTokenCount × textTokenCount / speed), in 64-bit
// floats. Requires promptTokenCount ≥ 1, speed > 0 and a finite result (the synthesizer
// checks the size in floating point before it calls this).
std::int64_t featuresLength(std::int64_t promptFrames, std::int64_t promptTokenCount, std::int64_t textTokenCount, double speed);

// Frame f → token slot: each token takes featuresLength / tokensCount consecutive frames,
// the tail the pad slot tokensCount. Throws LuxTtsError::degenerateDuration when a token
// would get no frame.
std::vector<std::int64_t> tokensIndex(std::int64_t tokensCount, std::int64_t featuresLength);

// numSteps + 1 times from 0 to 1, shifted by tShift.
std::vector<double> timeSteps(int numSteps, double tShift);

// The step from tCur to tNext: the data estimate x + (1 − tCur) v on the last step, else
// the blend of the noise anchor x − tCur v and the data estimate at tNext.
std::vector<double> anchorEulerUpdate(const std::vector<double>& x, const std::vector<double>& v, double tCur, double tNext,
                                      bool isLast);
// The same step over the synthesizer's state in place, in 32-bit floats (the weights are
// rounded to floats once). `v` holds at least as many values as `x`.
void anchorEulerUpdate(std::span<float> x, std::span<const float> v, double tCur, double tNext, bool isLast);

} // namespace LuxTtsSolver

} // namespace kelvane
