// Continuous integrate-and-fire: sums weighted encoder frames into one acoustic embedding per token. Each
// step adds its frame times its weight; when the summed weight reaches 1.0 the step fires the embedding
// with only the share of its weight that completes the token and starts the next one with the rest. A step
// fires at most once; a final step of weight 0.45 and no content fires a nearly complete last token.
#pragma once

#include <span>
#include <vector>

namespace solvane::ParaformerCif {

// `alphas` holds at least one weight per row; rows hold at least as many values as the first. All arithmetic
// is in 32-bit floats. Returns the fired embeddings in firing order.
std::vector<std::vector<float>> integrateAndFire(const std::vector<std::vector<float>>& encRows,
                                                 std::span<const float> alphas);

} // namespace solvane::ParaformerCif
