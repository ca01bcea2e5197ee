// The English-only StreamingNemotronAsrManager as the engine's recognizer: requested chunk size
// 560 ms, the engine's one model configuration.
#pragma once

#include "OndrelNemotronCore/DictationRecognizer.hpp"

#include <memory>

namespace coreml {
class MLModelConfiguration;
}
namespace solvane {
class StreamingNemotronAsrManager;
}

namespace ondrel_nemotron {

class EnglishRecognizer final : public DictationRecognizer {
public:
    explicit EnglishRecognizer(std::shared_ptr<coreml::MLModelConfiguration> configuration);
    ~EnglishRecognizer() override;

    void loadModels(const std::filesystem::path& from) override;
    std::string process(const PcmBuffer& audioBuffer) override;
    void reset() override;
    void setPartialCallback(PartialCallback callback) override;
    std::string getPartialTranscript() override;
    std::string finish() override;
    void cleanup() override;

private:
    std::unique_ptr<solvane::StreamingNemotronAsrManager> manager_;
};

} // namespace ondrel_nemotron
