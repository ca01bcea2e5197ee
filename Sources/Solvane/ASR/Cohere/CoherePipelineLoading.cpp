// Loading the Cohere models and vocabulary from the caller's folders.
#include "Solvane/ASR/Cohere/CohereAsrError.hpp"
#include "Solvane/ASR/Cohere/CoherePipeline.hpp"

#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/TextNumbers.hpp"
#include "Solvane/ModelNames.hpp"
#include "Solvane/Shared/AppLogger.hpp"

namespace solvane {

// v2 selects the V2 compiled decoder file; any other variant gets the v1 file.
std::string_view CoherePipeline::compiledFileName(DecoderVariant variant) {
    return variant == DecoderVariant::v2 ? ModelNames::CohereTranscribe::decoderCacheExternalV2CompiledFile
                                         : ModelNames::CohereTranscribe::decoderCacheExternalCompiledFile;
}

// Only v2 takes the maxSeqLen-long self-attention mask built in buildSelfAttentionMask.
bool CoherePipeline::usesStaticSelfMask(DecoderVariant variant) {
    return variant == DecoderVariant::v2;
}

// Used only in the decoder-not-found message.
std::string_view CoherePipeline::caseName(DecoderVariant variant) {
    return variant == DecoderVariant::v2 ? "v2" : "v1";
}

// Both models share one configuration, so they run on the same compute units.
CoherePipeline::LoadedModels CoherePipeline::loadModels(const std::filesystem::path& encoderDir,
                                                        const std::filesystem::path& decoderDir,
                                                        const std::filesystem::path& vocabDir,
                                                        DecoderVariant decoderVariant,
                                                        coreml::MLComputeUnits computeUnits) {
    const AppLogger logger("CoherePipeline");
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;

    const std::filesystem::path encoderPath = encoderDir / ModelNames::CohereTranscribe::encoderCompiledFile;
    const std::filesystem::path decoderPath = decoderDir / compiledFileName(decoderVariant);
    std::error_code error;
    // Only the decoder's path is checked before loading; with the error_code overload, a failure
    // to inspect the path also counts as missing instead of throwing.
    if (!std::filesystem::exists(decoderPath, error)) {
        throw CohereAsrError::modelNotFound("Decoder not found at " + decoderPath.string() +
                                            " (variant: " + std::string(caseName(decoderVariant)) + ").");
    }

    logger.info("Loading encoder from " + encoderPath.string());
    auto encoder = CoreMLCohereModel::load(encoderPath, configuration);
    logger.info("Loading decoder from " + decoderPath.string());
    auto decoder = CoreMLCohereModel::load(decoderPath, configuration);
    // decodeCacheExternal feeds the caches by these names, so a decoder without k_cache_0 is
    // refused here instead of failing at its first step.
    if (!decoder->modelDescription().inputDescriptionsByName.contains("k_cache_0")) {
        throw CohereAsrError::decodingFailed("Decoder at " + decoderPath.string() +
                                             " is not cache-external (missing k_cache_0).");
    }

    // The vocabulary is read only after both models have loaded.
    return {std::move(encoder), std::move(decoder), loadVocabulary(vocabDir), decoderVariant};
}

// Two passes: any non-string value rejects the whole file, then only keys that parse as integers
// are kept and the rest are dropped silently, so keys 5 and x with string values yield the single
// id 5.
CoherePipeline::Vocabulary CoherePipeline::loadVocabulary(const std::filesystem::path& vocabDir) {
    const foundation::Json json = foundation::json::parseFile(vocabDir / ModelNames::CohereTranscribe::vocab);
    const auto invalid = [] { return CohereAsrError::modelNotFound("Invalid vocab.json format"); };
    if (!json.is_object()) throw invalid();
    for (const auto& [key, value] : json.items()) {
        if (!value.is_string()) throw invalid();
    }

    Vocabulary vocabulary;
    vocabulary.reserve(json.size());
    for (const auto& [key, value] : json.items()) {
        if (const auto id = foundation::text::parseInteger(key)) vocabulary[*id] = value.get<std::string>();
    }
    AppLogger("CoherePipeline")
        .info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens");
    return vocabulary;
}

} // namespace solvane
