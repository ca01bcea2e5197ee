/*
 * Allocates, zeroes and copies the six recurrent tensors. The metadata constructor validates the
 * metadata first, allocates each array in aligned padded storage and zeroes every element. The
 * array constructor adopts the given arrays unchanged. Both copy forms go through each array's
 * strides, so source and target layouts may differ.
 */
#include "Solvane/Diarizer/LS-EEND/LSEENDState.hpp"

#include "Solvane/Shared/ANEMemoryUtils.hpp"

#include <cstring>

namespace solvane {
namespace {

using coreml::MLMultiArrayDataType;

LSEENDState::Array aligned(const std::vector<std::int64_t>& shape) {
    return ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, true);
}

// Every element of the storage the array spans, padding included.
void zero(coreml::MLMultiArray& array) {
    // The storage extent counts padding as well, so reset clears the padding too. An empty extent
    // is skipped.
    const std::int64_t extent = array.storageExtent();
    if (extent > 0)
        std::memset(array.dataPointer(), 0,
                    static_cast<std::size_t>(extent) * coreml::elementSize(array.dataType()));
}

} // namespace

LSEENDState::LSEENDState(const LSEENDMetadata& m) {
    m.validate();
    const std::int64_t d = m.headDim();
    // headDim serves as both trailing dimensions. These shapes are the ones validate has already
    // bounded.
    encRetKv = aligned({m.encNLayers, 1, m.nHeads, d, d});
    encRetScale = aligned({m.encNLayers, 1});
    encConvCache = aligned({m.encNLayers, 1, m.convKernelSize, m.nUnits});
    cnnWindow = aligned({1, m.nUnits, 2 * m.convDelay});
    decRetKv = aligned({m.decNLayers, m.maxNspks, m.nHeads, d, d});
    decRetScale = aligned({m.decNLayers, 1});
    reset();
}

LSEENDState::LSEENDState(Array encRetKv, Array encRetScale, Array encConvCache, Array cnnWindow,
                         Array decRetKv, Array decRetScale)
    : encRetKv(std::move(encRetKv)), encRetScale(std::move(encRetScale)),
      encConvCache(std::move(encConvCache)), cnnWindow(std::move(cnnWindow)), decRetKv(std::move(decRetKv)),
      decRetScale(std::move(decRetScale)) {}

void LSEENDState::reset() {
    // Null arrays, which the array constructor can hold, are skipped.
    for (const Array& array : arrays())
        if (array) zero(*array);
}

LSEENDState LSEENDState::copy() const {
    // Each new array is owned by its shared pointer, so a failed allocation releases the earlier ones.
    std::array<Array, 6> made;
    const auto sources = arrays();
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // The new array takes its layout from aligned, not from the source's strides.
        made[i] = aligned(sources[i]->shape());
        ANEMemoryUtils::strideAwareCopy(*sources[i], *made[i]);
    }
    return LSEENDState(made[0], made[1], made[2], made[3], made[4], made[5]);
}

void LSEENDState::copy(LSEENDState& to) const {
    const auto sources = arrays();
    const auto targets = to.arrays();
    // Every source and target array is dereferenced, so both states must hold all six arrays with
    // matching shapes.
    for (std::size_t i = 0; i < sources.size(); ++i)
        ANEMemoryUtils::strideAwareCopy(*sources[i], *targets[i]);
}

} // namespace solvane
