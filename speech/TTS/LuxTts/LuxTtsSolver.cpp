#include "speech/TTS/LuxTts/LuxTtsSolver.h"

#include "speech/TTS/LuxTts/LuxTtsError.h"

#include <cmath>

namespace kelvane::LuxTtsSolver {

std::int64_t featuresLength(std::int64_t promptFrames, std::int64_t promptTokenCount, std::int64_t textTokenCount, double speed) {
    const double generated = std::ceil(static_cast<double>(promptFrames) / static_cast<double>(promptTokenCount) *
                                       static_cast<double>(textTokenCount) / speed);
    return promptFrames + static_cast<std::int64_t>(generated);
}

std::vector<std::int64_t> tokensIndex(std::int64_t tokensCount, std::int64_t featuresLength) {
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
        steps[static_cast<std::size_t>(j)] = tShift * u / ((tShift - 1.0) * u + 1.0);
    }
    return steps;
}

std::vector<double> anchorEulerUpdate(const std::vector<double>& x, const std::vector<double>& v, double tCur, double tNext,
                                      bool isLast) {
    std::vector<double> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double x1 = x[i] + (1.0 - tCur) * v[i];
        if (isLast) {
            out[i] = x1;
            continue;
        }
        const double x0 = x[i] - tCur * v[i];
        out[i] = (1.0 - tNext) * x0 + tNext * x1;
    }
    return out;
}

} // namespace kelvane::LuxTtsSolver
