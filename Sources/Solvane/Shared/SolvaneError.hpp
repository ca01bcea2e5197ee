// Base of every error the package throws. Each component has its own error class (ASRError,
// DiarizerError, ...) with a kind, the payload of that kind, and what() returning the component's
// fixed English description of the failure.
#pragma once

#include <stdexcept>
#include <string>

namespace solvane {

class SolvaneError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;

    // The description as shown to a user; the same text as what().
    std::string description() const { return what(); }
};

} // namespace solvane
