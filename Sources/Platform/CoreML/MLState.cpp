/*
 * Looks up a state's buffers by name. withMultiArray throws MLModelError (invalidInput) for an
 * unknown name; multiArray returns null instead.
 */
#include "Platform/CoreML/MLState.hpp"

#include "Platform/CoreML/MLModelError.hpp"

namespace coreml {

void MLState::withMultiArray(const std::string& name, const std::function<void(MLMultiArray&)>& body) const {
    auto it = buffers_.find(name);
    if (it == buffers_.end())
        throw MLModelError(MLModelError::Kind::invalidInput, "no state with this name", MLModelError::featureContext(name));
    // The body gets the stored object itself, not a copy.
    body(*it->second);
}

std::shared_ptr<MLMultiArray> MLState::multiArray(const std::string& name) const {
    auto it = buffers_.find(name);
    return it == buffers_.end() ? nullptr : it->second;
}

} // namespace coreml
