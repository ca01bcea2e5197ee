// Continuous integrate-and-fire: sums weighted encoder frames into one acoustic embedding per token. Each
// step adds its frame times its weight; when the summed weight reaches 1.0 the step fires the embedding
// with only the share of its weight that completes the token and starts the next one with the rest. A step
// fires at most once; a final step of weight 0.45 and no content fires a nearly complete last token.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace solvane {

// Frames of one width stored back to back (frame k is values[k x dim, (k + 1) x dim)), so that a whole
// utterance's frames or embeddings take one allocation.
struct CifFrames {
    std::size_t dim = 0;
    std::vector<float> values;

    std::size_t count() const { return dim == 0 ? 0 : values.size() / dim; }
    std::span<const float> operator[](std::size_t k) const { return {values.data() + k * dim, dim}; }
    bool operator==(const CifFrames&) const = default;
};

namespace ParaformerCif {

// One weight per frame of `encRows` (at least). All arithmetic is in 32-bit floats. Returns the fired
// embeddings in firing order, of the frames' width (512 when there are no frames).
CifFrames integrateAndFire(const CifFrames& encRows, std::span<const float> alphas);

} // namespace ParaformerCif

} // namespace solvane
