// What the SenseVoice and Paraformer model sets share about their folders: where the models root lies, how
// one model is found and loaded (compiled folder first, else a package compiled at every load), and how
// "vocab.json" is read. `family` ("SenseVoice", "Paraformer") names the set in messages.
#pragma once

#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"
#include "Solvane/ASR/SenseVoice/UtteranceModel.hpp"

#include "Platform/CoreML/MLModelConfiguration.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace solvane::UtteranceModelFolder {

// <application support>/Solvane/Models, or <temporary folder>/Solvane/Models without an application-support
// folder.
std::filesystem::path modelsRoot(const std::optional<std::filesystem::path>& applicationSupport);

// Whether the folder holds "<name>.mlmodelc" for every name, then "vocab.json" (a package does not count).
bool hasCompiledModels(const std::filesystem::path& folder, std::span<const std::string_view> names);

// "<name>.mlmodelc" of the folder; else "<name>.mlpackage" compiled into a temporary folder that is removed
// once the model is loaded (the loaded model keeps what it needs). Throws ASRError.processingFailed
// "<family> model not found: <name>" when neither exists, and the runtime's compile and load errors.
std::shared_ptr<CoreMLUtteranceModel> loadModel(std::string_view family, const std::string& named,
                                                const std::filesystem::path& from,
                                                const coreml::MLModelConfiguration& configuration);

// The folder's "vocab.json": an array of pieces (id = position) or an object keyed by signed decimal ids
// (other keys skipped). Throws the file-system error when it cannot be read and ASRError.processingFailed
// "Failed to parse vocab.json (expected array or dict)" for anything else.
CtcVocabulary loadVocabulary(const std::filesystem::path& from);

// A new configuration with only the compute units set.
coreml::MLModelConfiguration configuration(coreml::MLComputeUnits computeUnits);

} // namespace solvane::UtteranceModelFolder
