/*
 * Adapts the multilingual streaming manager to the DictationRecognizer interface and forwards each
 * call unchanged. It also implements the three language calls that the English adapter leaves at
 * their defaults. Unlike the English adapter, it builds its manager from the configuration alone,
 * with no chunk size.
 */
#include "OndrelNemotronCore/MultilingualRecognizer.hpp"

#include "Solvane/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

namespace ondrel_nemotron {

MultilingualRecognizer::MultilingualRecognizer(std::shared_ptr<coreml::MLModelConfiguration> configuration)
    : manager_(std::make_unique<solvane::StreamingNemotronMultilingualAsrManager>(std::move(configuration))) {}

// Defined here so that unique_ptr sees the complete manager type, which the header only
// forward-declares.
MultilingualRecognizer::~MultilingualRecognizer() = default;

void MultilingualRecognizer::loadModels(const std::filesystem::path& from) { manager_->loadModels(from); }
std::string MultilingualRecognizer::process(const PcmBuffer& audioBuffer) { return manager_->process(audioBuffer); }
void MultilingualRecognizer::reset() { manager_->reset(); }
void MultilingualRecognizer::setPartialCallback(PartialCallback callback) {
    manager_->setPartialCallback(std::move(callback));
}
std::string MultilingualRecognizer::getPartialTranscript() { return manager_->getPartialTranscript(); }
std::string MultilingualRecognizer::finish() { return manager_->finish(); }
void MultilingualRecognizer::cleanup() { manager_->cleanup(); }
void MultilingualRecognizer::setLanguage(const std::optional<std::string>& language) { manager_->setLanguage(language); }
std::optional<std::string> MultilingualRecognizer::detectedLanguage() { return manager_->detectedLanguage(); }
// A tag is known when the loaded model's configuration maps it to a prompt id. main asks only
// after loadModels, and a false answer only adds a warning on standard error.
bool MultilingualRecognizer::knowsLanguage(const std::string& tag) {
    return manager_->config().languagePromptId(tag).has_value();
}

} // namespace ondrel_nemotron
