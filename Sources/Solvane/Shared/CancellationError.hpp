// Thrown by a cancellable operation whose std::stop_token was triggered.
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"

namespace solvane {

class CancellationError : public SolvaneError {
public:
    CancellationError() : SolvaneError("The operation was cancelled.") {}
};

} // namespace solvane
