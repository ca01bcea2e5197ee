// Per-prediction options. An output named in `outputBackings` is written into that array (converted to its
// element type, honouring its strides) and the prediction returns that same object. The array must have the
// output's shape. A backing may be an input array of the same prediction: inputs are read before any output
// is written.
#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"

#include <map>
#include <memory>
#include <string>

namespace coreml {

struct MLPredictionOptions {
    std::map<std::string, std::shared_ptr<MLMultiArray>> outputBackings;
};

} // namespace coreml
