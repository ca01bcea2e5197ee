/*
 * Adapts the English-only streaming manager to the DictationRecognizer interface. Each override
 * forwards straight to the manager, so its results, partial callbacks and exceptions reach the
 * engine unchanged. The manager is created in the constructor, before any loadModels call.
 */
#include "OndrelNemotronCore/EnglishRecognizer.hpp"

#include "Solvane/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

namespace ondrel_nemotron {

// The configuration is moved into the manager, and the chunk size is fixed at ms560 here.
EnglishRecognizer::EnglishRecognizer(std::shared_ptr<coreml::MLModelConfiguration> configuration)
    : manager_(std::make_unique<solvane::StreamingNemotronAsrManager>(std::move(configuration),
                                                                      solvane::NemotronChunkSize::ms560)) {}

// Defined here and not in the header because unique_ptr needs the complete manager type to delete
// it, and the header only forward-declares it.
EnglishRecognizer::~EnglishRecognizer() = default;

void EnglishRecognizer::loadModels(const std::filesystem::path& from) { manager_->loadModels(from); }
std::string EnglishRecognizer::process(const PcmBuffer& audioBuffer) { return manager_->process(audioBuffer); }
void EnglishRecognizer::reset() { manager_->reset(); }
void EnglishRecognizer::setPartialCallback(PartialCallback callback) { manager_->setPartialCallback(std::move(callback)); }
std::string EnglishRecognizer::getPartialTranscript() { return manager_->getPartialTranscript(); }
std::string EnglishRecognizer::finish() { return manager_->finish(); }
void EnglishRecognizer::cleanup() { manager_->cleanup(); }

} // namespace ondrel_nemotron
