/*
 * Builds the sets of file names that each model family needs, and maps a repository plus an
 * optional variant string to one of those sets. Sets that never change live in function-local
 * statics and are returned by reference. Sets that depend on a precision or variant are built on
 * each call and returned by value. getRequiredModelNames dispatches on the repository;
 * knownVariants lists the variant strings for repositories with a fixed choice.
 */
#include "Solvane/ModelNames.hpp"

#include "Solvane/Diarizer/Sortformer/SortformerConfig.hpp"

namespace solvane {

// Any value other than int8 maps to "int4"; the enum has only these two values.
std::string_view rawValue(ParakeetEncoderPrecision precision) {
    return precision == ParakeetEncoderPrecision::int8 ? "int8" : "int4";
}

// Exact, case-sensitive match; any other spelling gives nullopt.
std::optional<ParakeetEncoderPrecision> ParakeetEncoderPrecisionFromRawValue(std::string_view raw) {
    if (raw == "int8") return ParakeetEncoderPrecision::int8;
    if (raw == "int4") return ParakeetEncoderPrecision::int4;
    return std::nullopt;
}

// int8 takes the plain Encoder.mlmodelc; int4 takes EncoderInt4.mlmodelc.
std::string_view encoderFileName(ParakeetEncoderPrecision precision) {
    return precision == ParakeetEncoderPrecision::int8 ? ModelNames::ASR::encoderFile
                                                       : ModelNames::ASR::encoderInt4File;
}

namespace ModelNames {
namespace {

// Duplicate names collapse, because NameSet is an ordered std::set.
NameSet setOf(std::initializer_list<std::string_view> names) {
    NameSet s;
    for (auto n : names) s.emplace(n);
    return s;
}

// a is taken by value, so callers' sets stay untouched; a name found in both sets appears once.
NameSet joined(NameSet a, const NameSet& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// substr clamps at the end of text, so a prefix longer than text compares unequal instead of
// failing.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
// The size check must come first: substr with a start past the end would throw.
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

} // namespace

// Function-local statics: built once on first use, thread-safe.
#define SOLVANE_STATIC_SET(...)                                                                                        \
    static const NameSet set = __VA_ARGS__;                                                                            \
    return set

namespace ASR {
const NameSet& requiredModels() { SOLVANE_STATIC_SET(setOf({preprocessorFile, encoderFile, decoderFile, jointFile})); }
// Same as requiredModels but without the encoder file.
const NameSet& requiredModelsFused() { SOLVANE_STATIC_SET(setOf({preprocessorFile, decoderFile, jointFile})); }
// Built on each call. It swaps the joint for JointDecisionv3 and picks the encoder through
// encoderFileName.
NameSet requiredModelsV3(ParakeetEncoderPrecision precision) {
    return setOf({preprocessorFile, encoderFileName(precision), decoderFile, jointV3File});
}
// The repository argument is ignored; every repository gets parakeet_vocab.json.
std::string_view vocabulary(Repo) { return vocabularyFile; }
} // namespace ASR

namespace CTC {
const NameSet& requiredModels() { SOLVANE_STATIC_SET(setOf({melSpectrogramPath, audioEncoderPath})); }
} // namespace CTC

namespace SenseVoice {
const NameSet& requiredModels() { SOLVANE_STATIC_SET(setOf({preprocessorFile, encoderFile})); }
// "int8" and "fp32" pick those encoder builds. nullopt or any other string falls back to the
// default encoder set.
NameSet requiredModels(const std::optional<std::string>& precision) {
    if (precision == "int8") return setOf({preprocessorFile, encoderInt8File});
    if (precision == "fp32") return setOf({preprocessorFile, encoderFp32File});
    return setOf({preprocessorFile, encoderFile});
}
} // namespace SenseVoice

namespace ParaformerZh {
// Requires the plain and the int8 builds of both encoder and decoder, plus the CIF alphas model.
const NameSet& requiredModels() {
    SOLVANE_STATIC_SET(
        setOf({preprocessorFile, encoderFile, encoderInt8File, cifAlphasFile, decoderFile, decoderInt8File}));
}
} // namespace ParaformerZh

namespace TDTJa {
const NameSet& requiredModels() { SOLVANE_STATIC_SET(setOf({preprocessorFile, encoderFile, decoderFile, jointFile})); }
} // namespace TDTJa

namespace VAD {
const NameSet& requiredModels() { SOLVANE_STATIC_SET(setOf({sileroVadFile})); }
} // namespace VAD

namespace ParakeetEOU {
// No preprocessor: the set is encoder, decoder, joint and vocab.json.
const NameSet& requiredModels() { SOLVANE_STATIC_SET(setOf({encoderFile, decoderFile, jointFile, vocab})); }
} // namespace ParakeetEOU

namespace NemotronStreaming {
// Only the int8 encoder under encoder/ is required, not encoder.mlmodelc; decoder_joint is
// required alongside the separate decoder and joint.
const NameSet& requiredModels() {
    SOLVANE_STATIC_SET(
        setOf({preprocessorFile, encoderInt8File, decoderFile, jointFile, decoderJointFile, tokenizer, metadata}));
}
} // namespace NemotronStreaming

namespace ParakeetUnified {
// For int8 with the suffix "70_13_13", this yields
// parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc, the value of
// streamingEncoderInt8File.
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix) {
    return "parakeet_unified_encoder_streaming_" + std::string(contextSuffix) +
           (precision == UnifiedEncoderPrecision::int8 ? "_int8.mlmodelc" : ".mlmodelc");
}
std::string_view offlineEncoderFile(UnifiedEncoderPrecision precision) {
    return precision == UnifiedEncoderPrecision::int8 ? offlineEncoderInt8File : offlineEncoderFp16File;
}
// Decoder, joint, vocab and metadata are always required. Only a variant starting with "offline"
// adds an encoder: "offline-fp16" adds the fp16 offline encoder, "offline" the int8 one, and
// nullopt or "fp16" adds none.
NameSet requiredModels(const std::optional<std::string>& variant) {
    NameSet s = setOf({decoderFile, jointDecisionFile, vocab, metadata});
    if (variant && startsWith(*variant, "offline"))
        s.emplace(offlineEncoderFile(endsWith(*variant, "fp16") ? UnifiedEncoderPrecision::fp16
                                                                : UnifiedEncoderPrecision::int8));
    return s;
}
} // namespace ParakeetUnified

namespace CohereTranscribe {
// Current set with the v2 cache-external decoder; requiredModelsLegacy differs only in the
// decoder.
const NameSet& requiredModels() {
    SOLVANE_STATIC_SET(setOf({encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab}));
}
const NameSet& requiredModelsLegacy() {
    SOLVANE_STATIC_SET(setOf({encoderCompiledFile, decoderCacheExternalCompiledFile, vocab}));
}
} // namespace CohereTranscribe

namespace Diarizer {
const NameSet& requiredModels() { SOLVANE_STATIC_SET(setOf({segmentationFile, embeddingFile})); }
} // namespace Diarizer

namespace OfflineDiarizer {
const NameSet& requiredModels() {
    SOLVANE_STATIC_SET(setOf({segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParameters}));
}
} // namespace OfflineDiarizer

namespace G2P {
const NameSet& requiredModels() { SOLVANE_STATIC_SET(setOf({encoderFile, decoderFile, vocabularyFile})); }
} // namespace G2P

namespace MultilingualG2P {
const NameSet& requiredModels() { SOLVANE_STATIC_SET(setOf({encoderFile, decoderFile})); }
} // namespace MultilingualG2P

namespace ZezedoVez {
// The seven compiled models shared by the three language sets below.
const NameSet& requiredCoreMLModels() {
    SOLVANE_STATIC_SET(setOf({albert, postAlbert, alignment, prosody, noise, vocoder, tail}));
}
// Each language adds vocab.json and its default voice; the Zh set also needs the g2pw model.
NameSet requiredModels() { return joined(requiredCoreMLModels(), setOf({vocab, defaultVoiceFile})); }
NameSet requiredModelsZh() { return joined(requiredCoreMLModels(), setOf({vocab, defaultVoiceFileZh, g2pwModelZh})); }
NameSet requiredModelsJa() { return joined(requiredCoreMLModels(), setOf({vocab, defaultVoiceFileJa})); }
} // namespace ZezedoVez

namespace PocketTTS {
std::string_view flowlmStepFileFor(PocketTtsPrecision precision) {
    return precision == PocketTtsPrecision::int8 ? flowlmStepV2File : flowlmStepFile;
}
// Precision matters only for gpu placement. ane uses its own prefill and step models, and aneState
// needs just the state model, mimi decoder and constants folder.
NameSet requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement) {
    switch (placement) {
    case PocketTtsModelPlacement::gpu:
        return setOf({condPrefillFile, flowlmStepFileFor(precision), flowDecoderFusedFile, mimiDecoderFile,
                      constantsBinDir});
    case PocketTtsModelPlacement::ane:
        return setOf({condPrefillAneFile, flowlmStepAneFile, flowDecoderFusedFile, mimiDecoderFile, constantsBinDir});
    case PocketTtsModelPlacement::aneState: return setOf({pocketStateFile, mimiDecoderFile, constantsBinDir});
    }
    // Reached only for a placement value outside the three enumerators.
    return {};
}
const NameSet& requiredModels() {
    // fp16 is not int8, so flowlmStepFileFor picks flowlm_step.mlmodelc for this default gpu set.
    SOLVANE_STATIC_SET(requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu));
}
} // namespace PocketTTS

namespace StyleTTS2 {
const NameSet& requiredModels() {
    SOLVANE_STATIC_SET(setOf({textEncoderFile, bertFile, refEncoderFile, fusedDiffusionSamplerFile,
                              durationPredictorFile, fusedF0nHarSourceFile, decoderPreFile, decoderUpsampleFile}));
}
// The eight base models plus the bert and sampler files for all three sequence buckets.
const NameSet& allModels() {
    SOLVANE_STATIC_SET(joined(requiredModels(), setOf({bertT64File, bertT128File, bertT256File,
                                                       fusedDiffusionSamplerT64File, fusedDiffusionSamplerT128File,
                                                       fusedDiffusionSamplerT256File})));
}
// Only 64, 128 and 256 yield names; any other value gives an empty set. For example, 128 gives
// bert_fp16_t128.mlmodelc and fused_diffusion_sampler_fp16_t128.mlmodelc, the same names as the
// T128 constants.
NameSet bucketModels(int forT) {
    if (forT != 64 && forT != 128 && forT != 256) return {};
    const std::string t = std::to_string(forT);
    return {"bert_fp16_t" + t + ".mlmodelc", "fused_diffusion_sampler_fp16_t" + t + ".mlmodelc"};
}
} // namespace StyleTTS2

namespace Supertonic3 {
const NameSet& requiredModels() {
    SOLVANE_STATIC_SET(setOf({textEncoderFile, durationPredictorFile, vectorEstimatorFile, vocoderFile}));
}
const NameSet& requiredFiles() { SOLVANE_STATIC_SET(joined(requiredModels(), setOf({configFile, unicodeIndexerFile}))); }
const NameSet& sharedModelFiles() { SOLVANE_STATIC_SET(setOf({textEncoderFile, durationPredictorFile, vocoderFile})); }
const NameSet& companionFiles() { SOLVANE_STATIC_SET(setOf({configFile, unicodeIndexerFile})); }
// The bucket goes before the precision: bucket 256 with suffix "int8" gives
// VectorEstimator_L256_int8.
std::string vectorEstimatorName(const std::optional<std::string>& precisionSuffix, std::optional<int> bucket) {
    std::string n(vectorEstimator);
    if (bucket) n += "_L" + std::to_string(*bucket);
    if (precisionSuffix) n += "_" + *precisionSuffix;
    return n;
}
// With neither part, the plain root file is returned. Otherwise the name lives under
// VectorEstimatorVariants, for example VectorEstimatorVariants/VectorEstimator_L256_int8.mlmodelc.
std::string vectorEstimatorFileFor(const std::optional<std::string>& precisionSuffix, std::optional<int> bucket) {
    if (!precisionSuffix && !bucket) return std::string(vectorEstimatorFile);
    return std::string(variantsSubdir) + "/" + vectorEstimatorName(precisionSuffix, bucket) + ".mlmodelc";
}
// "dyn-int8" adds one bucketless estimator, VectorEstimatorVariants/VectorEstimator_int8.mlmodelc.
// "ane-int8" adds one per aneBuckets, three files. Any other variant, or none, adds the root
// VectorEstimator.mlmodelc. substr(4) drops the four-character prefix.
NameSet requiredFiles(const std::optional<std::string>& veVariant) {
    NameSet s = joined(sharedModelFiles(), companionFiles());
    if (veVariant && startsWith(*veVariant, "dyn-")) {
        s.insert(vectorEstimatorFileFor(veVariant->substr(4), std::nullopt));
    } else if (veVariant && startsWith(*veVariant, "ane-")) {
        for (int b : aneBuckets) s.insert(vectorEstimatorFileFor(veVariant->substr(4), b));
    } else {
        s.emplace(vectorEstimatorFile);
    }
    return s;
}
} // namespace Supertonic3

#undef SOLVANE_STATIC_SET

// A variant changes the set only for the repositories tested below; every other repository ignores
// it.
NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
    switch (repo) {
    case Repo::vad: return VAD::requiredModels();
    case Repo::parakeetV3:
        // Any variant other than "int4", nullopt included, selects the int8 encoder.
        return ASR::requiredModelsV3(variant == "int4" ? ParakeetEncoderPrecision::int4
                                                       : ParakeetEncoderPrecision::int8);
    case Repo::parakeetV2: return ASR::requiredModels();
    case Repo::parakeetCtc110m:
    case Repo::parakeetCtc06b: return CTC::requiredModels();
    case Repo::senseVoiceSmall: return SenseVoice::requiredModels(variant);
    case Repo::paraformerLargeZh: return ParaformerZh::requiredModels();
    case Repo::parakeetJa: return TDTJa::requiredModels();
    case Repo::parakeetEou160:
    case Repo::parakeetEou320:
    case Repo::parakeetEou1280: return ParakeetEOU::requiredModels();
    case Repo::nemotronStreaming2240:
    case Repo::nemotronStreaming1120:
    case Repo::nemotronStreaming560: return NemotronStreaming::requiredModels();
    case Repo::parakeetUnified: return ParakeetUnified::requiredModels(variant);
    case Repo::nemotronMultilingual:
        // Built on each call from the four compiled model names plus three further decoder and
        // joint models named literally.
        return setOf({NemotronMultilingualStreaming::preprocessorFile, NemotronMultilingualStreaming::encoderFile,
                      NemotronMultilingualStreaming::decoderFile, NemotronMultilingualStreaming::jointFile,
                      "decoder_joint.mlmodelc", "decoder_joint_noencproj.mlmodelc",
                      "joint_noencproj_batched.mlmodelc"});
    // Only the exact string "offline" selects the offline pipeline; "streaming" or anything else
    // gives the streaming set.
    case Repo::diarizer: return variant == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
    case Repo::kokoro: return G2P::requiredModels();
    case Repo::zezedoVez: return ZezedoVez::requiredModels();
    case Repo::zezedoVezZh: return ZezedoVez::requiredModelsZh();
    case Repo::zezedoVezJa: return ZezedoVez::requiredModelsJa();
    // A variant is itself the one required file, replacing the default Sortformer set.
    case Repo::sortformer: return variant ? NameSet{*variant} : Sortformer::requiredModels();
    case Repo::lseendAmi:
    case Repo::lseendCallHome:
    case Repo::lseendDihard2:
    // The variant is a model path without its extension; ".mlmodelc" is appended, so
    // "300ms/ls_eend_ch_300ms" becomes "300ms/ls_eend_ch_300ms.mlmodelc".
    case Repo::lseendDihard3: return variant ? NameSet{*variant + ".mlmodelc"} : LSEEND::requiredModels();
    case Repo::pocketTts: return PocketTTS::requiredModels();
    case Repo::multilingualG2p: return MultilingualG2P::requiredModels();
    case Repo::parakeetTdtCtc110m: return ASR::requiredModelsFused();
    case Repo::cohereTranscribeCoreml: return CohereTranscribe::requiredModels();
    case Repo::styletts2:
        // A bucket variant returns only its two bucket files, not the base models; unrecognised
        // strings fall back to the required set.
        if (variant == "all") return StyleTTS2::allModels();
        if (variant == "t64") return StyleTTS2::bucketModels(64);
        if (variant == "t128") return StyleTTS2::bucketModels(128);
        if (variant == "t256") return StyleTTS2::bucketModels(256);
        return StyleTTS2::requiredModels();
    case Repo::supertonic3: return Supertonic3::requiredFiles(variant);
    }
    // Reached only for a repository value outside the enumerators handled above.
    return {};
}

// nullopt marks repositories whose variant is a free file or estimator name; an empty vector marks
// those that take no variant.
std::optional<std::vector<std::string>> knownVariants(Repo repo) {
    switch (repo) {
    case Repo::parakeetV3: return std::vector<std::string>{"int8", "int4"};
    case Repo::senseVoiceSmall: return std::vector<std::string>{"fp16", "int8", "fp32"};
    case Repo::parakeetUnified: return std::vector<std::string>{"fp16", "offline", "offline-fp16"};
    case Repo::diarizer: return std::vector<std::string>{"streaming", "offline"};
    case Repo::kokoro: return std::vector<std::string>{"g2p-only"};
    case Repo::styletts2: return std::vector<std::string>{"all", "t64", "t128", "t256"};
    case Repo::sortformer:
    case Repo::lseendAmi:
    case Repo::lseendCallHome:
    case Repo::lseendDihard2:
    case Repo::lseendDihard3:
    case Repo::supertonic3: return std::nullopt;
    // Every repository not listed above takes no variant.
    default: return std::vector<std::string>{};
    }
}

} // namespace ModelNames
} // namespace solvane
