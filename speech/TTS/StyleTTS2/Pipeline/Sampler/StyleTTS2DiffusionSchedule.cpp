/*
 * Spaces the noise levels evenly between the rho-th roots of the two limits and raises the points
 * back to the power rho.
 */
#include "speech/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2DiffusionSchedule.h"

#include "speech/TTS/StyleTTS2/StyleTTS2Error.h"

#include <cmath>
#include <string>

namespace kelvane::StyleTTS2DiffusionSchedule {

std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho) {
    if (numSteps < 2) throw StyleTTS2Error::invalidTensorShape("diffusion_schedule", "at least 2 steps", std::to_string(numSteps));
    const double a = std::pow(sigmaMax, 1.0 / rho);
    const double b = std::pow(sigmaMin, 1.0 / rho);
    std::vector<double> sigmas;
    sigmas.reserve(static_cast<std::size_t>(numSteps) + 1);
    for (int i = 0; i < numSteps; ++i) {
        // Dividing by numSteps - 1 makes both limits part of the list: 5 steps give t = 0, 0.25,
        // 0.5, 0.75, 1.
        const double t = static_cast<double>(i) / static_cast<double>(numSteps - 1);
        sigmas.push_back(std::pow(a + t * (b - a), rho));
    }
    sigmas.push_back(0.0);
    return sigmas;
}

} // namespace kelvane::StyleTTS2DiffusionSchedule
