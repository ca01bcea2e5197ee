// Errors of building a vocabulary rescorer: a configuration whose numbers would make every weight infinite
// or not a number.
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"

#include <string>

namespace solvane {

class VocabularyRescorerError : public SolvaneError {
  public:
    enum class Kind { invalidConfiguration };
    // `detail` names the field (and the environment variable it was read from, if any) and the value.
    static VocabularyRescorerError invalidConfiguration(const std::string& detail) {
        return VocabularyRescorerError(Kind::invalidConfiguration,
                                       "Invalid vocabulary rescorer configuration: " + detail);
    }
    Kind kind() const { return kind_; }

  private:
    VocabularyRescorerError(Kind kind, const std::string& description)
        : SolvaneError(description), kind_(kind) {}
    Kind kind_;
};

} // namespace solvane
