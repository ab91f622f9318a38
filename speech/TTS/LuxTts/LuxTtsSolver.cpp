/*
 * Does the arithmetic around the LuxTTS models without keeping any state. A total frame count goes
 * into `tokensIndex` to tie frames to tokens, and neighbouring entries of `timeSteps` go into
 * `anchorEulerUpdate` to advance the state.
 */
#include "speech/TTS/LuxTts/LuxTtsSolver.h"

#include "speech/TTS/LuxTts/LuxTtsError.h"

#include <algorithm>
#include <cmath>

namespace kelvane::LuxTtsSolver {

std::int64_t featuresLength(std::int64_t promptFrames, std::int64_t promptTokenCount, std::int64_t textTokenCount, double speed) {
    const double generated = std::ceil(static_cast<double>(promptFrames) / static_cast<double>(promptTokenCount) *
                                       static_cast<double>(textTokenCount) / speed);
    return promptFrames + static_cast<std::int64_t>(generated);
}

std::vector<std::int64_t> tokensIndex(std::int64_t tokensCount, std::int64_t featuresLength) {
    // Integer division leaves the remainder to the pad slot: 3 tokens over 11 frames give per = 3,
    // so frames 0 to 8 go to tokens 0 to 2 while frames 9 and 10 keep the prefilled 3. tokensCount
    // must not be 0.
    const std::int64_t per = featuresLength / tokensCount;
    if (per < 1) throw LuxTtsError::degenerateDuration(featuresLength, tokensCount);
    std::vector<std::int64_t> index(static_cast<std::size_t>(featuresLength), tokensCount);
    for (std::int64_t i = 0; i < tokensCount; ++i)
        for (std::int64_t k = 0; k < per; ++k) index[static_cast<std::size_t>(i * per + k)] = i;
    return index;
}

std::vector<double> timeSteps(int numSteps, double tShift) {
    std::vector<double> steps(static_cast<std::size_t>(numSteps) + 1);
    for (int j = 0; j <= numSteps; ++j) {
        const double u = static_cast<double>(j) / numSteps;
        // For a positive tShift the ends stay at 0 and 1. A value below 1 pulls the times between
        // towards 0: with 0.5, u = 0.5 becomes 0.25 / 0.75, about 0.33.
        steps[static_cast<std::size_t>(j)] = tShift * u / ((tShift - 1.0) * u + 1.0);
    }
    return steps;
}

namespace {

// One rule for both precisions: the weights are rounded to T once, then every element is
// computed in T.
template <class T>
void anchorEulerStep(const T* x, const T* v, T* out, std::size_t count, double tCur, double tNext, bool isLast) {
    const auto dataWeight = static_cast<T>(1.0 - tCur), anchorWeight = static_cast<T>(tCur), next = static_cast<T>(tNext);
    for (std::size_t i = 0; i < count; ++i) {
        const T x1 = x[i] + dataWeight * v[i];
        if (isLast) {
            out[i] = x1;
            continue;
        }
        const T x0 = x[i] - anchorWeight * v[i];
        // x1 - x0 equals v, so apart from rounding this is x + (tNext - tCur) v: x = 1, v = 2,
        // tCur = 0.25, tNext = 0.5 give x1 = 2.5, x0 = 0.5 and the result 1.5.
        out[i] = (T(1) - next) * x0 + next * x1;
    }
}

} // namespace

std::vector<double> anchorEulerUpdate(const std::vector<double>& x, const std::vector<double>& v, double tCur, double tNext,
                                      bool isLast) {
    std::vector<double> out(x.size());
    anchorEulerStep(x.data(), v.data(), out.data(), x.size(), tCur, tNext, isLast);
    return out;
}

void anchorEulerUpdate(std::span<float> x, std::span<const float> v, double tCur, double tNext, bool isLast) {
    // Input and output are the same buffer; this works because each element is read before it is
    // overwritten and depends on no other element.
    anchorEulerStep(x.data(), v.data(), x.data(), std::min(x.size(), v.size()), tCur, tNext, isLast);
}

} // namespace kelvane::LuxTtsSolver
