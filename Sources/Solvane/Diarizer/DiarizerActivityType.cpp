/*
 * Converts one frame probability into the value that a segment's activity averages.
 */
#include "Solvane/Diarizer/DiarizerActivityType.hpp"

#include <algorithm>
#include <cmath>

namespace solvane {

float evaluateActivity(DiarizerActivityType type, float probability) {
    switch (type) {
    case DiarizerActivityType::sigmoids:
        return probability;
    case DiarizerActivityType::logits: {
        const float p = std::max(std::min(probability, 0.999999f), 0.000001f);
        // Log-odds: p = 0.75 gives log(3), about 1.0986, and p = 0.5 gives 0.
        return std::log(p / (1.0f - p));
    }
    }
    return probability;
}

} // namespace solvane
