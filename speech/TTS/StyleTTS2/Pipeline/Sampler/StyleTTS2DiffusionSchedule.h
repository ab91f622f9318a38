#pragma once

#include <vector>

namespace kelvane::StyleTTS2DiffusionSchedule {

// The Karras sigmas: numSteps values from sigmaMax down to sigmaMin, evenly spaced in
// sigma^(1/rho), then 0. Fewer than 2 steps are refused with StyleTTS2Error.
std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho);

} // namespace kelvane::StyleTTS2DiffusionSchedule
