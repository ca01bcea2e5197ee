#include "Solvane/ASR/Paraformer/ParaformerCif.hpp"

#include "Solvane/ASR/Paraformer/ParaformerConfig.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace solvane::ParaformerCif {

namespace {

// frame += a x row.
void accumulate(float* __restrict frame, const float* __restrict row, float a, std::size_t dim) {
    for (std::size_t d = 0; d < dim; ++d)
        frame[d] += a * row[d];
}

// fired = frame + part x row and, in the same pass, frame = carried x row.
void fire(float* __restrict fired, float* __restrict frame, const float* __restrict row, float part,
          float carried, std::size_t dim) {
    for (std::size_t d = 0; d < dim; ++d) {
        const float value = row[d];
        fired[d] = frame[d] + part * value;
        frame[d] = carried * value;
    }
}

} // namespace

CifFrames integrateAndFire(const CifFrames& encRows, std::span<const float> alphas) {
    const std::size_t frames = encRows.count();
    const std::size_t dim =
        frames == 0 ? static_cast<std::size_t>(ParaformerConfig::encoderDim) : encRows.dim;
    const std::vector<float> silence(dim, 0.0f);
    std::vector<float> frame(dim, 0.0f);
    float integrated = 0.0f;
    // Each firing takes a whole unit of weight, so the summed weights bound the number of embeddings.
    float total = ParaformerConfig::cifTailThreshold;
    for (std::size_t i = 0; i < frames; ++i)
        total += std::max(alphas[i], 0.0f);
    CifFrames fired{dim, {}};
    if (std::isfinite(total))
        fired.values.reserve((static_cast<std::size_t>(std::min(total, 1e6f)) + 1) * dim);
    for (std::size_t i = 0; i <= frames; ++i) {
        const bool tail = i == frames;
        const float a = tail ? ParaformerConfig::cifTailThreshold : alphas[i];
        const float* row = tail ? silence.data() : encRows.values.data() + i * dim;
        integrated += a;
        if (integrated < ParaformerConfig::cifThreshold) {
            accumulate(frame.data(), row, a, dim);
            continue;
        }
        // The share of this step's weight that completes the token; the rest starts the next one.
        const float rest = integrated - ParaformerConfig::cifThreshold;
        const float part = a - rest;
        fired.values.resize(fired.values.size() + dim);
        fire(fired.values.data() + fired.values.size() - dim, frame.data(), row, part, a - part, dim);
        integrated = rest;
    }
    return fired;
}

} // namespace solvane::ParaformerCif
