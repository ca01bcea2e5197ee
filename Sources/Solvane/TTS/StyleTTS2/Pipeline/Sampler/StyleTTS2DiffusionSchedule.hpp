// The Karras noise schedule of the diffusion sampler: numSteps levels from sigmaMax down to sigmaMin, then 0.
#pragma once

#include <vector>

namespace solvane::StyleTTS2DiffusionSchedule {

// numSteps + 1 values, the last exactly 0. Throws StyleTTS2Error(invalidTensorShape) for numSteps below 2
// (the spacing divides by numSteps - 1).
std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho);

} // namespace solvane::StyleTTS2DiffusionSchedule
