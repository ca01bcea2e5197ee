// The one recognizer of the process and which kind it is. The command handlers look at the kind
// before the calls that only the multilingual recognizer has (setLanguage, detectedLanguage).
#pragma once

#include "OndrelNemotronCore/DictationRecognizer.hpp"

#include <memory>

namespace ondrel_nemotron {

class Engine {
public:
    enum class Kind { english, multilingual };

    Engine(Kind kind, std::unique_ptr<DictationRecognizer> recognizer)
        : kind_(kind), recognizer_(std::move(recognizer)) {}

    Kind kind() const { return kind_; }
    bool isMultilingual() const { return kind_ == Kind::multilingual; }
    DictationRecognizer& recognizer() { return *recognizer_; }

    // Hands the buffer to the recognizer; its text and its errors pass through unchanged.
    std::string process(const PcmBuffer& audioBuffer) { return recognizer_->process(audioBuffer); }

private:
    Kind kind_;
    std::unique_ptr<DictationRecognizer> recognizer_;
};

} // namespace ondrel_nemotron
