/*
 * Fills float32 and int32 arrays with one value through their raw storage, and reads an array's
 * first and last elements as a warm-up.
 */
#include "Solvane/Shared/MLMultiArrayExtensions.hpp"

#include <algorithm>

namespace solvane {

void reset(coreml::MLMultiArray& array, double value) {
    const auto n = static_cast<std::size_t>(array.count());
    switch (array.dataType()) {
    case coreml::MLMultiArrayDataType::float32:
        std::fill_n(static_cast<float*>(array.dataPointer()), n, static_cast<float>(value));
        break;
    case coreml::MLMultiArrayDataType::int32:
        std::fill_n(static_cast<std::int32_t*>(array.dataPointer()), n, static_cast<std::int32_t>(value));
        break;
    default: break;
    }
}

void prefetchToNeuralEngine(const coreml::MLMultiArray& array) {
    if (array.count() == 0) return;
    // volatile keeps both reads from being optimised away, since their values are never used.
    volatile double sink = array.doubleValue(0);
    sink = array.doubleValue(array.count() - 1);
    (void)sink;
}

} // namespace solvane
