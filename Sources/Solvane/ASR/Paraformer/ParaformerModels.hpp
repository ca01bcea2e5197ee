// The Paraformer large model set (preprocessor, encoder, CIF-alphas model and decoder of one precision,
// id-to-piece vocabulary) and its folder: where it lives, fetching it from the model hub, checking it and
// loading it. A loaded set is a plain value; copies share the immutable models.
#pragma once

#include "Solvane/ASR/Paraformer/ParaformerConfig.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"
#include "Solvane/ASR/SenseVoice/UtteranceModel.hpp"
#include "Solvane/Shared/Download/ProgressReporter.hpp"

#include "Platform/CoreML/MLModelConfiguration.hpp"

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace solvane {

struct ParaformerModels {
    std::shared_ptr<const UtteranceModel> preprocessor;
    std::shared_ptr<const UtteranceModel> encoder;
    std::shared_ptr<const UtteranceModel> cifAlphas;
    std::shared_ptr<const UtteranceModel> decoder;
    CtcVocabulary vocabulary;

    // The model names of a precision in load order: preprocessor, encoder, CIF alphas, decoder. A model named
    // N is the folder N.mlmodelc or, when loading, the package N.mlpackage.
    static std::array<std::string, 4> modelNames(ParaformerPrecision precision);

    // The model folder below the models root, fetched (all six models of both precisions) when `force` is set
    // or a model of the precision (or "vocab.json") is missing in compiled form. Throws the hub's errors.
    static std::filesystem::path download(ParaformerPrecision precision, bool force = false,
                                          const ProgressHandler& progressHandler = {});
    // Loads the four models of the precision and the vocabulary from a model folder: the preprocessor on the
    // CPU only, the others on CPU and Neural Engine. Throws ASRError.processingFailed for a missing model or
    // an unreadable vocabulary, the runtime's and the file system's errors as they come.
    static ParaformerModels load(const std::filesystem::path& from, ParaformerPrecision precision);
    static ParaformerModels downloadAndLoad(ParaformerPrecision precision,
                                            const ProgressHandler& progressHandler = {});
    // The compiled models of the precision and "vocab.json" are all in the folder.
    static bool modelsExist(const std::filesystem::path& at, ParaformerPrecision precision);

    // <application support>/Solvane/Models; with no application-support folder, the temporary folder's.
    static std::filesystem::path modelsRootDirectory();
    static std::filesystem::path
    modelsRootDirectory(const std::optional<std::filesystem::path>& applicationSupport);
    // The models root followed by the repository's folder name.
    static std::filesystem::path modelFolder();

    static std::shared_ptr<CoreMLUtteranceModel> loadModel(const std::string& named,
                                                           const std::filesystem::path& from,
                                                           const coreml::MLModelConfiguration& configuration);
    static CtcVocabulary loadVocabulary(const std::filesystem::path& from);
};

} // namespace solvane
