#include "Solvane/ASR/Paraformer/ParaformerCif.hpp"

#include "Solvane/ASR/Paraformer/ParaformerConfig.hpp"

#include <cstddef>

namespace solvane::ParaformerCif {

std::vector<std::vector<float>> integrateAndFire(const std::vector<std::vector<float>>& encRows,
                                                 std::span<const float> alphas) {
    const std::size_t dim =
        encRows.empty() ? static_cast<std::size_t>(ParaformerConfig::encoderDim) : encRows.front().size();
    const std::vector<float> silence(dim, 0.0f);
    std::vector<float> frame(dim, 0.0f);
    float integrated = 0.0f;
    std::vector<std::vector<float>> fired;
    for (std::size_t i = 0; i <= encRows.size(); ++i) {
        const bool tail = i == encRows.size();
        const float a = tail ? ParaformerConfig::cifTailThreshold : alphas[i];
        const float* row = tail ? silence.data() : encRows[i].data();
        integrated += a;
        if (integrated < ParaformerConfig::cifThreshold) {
            for (std::size_t d = 0; d < dim; ++d)
                frame[d] += a * row[d];
            continue;
        }
        const float rest = integrated - ParaformerConfig::cifThreshold;
        const float part = a - rest;
        for (std::size_t d = 0; d < dim; ++d)
            frame[d] += part * row[d];
        fired.push_back(frame);
        const float carried = a - part;
        for (std::size_t d = 0; d < dim; ++d)
            frame[d] = carried * row[d];
        integrated = rest;
    }
    return fired;
}

} // namespace solvane::ParaformerCif
