#include "Solvane/Diarizer/Offline/Utils/VDSPOperations.hpp"

#include "Platform/Accelerate/Vector.hpp"

#include <cmath>
#include <limits>

namespace solvane::VDSPOperations {

std::vector<float> l2Normalize(const std::vector<float>& values) {
    if (values.empty()) return values;
    const float norm = std::sqrt(vdsp::svesq(values.data(), values.size()));
    constexpr float kMinNorm = 1e-12f;
    // A NaN norm is kept, so a NaN input shows in every element instead of being rescaled quietly.
    const float divisor = norm > kMinNorm || std::isnan(norm) ? norm : kMinNorm;
    std::vector<float> out(values.size());
    vdsp::vsmul(values.data(), 1.0f / divisor, out.data(), values.size());
    return out;
}

float logSumExp(const std::vector<float>& values) {
    if (values.empty()) return -std::numeric_limits<float>::infinity();
    float m = values.front();
    for (const float x : values)
        if (x > m) m = x;
    float sum = 0.0f;
    for (const float x : values)
        sum += std::exp(x - m);
    return m + std::log(sum);
}

} // namespace solvane::VDSPOperations
