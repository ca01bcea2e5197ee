// A loaded Parakeet CTC model pair (mel-spectrogram front end, encoder with CTC head) with its id-to-piece
// vocabulary, and the ways to fetch and load it: through the model catalogue, or directly from a folder.
#pragma once

#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcModelVariant.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace solvane {

struct CtcModels {
    std::shared_ptr<coreml::MLModel> melSpectrogram;
    std::shared_ptr<coreml::MLModel> encoder;
    std::shared_ptr<coreml::MLModelConfiguration> configuration;
    CtcVocabulary vocabulary;
    CtcModelVariant variant = CtcModelVariant::ctc110m;

    // <models folder>/<repository folder of the variant>.
    static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
    // CPU and Neural Engine, low-precision GPU accumulation allowed.
    static std::shared_ptr<coreml::MLModelConfiguration> defaultConfiguration();

    // The catalogue keeps a repository in <parent of folder>/<repository folder>; every operation below works
    // on that folder (the default folder is one already). Returns it.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& folder,
                                          CtcModelVariant variant, bool force = false);
    // Through the catalogue, which fetches what is missing and retries once after purging a broken folder.
    // Throws AsrModelsError (also for a vocabulary without any entry), the catalogue's and the file's errors.
    static CtcModels load(const std::filesystem::path& folder, CtcModelVariant variant);
    static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& folder,
                                     CtcModelVariant variant);
    // From a folder that holds the files, without the hub; a model that does not load is compiled and loaded.
    static CtcModels loadDirect(const std::filesystem::path& folder, CtcModelVariant variant);
    // Both compiled models and "vocab.json" are there.
    static bool modelsExist(const std::filesystem::path& folder);

    // "vocab.json" of the folder: keys are ids (strict signed base-10), values pieces; keys that do not read
    // are skipped. Throws AsrModelsError::modelNotFound when the file is missing and loadingFailed when it
    // yields no entry; read and parse errors as they come.
    static CtcVocabulary loadVocabulary(const std::filesystem::path& folder);
};

} // namespace solvane
