// The SenseVoice Small model set (preprocessor, encoder of one precision, id-to-piece vocabulary) and its
// folder: where it lives, fetching it from the model hub, checking it and loading it. A loaded set is a
// plain value; copies share the immutable models.
#pragma once

#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"
#include "Solvane/ASR/SenseVoice/SenseVoiceConfig.hpp"
#include "Solvane/ASR/SenseVoice/UtteranceModel.hpp"
#include "Solvane/Shared/Download/ProgressReporter.hpp"

#include "Platform/CoreML/MLModelConfiguration.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace solvane {

struct SenseVoiceModels {
    std::shared_ptr<const UtteranceModel> preprocessor;
    std::shared_ptr<const UtteranceModel> encoder;
    CtcVocabulary vocabulary;

    // The model names of a precision: "SenseVoicePreprocessor" and "SenseVoiceSmall", "SenseVoiceSmall_int8"
    // or "SenseVoiceSmall_fp32". A model named N is the folder N.mlmodelc or, when loading, the package
    // N.mlpackage.
    static std::string preprocessorName();
    static std::string encoderName(SenseVoiceEncoderPrecision precision);
    // CPU only for the preprocessor; all units for the fp32 encoder, CPU and Neural Engine for the others.
    static coreml::MLComputeUnits encoderComputeUnits(SenseVoiceEncoderPrecision precision);

    // The model folder below the models root, fetched when `force` is set or a model of the precision (or
    // "vocab.json") is missing in compiled form. Throws the hub's errors.
    static std::filesystem::path download(SenseVoiceEncoderPrecision precision, bool force = false,
                                          const ProgressHandler& progressHandler = {});
    // Loads the preprocessor, the precision's encoder and the vocabulary from a model folder. Throws
    // ASRError.processingFailed for a missing model or an unreadable vocabulary, the runtime's and the file
    // system's errors as they come.
    static SenseVoiceModels load(const std::filesystem::path& from, SenseVoiceEncoderPrecision precision);
    static SenseVoiceModels downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                            const ProgressHandler& progressHandler = {});
    // The compiled models of the precision and "vocab.json" are all in the folder.
    static bool modelsExist(const std::filesystem::path& at, SenseVoiceEncoderPrecision precision);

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
