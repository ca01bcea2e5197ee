// The error of the end-of-utterance transducer decoder: a model output it needs is missing, or holds
// something it cannot read as a token or a step.
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"

#include <string>

namespace solvane {

class RnntDecoderError : public SolvaneError {
  public:
    enum class Kind { missingOutput, invalidOutput };

    // "RNNT decoder missing expected output: <name>".
    static RnntDecoderError missingOutput(const std::string& name) {
        return RnntDecoderError(Kind::missingOutput, name, "RNNT decoder missing expected output: " + name);
    }
    // "RNNT decoder cannot read output <name>: <reason>".
    static RnntDecoderError invalidOutput(const std::string& name, const std::string& reason) {
        return RnntDecoderError(Kind::invalidOutput, name,
                                "RNNT decoder cannot read output " + name + ": " + reason);
    }

    Kind kind() const { return kind_; }
    const std::string& outputName() const { return name_; }

  private:
    RnntDecoderError(Kind kind, std::string name, const std::string& description)
        : SolvaneError(description), kind_(kind), name_(std::move(name)) {}

    Kind kind_;
    std::string name_;
};

} // namespace solvane
