// The multilingual StreamingNemotronMultilingualAsrManager as the engine's recognizer: built with the
// engine's one model configuration (the recognizer may still move single models to other compute units
// from its environment), loaded from the model folder as given, its language set by the engine.
#pragma once

#include "OndrelNemotronCore/DictationRecognizer.hpp"

#include <memory>

namespace coreml {
class MLModelConfiguration;
}
namespace solvane {
class StreamingNemotronMultilingualAsrManager;
}

namespace ondrel_nemotron {

class MultilingualRecognizer final : public DictationRecognizer {
public:
    explicit MultilingualRecognizer(std::shared_ptr<coreml::MLModelConfiguration> configuration);
    ~MultilingualRecognizer() override;

    void loadModels(const std::filesystem::path& from) override;
    std::string process(const PcmBuffer& audioBuffer) override;
    void reset() override;
    void setPartialCallback(PartialCallback callback) override;
    std::string getPartialTranscript() override;
    std::string finish() override;
    void cleanup() override;
    void setLanguage(const std::optional<std::string>& language) override;
    std::optional<std::string> detectedLanguage() override;
    bool knowsLanguage(const std::string& tag) override;

private:
    std::unique_ptr<solvane::StreamingNemotronMultilingualAsrManager> manager_;
};

} // namespace ondrel_nemotron
