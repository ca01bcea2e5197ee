// The six recurrent tensors of the LS-EEND model in the aligned, padded layout. Move-only: copy() makes the
// one explicit deep copy, so that two owners never write into the same arrays by accident.
#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Solvane/Diarizer/LS-EEND/LSEENDMetadata.hpp"

#include <array>
#include <memory>

namespace solvane {

struct LSEENDState {
    using Array = std::shared_ptr<coreml::MLMultiArray>;

    Array encRetKv;     // [encNLayers, 1, nHeads, headDim, headDim]
    Array encRetScale;  // [encNLayers, 1]
    Array encConvCache; // [encNLayers, 1, convKernelSize, nUnits]
    Array cnnWindow;    // [1, nUnits, 2 x convDelay]
    Array decRetKv;     // [decNLayers, maxNspks, nHeads, headDim, headDim]
    Array decRetScale;  // [decNLayers, 1]

    // Zero-filled arrays of the metadata's shapes (validated first); allocation errors pass through.
    explicit LSEENDState(const LSEENDMetadata& metadata);
    LSEENDState(Array encRetKv, Array encRetScale, Array encConvCache, Array cnnWindow, Array decRetKv,
                Array decRetScale);

    LSEENDState(const LSEENDState&) = delete;
    LSEENDState& operator=(const LSEENDState&) = delete;
    LSEENDState(LSEENDState&&) = default;
    LSEENDState& operator=(LSEENDState&&) = default;

    void reset();
    // New aligned arrays holding the same values.
    LSEENDState copy() const;
    // Writes the values into `other`'s arrays, each through its own strides.
    void copy(LSEENDState& to) const;

    std::array<Array, 6> arrays() const {
        return {encRetKv, encRetScale, encConvCache, cnnWindow, decRetKv, decRetScale};
    }
};

} // namespace solvane
