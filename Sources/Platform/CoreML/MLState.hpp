// The state buffers of a stateful model (one per state the model declares), created zero-filled by
// MLModel::makeState(). Predictions that use one state must not run concurrently, and callers must not touch
// the buffers while a prediction that uses them is running.
#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace coreml {

class MLState {
public:
    explicit MLState(std::map<std::string, std::shared_ptr<MLMultiArray>> buffers) : buffers_(std::move(buffers)) {}

    // Runs `body` with the named buffer (a view of the state's storage). Throws MLModelError for an unknown name.
    void withMultiArray(const std::string& name, const std::function<void(MLMultiArray&)>& body) const;
    // The named buffer itself, or null.
    std::shared_ptr<MLMultiArray> multiArray(const std::string& name) const;
    const std::map<std::string, std::shared_ptr<MLMultiArray>>& buffers() const { return buffers_; }

private:
    std::map<std::string, std::shared_ptr<MLMultiArray>> buffers_;
};

} // namespace coreml
