// Everything PocketTTS loads for one language pack, precision and placement: the models of the placement,
// the keys discovered on them, the constants, the shipped voices asked for so far and, on request, the Mimi
// encoder for cloning. Nothing is loaded at creation; loadIfNeeded() fetches and loads once. One lock is held
// for each whole operation, so two first loads cannot both download. The store counts as loaded only when
// every step of the load succeeded; a failed load leaves it empty and the next call tries again.
#pragma once

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsConstantsBundle.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsMimiKeys.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsModel.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsStateModels.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsModelPlacement.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsPrecision.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace solvane {

class PocketTtsModelStore {
  public:
    // Loads one compiled model folder with a configuration; throws the runtime's errors.
    using ModelLoader = std::function<std::shared_ptr<PocketTtsModel>(
        const std::filesystem::path& folder, const coreml::MLModelConfiguration& configuration)>;

    PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                        PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                        ModelLoader loader = {});

    // Whether the runtime offers model states and multiple functions, which the stateful placement needs.
    // True here; tests may force it.
    static bool supportsStatefulModels();
    static void setSupportsStatefulModelsForTesting(std::optional<bool> value);

    PocketTtsLanguage language() const { return language_; }
    PocketTtsPrecision precision() const { return precision_; }
    PocketTtsModelPlacement placement() const { return placement_; }

    void loadIfNeeded();

    PocketTtsStateModels stateModels() const;
    std::shared_ptr<PocketTtsModel> condStep() const;
    std::shared_ptr<PocketTtsModel> condPrefill() const;
    bool hasCondPrefill() const;
    std::optional<PocketTtsLayerKeys> condPrefillStepLayerKeys() const;
    std::shared_ptr<PocketTtsModel> flowlmStep() const;
    std::shared_ptr<PocketTtsModel> flowDecoder() const;
    std::shared_ptr<PocketTtsModel> mimiDecoder() const;
    // Shared with every run and session: the text-embedding table alone is some 16 MB.
    std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
    PocketTtsLayerKeys condStepLayerKeys() const;
    PocketTtsLayerKeys flowLMStepLayerKeys() const;
    PocketTtsMimiKeys mimiDecoderKeys() const;
    std::filesystem::path repoDir() const;

    // A shipped voice, cached by the name as asked for.
    PocketTtsVoiceData voiceData(const std::string& voice);

    void loadMimiEncoderIfNeeded();
    std::shared_ptr<PocketTtsModel> mimiEncoder() const;
    // Whether "mimi_encoderv2.mlmodelc" is in the repository folder; false until a load set the language
    // root.
    bool isMimiEncoderAvailable() const;
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
    PocketTtsVoiceData cloneVoice(std::span<const float> samples);

  private:
    struct Loaded {
        std::shared_ptr<PocketTtsModel> condStep, condPrefill, flowlmStep, flowDecoder, mimiDecoder;
        std::optional<PocketTtsStateModels> stateModels;
        std::shared_ptr<const PocketTtsConstantsBundle> constants;
        std::optional<PocketTtsLayerKeys> condKeys, condPrefillKeys, flowlmKeys;
        std::optional<PocketTtsMimiKeys> mimiKeys;
    };

    std::shared_ptr<PocketTtsModel> load(const std::filesystem::path& folder, coreml::MLComputeUnits units,
                                         std::optional<std::string> function = std::nullopt) const;
    void loadStatePipeline(const std::filesystem::path& languageRoot, Loaded& loaded) const;
    PocketTtsConstantsBundle loadConstants(const std::filesystem::path& languageRoot) const;

    AppLogger logger_{"PocketTtsModelStore"};
    PocketTtsLanguage language_;
    std::optional<std::filesystem::path> directory_;
    PocketTtsPrecision precision_;
    PocketTtsModelPlacement placement_;
    ModelLoader loader_;

    mutable std::recursive_mutex mutex_;
    Loaded loaded_;
    std::optional<std::filesystem::path> languageRootDirectory_;
    std::shared_ptr<PocketTtsModel> mimiEncoderModel_;
    std::map<std::string, PocketTtsVoiceData> voiceCache_;
};

} // namespace solvane
