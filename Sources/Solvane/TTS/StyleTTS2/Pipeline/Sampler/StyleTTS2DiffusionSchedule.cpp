/*
 * Builds the Karras sigma schedule by spacing numSteps points evenly between sigmaMax^(1/rho) and
 * sigmaMin^(1/rho), raising each to rho and appending a final 0.
 */
#include "Solvane/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2DiffusionSchedule.hpp"

#include "Solvane/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <cmath>

namespace solvane::StyleTTS2DiffusionSchedule {

std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho) {
    if (numSteps < 2)
        throw StyleTTS2Error::invalidTensorShape("karrasSigmas", "numSteps >= 2", std::to_string(numSteps));
    const double a = std::pow(sigmaMax, 1.0 / rho);
    const double b = std::pow(sigmaMin, 1.0 / rho);
    std::vector<double> sigmas;
    sigmas.reserve(static_cast<std::size_t>(numSteps) + 1);
    for (int i = 0; i < numSteps; ++i) {
        // t runs from 0 to 1, so the first sigma is exactly sigmaMax and the last non-zero one is
        // sigmaMin. For example, min 1, max 9, rho 2 and 3 steps give 3, 2, 1 squared: 9, 4, 1,
        // then 0.
        const double t = static_cast<double>(i) / static_cast<double>(numSteps - 1);
        sigmas.push_back(std::pow(a + t * (b - a), rho));
    }
    sigmas.push_back(0.0);
    return sigmas;
}

} // namespace solvane::StyleTTS2DiffusionSchedule
