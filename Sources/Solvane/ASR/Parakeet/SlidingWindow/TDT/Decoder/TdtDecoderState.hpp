// The recurrent state of the TDT decoder that a caller carries from one decoding call to the next: the LSTM
// arrays, the last token fed to the prediction network, its cached projection and the time jump into the
// next window. Copies share the arrays (they are reference objects).
#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

#include <memory>
#include <optional>

namespace solvane {

struct TdtDecoderState {
    std::shared_ptr<coreml::MLMultiArray> hiddenState; // Float32 [decoderLayers, 1, 640]
    std::shared_ptr<coreml::MLMultiArray> cellState;   // same shape
    std::optional<int> lastToken;
    std::shared_ptr<coreml::MLMultiArray> predictorOutput; // null when no projection is cached
    std::optional<int> timeJump;

    // Two aligned, zeroed arrays [decoderLayers, 1, 640]. Throws the allocation error of either array.
    explicit TdtDecoderState(int decoderLayers);

    // The same as the constructor, for callers that make a state per chunk; an allocation failure is
    // thrown (the chunk then fails like any other chunk error).
    static TdtDecoderState make(int decoderLayers);

    // Zeroes both arrays in place (the same objects stay) and drops the token, projection and jump.
    void reset();

    // Takes "h_out" and "c_out" of a decoder run; a missing output leaves its field as it is.
    void update(const coreml::MLFeatureProvider& from);
};

// Sets every element of an array to zero through its strides (padding is left alone).
void zeroElements(coreml::MLMultiArray& array);

} // namespace solvane
