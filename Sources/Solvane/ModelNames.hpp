// The file names of every model family inside its repository folder, and the set of files that must
// be present before a repository's models can be loaded (getRequiredModelNames). Names are paths
// relative to the repository's file root (its sub path when it has one); a name ending ".mlmodelc"
// is a compiled model folder. Static sets are built once, thread-safely, and shared read-only.
#pragma once

#include "Solvane/ASR/Parakeet/Unified/UnifiedEncoderPrecision.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsModelPlacement.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsPrecision.hpp"

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace solvane {

// A declaration is enough: the header names SortformerConfig only in function declarations, where
// an incomplete type is allowed.
struct SortformerConfig;

// Encoder build of the Parakeet TDT v3 models.
enum class ParakeetEncoderPrecision { int8, int4 };
// Every enumerator in declaration order, for iteration; it must grow whenever the enum does.
inline constexpr std::array<ParakeetEncoderPrecision, 2> allParakeetEncoderPrecisions{ParakeetEncoderPrecision::int8,
                                                                                      ParakeetEncoderPrecision::int4};
// "int8" for int8, "int4" otherwise; ParakeetEncoderPrecisionFromRawValue reads these strings
// back.
std::string_view rawValue(ParakeetEncoderPrecision precision);
// Exact match on "int8" or "int4"; any other string gives nullopt.
std::optional<ParakeetEncoderPrecision> ParakeetEncoderPrecisionFromRawValue(std::string_view raw);
// Encoder.mlmodelc for int8, EncoderInt4.mlmodelc for int4.
std::string_view encoderFileName(ParakeetEncoderPrecision precision);

namespace ModelNames {

using NameSet = std::set<std::string>;

// Parakeet TDT v2, v3 and the TDT-CTC 110M model.
namespace ASR {
// Base names without extension; the matching *File constants add ".mlmodelc".
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view joint = "JointDecision";
inline constexpr std::string_view ctcHead = "CtcHead";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view jointFile = "JointDecision.mlmodelc";
inline constexpr std::string_view ctcHeadFile = "CtcHead.mlmodelc";
// Used only by the v3 set, in place of jointFile.
inline constexpr std::string_view jointV3File = "JointDecisionv3.mlmodelc";
inline constexpr std::string_view encoderInt4File = "EncoderInt4.mlmodelc";
// The one vocabulary name that vocabulary() returns for every repository.
inline constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
// Preprocessor, encoder, decoder and joint, built once.
const NameSet& requiredModels();
// The encoder-less set returned for the TDT-CTC 110M repository.
const NameSet& requiredModelsFused();
// Built on each call; the encoder comes from encoderFileName and the joint is jointV3File.
NameSet requiredModelsV3(ParakeetEncoderPrecision precision);
// Ignores its argument.
std::string_view vocabulary(Repo repo);
} // namespace ASR

namespace CTC {
inline constexpr std::string_view melSpectrogram = "MelSpectrogram";
inline constexpr std::string_view audioEncoder = "AudioEncoder";
// Despite the Path suffix, these are plain names relative to the repository folder, like every
// other name here.
inline constexpr std::string_view melSpectrogramPath = "MelSpectrogram.mlmodelc";
inline constexpr std::string_view audioEncoderPath = "AudioEncoder.mlmodelc";
inline constexpr std::string_view vocabularyPath = "vocab.json";
// The mel spectrogram and audio encoder models; the vocabulary is not part of the set.
const NameSet& requiredModels();
} // namespace CTC

namespace SenseVoice {
inline constexpr std::string_view preprocessor = "SenseVoicePreprocessor";
inline constexpr std::string_view encoder = "SenseVoiceSmall";
inline constexpr std::string_view encoderInt8 = "SenseVoiceSmall_int8";
inline constexpr std::string_view encoderFp32 = "SenseVoiceSmall_fp32";
inline constexpr std::string_view preprocessorFile = "SenseVoicePreprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "SenseVoiceSmall.mlmodelc";
// Three encoder builds share one preprocessor; requiredModels(precision) picks exactly one of
// them.
inline constexpr std::string_view encoderInt8File = "SenseVoiceSmall_int8.mlmodelc";
inline constexpr std::string_view encoderFp32File = "SenseVoiceSmall_fp32.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
// The preprocessor with the default SenseVoiceSmall encoder.
const NameSet& requiredModels();
// "int8" and "fp32" pick those builds; any other value, or none, picks the default encoder.
NameSet requiredModels(const std::optional<std::string>& precision);
} // namespace SenseVoice

namespace ParaformerZh {
inline constexpr std::string_view preprocessor = "ParaformerPreprocessor";
inline constexpr std::string_view encoder = "ParaformerEncoder";
inline constexpr std::string_view encoderInt8 = "ParaformerEncoder_int8";
// The CIF alphas model has a single build, used next to both encoder builds.
inline constexpr std::string_view cifAlphas = "ParaformerCifAlphas";
inline constexpr std::string_view decoder = "ParaformerDecoder";
inline constexpr std::string_view decoderInt8 = "ParaformerDecoder_int8";
inline constexpr std::string_view preprocessorFile = "ParaformerPreprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "ParaformerEncoder.mlmodelc";
inline constexpr std::string_view encoderInt8File = "ParaformerEncoder_int8.mlmodelc";
inline constexpr std::string_view cifAlphasFile = "ParaformerCifAlphas.mlmodelc";
inline constexpr std::string_view decoderFile = "ParaformerDecoder.mlmodelc";
inline constexpr std::string_view decoderInt8File = "ParaformerDecoder_int8.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
// Every build at once: plain and int8 encoder and decoder, with preprocessor and CIF alphas.
const NameSet& requiredModels();
} // namespace ParaformerZh

// Japanese Parakeet TDT.
namespace TDTJa {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
// Preprocessor and encoder names match the ASR ones; only the decoder and joint names differ.
inline constexpr std::string_view decoder = "Decoderv2";
inline constexpr std::string_view joint = "Jointerv2";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
inline constexpr std::string_view jointFile = "Jointerv2.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
// Preprocessor, encoder, Decoderv2 and Jointerv2; the vocabulary is not part of the set.
const NameSet& requiredModels();
} // namespace TDTJa

namespace VAD {
inline constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.2.1";
// The compiled folder is the full base name plus ".mlmodelc".
inline constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
const NameSet& requiredModels();
} // namespace VAD

// Parakeet end-of-utterance streaming.
namespace ParakeetEOU {
inline constexpr std::string_view encoder = "streaming_encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint_decision";
inline constexpr std::string_view encoderFile = "streaming_encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint_decision.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
// Encoder, decoder, joint and vocab.json; there is no preprocessor model.
const NameSet& requiredModels();
} // namespace ParakeetEOU

// English Nemotron streaming, every chunk size.
namespace NemotronStreaming {
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
// A combined decoder-joint model, required together with the separate decoder and joint.
inline constexpr std::string_view decoderJointFile = "decoder_joint.mlmodelc";
// Lies in an encoder/ subfolder; it is the only encoder in the required set.
inline constexpr std::string_view encoderInt8File = "encoder/encoder_int8.mlmodelc";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
// Shared by all three English chunk-size repositories.
const NameSet& requiredModels();
} // namespace NemotronStreaming

namespace NemotronMultilingualStreaming {
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
// getRequiredModelNames builds this family's set from these four compiled names plus literal
// decoder-joint names; the namespace has no set function of its own.
inline constexpr std::string_view jointFile = "joint.mlmodelc";
inline constexpr std::string_view preprocessorPackage = "preprocessor.mlpackage";
inline constexpr std::string_view encoderPackage = "encoder.mlpackage";
inline constexpr std::string_view decoderPackage = "decoder.mlpackage";
// The .mlpackage names and the tokenizer and metadata names appear in no set built in ModelNames.
inline constexpr std::string_view jointPackage = "joint.mlpackage";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
} // namespace NemotronMultilingualStreaming

namespace ParakeetUnified {
// Matches what streamingEncoderFile builds for int8 with the suffix "70_13_13"; requiredModels
// never adds a streaming encoder.
inline constexpr std::string_view streamingEncoderInt8File = "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc";
inline constexpr std::string_view streamingEncoderFp16File = "parakeet_unified_encoder_streaming_70_13_13.mlmodelc";
inline constexpr std::string_view offlineEncoderInt8File = "parakeet_unified_encoder_int8.mlmodelc";
// offlineEncoderFile picks between this file and the int8 offline encoder.
inline constexpr std::string_view offlineEncoderFp16File = "parakeet_unified_encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "parakeet_unified_decoder.mlmodelc";
inline constexpr std::string_view jointDecisionFile = "parakeet_unified_joint_decision_single_step.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view metadata = "metadata.json";
// The name is parakeet_unified_encoder_streaming_ followed by the suffix, then "_int8" for int8,
// then ".mlmodelc".
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix);
std::string_view offlineEncoderFile(UnifiedEncoderPrecision precision);
// Decoder, joint, vocab and metadata, plus an offline encoder only for variants starting with
// "offline".
NameSet requiredModels(const std::optional<std::string>& variant);
} // namespace ParakeetUnified

namespace CohereTranscribe {
inline constexpr std::string_view encoder = "cohere_encoder";
inline constexpr std::string_view decoderCacheExternal = "cohere_decoder_cache_external";
inline constexpr std::string_view decoderCacheExternalV2 = "cohere_decoder_cache_external_v2";
inline constexpr std::string_view encoderCompiledFile = "cohere_encoder.mlmodelc";
inline constexpr std::string_view decoderCacheExternalCompiledFile = "cohere_decoder_cache_external.mlmodelc";
inline constexpr std::string_view decoderCacheExternalV2CompiledFile = "cohere_decoder_cache_external_v2.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
// Encoder, v2 cache-external decoder and vocab.json.
const NameSet& requiredModels();
// The same, but with the first cache-external decoder.
const NameSet& requiredModelsLegacy();
} // namespace CohereTranscribe

// Streaming speaker diarization.
namespace Diarizer {
inline constexpr std::string_view segmentation = "pyannote_segmentation";
inline constexpr std::string_view embedding = "wespeaker_v2";
inline constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";
// Segmentation and embedding models only.
const NameSet& requiredModels();
} // namespace Diarizer

namespace OfflineDiarizer {
inline constexpr std::string_view segmentation = "Segmentation";
inline constexpr std::string_view fbank = "FBank";
inline constexpr std::string_view embedding = "Embedding";
inline constexpr std::string_view pldaRho = "PldaRho";
inline constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
// Each *Path constant holds the same name as its *File twin.
inline constexpr std::string_view segmentationPath = "Segmentation.mlmodelc";
inline constexpr std::string_view fbankFile = "FBank.mlmodelc";
inline constexpr std::string_view fbankPath = "FBank.mlmodelc";
inline constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
inline constexpr std::string_view embeddingPath = "Embedding.mlmodelc";
inline constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
inline constexpr std::string_view pldaRhoPath = "PldaRho.mlmodelc";
// A JSON parameter file, not a compiled model, but required like the four models.
inline constexpr std::string_view pldaParameters = "plda-parameters.json";
// Segmentation, fbank, embedding and PLDA rho models plus the parameter JSON.
const NameSet& requiredModels();
} // namespace OfflineDiarizer

// Sortformer diarizer: variants by latency and context, each in two precisions.
namespace Sortformer {
enum class ModelPrecision { fp16, palettized };
inline constexpr std::array<ModelPrecision, 2> allPrecisions{ModelPrecision::fp16, ModelPrecision::palettized};
std::string_view rawValue(ModelPrecision precision);
std::optional<ModelPrecision> ModelPrecisionFromRawValue(std::string_view raw);
std::string_view subdirectory(ModelPrecision precision);

enum class Variant { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1, efficientV2_1 };
// All seven variants in declaration order.
inline constexpr std::array<Variant, 7> allVariants{Variant::fastV2,          Variant::fastV2_1,
                                                    Variant::balancedV2,      Variant::balancedV2_1,
                                                    Variant::highContextV2,   Variant::highContextV2_1,
                                                    Variant::efficientV2_1};
std::string_view name(Variant variant);
// "<precision subdirectory>/<name>.mlmodelc"
std::string fileName(Variant variant, ModelPrecision precision = ModelPrecision::fp16);
SortformerConfig defaultConfiguration(Variant variant);
// Whether a configuration fits the variant's exported model (chunk span, FIFO and speaker cache).
bool isCompatible(Variant variant, const SortformerConfig& config);

// defaultBundle below begins with this subdirectory.
inline constexpr std::string_view modelsSubdirectory = "v3/fp16";
inline constexpr Variant defaultVariant = Variant::fastV2_1;
// A relative path that includes the precision subdirectory, unlike the bare names of other
// families.
inline constexpr std::string_view defaultBundle = "v3/fp16/Sortformer_v2.1.mlmodelc";
inline constexpr std::string_view offlineModelName = "SortformerOffline_v2.1";

std::string bundle(Variant variant, ModelPrecision precision = ModelPrecision::fp16);
std::optional<std::string> bundle(const SortformerConfig& config);
std::string offlineBundle(ModelPrecision precision);
// getRequiredModelNames returns this set only when no variant is given.
NameSet requiredModels();
} // namespace Sortformer

// LS-EEND diarizer: one model per training set and step size.
namespace LSEEND {
enum class Variant { ami, callhome, dihard2, dihard3 };
// All four training-set variants; getRequiredModelNames treats the four matching repositories
// alike.
inline constexpr std::array<Variant, 4> allVariants{Variant::ami, Variant::callhome, Variant::dihard2,
                                                    Variant::dihard3};
std::string_view name(Variant variant); // also its description
Repo repo(Variant variant);

// The step in units of 100 ms.
enum class StepSize : int { step100ms = 1, step200ms = 2, step300ms = 3, step400ms = 4, step500ms = 5 };
// All five steps in ascending order.
inline constexpr std::array<StepSize, 5> allStepSizes{StepSize::step100ms, StepSize::step200ms, StepSize::step300ms,
                                                      StepSize::step400ms, StepSize::step500ms};
std::optional<StepSize> StepSizeFromRawValue(int raw);
std::string description(StepSize step); // "100ms" ... "500ms"

std::string name(Variant variant, StepSize step);     // "ls_eend_ch_300ms"
std::string fileName(Variant variant, StepSize step); // "300ms/ls_eend_ch_300ms.mlmodelc"
// Returned as a list of relative names, not as a NameSet.
std::vector<std::string> bundle(Variant variant, StepSize step);
std::vector<std::string> defaultBundle();
// getRequiredModelNames returns this set only when no variant is given.
NameSet requiredModels();

inline constexpr Variant defaultVariant = Variant::dihard3;
inline constexpr StepSize defaultStep = StepSize::step100ms;
} // namespace LSEEND

// Kokoro English grapheme-to-phoneme.
namespace G2P {
inline constexpr std::string_view encoder = "G2PEncoder";
inline constexpr std::string_view decoder = "G2PDecoder";
inline constexpr std::string_view encoderFile = "G2PEncoder.mlmodelc";
inline constexpr std::string_view decoderFile = "G2PDecoder.mlmodelc";
// Base name; vocabularyFile, with ".json", is the one placed in the required set.
inline constexpr std::string_view vocabulary = "g2p_vocab";
inline constexpr std::string_view vocabularyFile = "g2p_vocab.json";
// Encoder, decoder and the JSON vocabulary; getRequiredModelNames uses it for the kokoro
// repository.
const NameSet& requiredModels();
} // namespace G2P

namespace MultilingualG2P {
inline constexpr std::string_view encoder = "MultilingualG2PEncoder";
inline constexpr std::string_view decoder = "MultilingualG2PDecoder";
inline constexpr std::string_view encoderFile = "MultilingualG2PEncoder.mlmodelc";
inline constexpr std::string_view decoderFile = "MultilingualG2PDecoder.mlmodelc";
// Encoder and decoder only; the set lists no vocabulary file.
const NameSet& requiredModels();
} // namespace MultilingualG2P

// Kokoro on the Neural Engine (values are file names already).
namespace ZezedoVez {
inline constexpr std::string_view albert = "KokoroAlbert.mlmodelc";
inline constexpr std::string_view postAlbert = "KokoroPostAlbert.mlmodelc";
inline constexpr std::string_view alignment = "KokoroAlignment.mlmodelc";
inline constexpr std::string_view prosody = "KokoroProsody.mlmodelc";
inline constexpr std::string_view noise = "KokoroNoise_v2.mlmodelc";
inline constexpr std::string_view vocoder = "KokoroVocoder.mlmodelc";
inline constexpr std::string_view tail = "KokoroTail.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view defaultVoiceFile = "af_heart.bin";
// The Zh and Ja voices sit in a voices/ subfolder, while the default English voice is at the root.
inline constexpr std::string_view defaultVoiceFileZh = "voices/zf_001.bin";
inline constexpr std::string_view defaultVoiceFileJa = "voices/jf_alpha.bin";
// Needed only by requiredModelsZh.
inline constexpr std::string_view g2pwModelZh = "g2pw/g2pw.mlmodelc";
// The seven compiled models, built once and joined with per-language files.
const NameSet& requiredCoreMLModels();
NameSet requiredModels();
NameSet requiredModelsZh();
NameSet requiredModelsJa();
} // namespace ZezedoVez

namespace PocketTTS {
inline constexpr std::string_view condStep = "cond_step";
inline constexpr std::string_view condPrefill = "cond_prefill";
inline constexpr std::string_view flowlmStep = "flowlm_step";
inline constexpr std::string_view flowlmStepV2 = "flowlm_stepv2";
inline constexpr std::string_view flowDecoder = "flow_decoder";
inline constexpr std::string_view flowDecoderFused = "flow_decoder_fused";
inline constexpr std::string_view flowlmStepAne = "flowlm_step_ane";
inline constexpr std::string_view condPrefillAne = "cond_prefill_ane";
inline constexpr std::string_view pocketState = "pocket_state";
inline constexpr std::string_view mimiDecoder = "mimi_decoder";
inline constexpr std::string_view mimiEncoder = "mimi_encoderv2";
inline constexpr std::string_view condStepFile = "cond_step.mlmodelc";
inline constexpr std::string_view condPrefillFile = "cond_prefill.mlmodelc";
inline constexpr std::string_view flowlmStepFile = "flowlm_step.mlmodelc";
inline constexpr std::string_view flowlmStepV2File = "flowlm_stepv2.mlmodelc";
inline constexpr std::string_view flowDecoderFile = "flow_decoder.mlmodelc";
inline constexpr std::string_view flowDecoderFusedFile = "flow_decoder_fused.mlmodelc";
inline constexpr std::string_view flowlmStepAneFile = "flowlm_step_ane.mlmodelc";
inline constexpr std::string_view condPrefillAneFile = "cond_prefill_ane.mlmodelc";
inline constexpr std::string_view pocketStateFile = "pocket_state.mlmodelc";
inline constexpr std::string_view mimiDecoderFile = "mimi_decoder.mlmodelc";
inline constexpr std::string_view mimiEncoderFile = "mimi_encoderv2.mlmodelc";
// A folder, not a model; every placement's set requires it.
inline constexpr std::string_view constantsBinDir = "constants_bin";
namespace StateFunction {
inline constexpr std::string_view writeState = "write_state";
inline constexpr std::string_view prefill = "prefill";
// Plain strings, not file names; no required set includes them.
inline constexpr std::string_view generate = "generate";
} // namespace StateFunction
// flowlm_stepv2.mlmodelc for int8, flowlm_step.mlmodelc for any other precision.
std::string_view flowlmStepFileFor(PocketTtsPrecision precision);
// gpu is the default placement; only the gpu set depends on precision.
NameSet requiredModels(PocketTtsPrecision precision,
                       PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu);
// The fp16 gpu set, built once.
const NameSet& requiredModels();
} // namespace PocketTTS

namespace StyleTTS2 {
inline constexpr std::string_view textEncoder = "text_encoder_fp16";
inline constexpr std::string_view bert = "bert_fp16";
inline constexpr std::string_view refEncoder = "ref_encoder_fp16";
inline constexpr std::string_view fusedDiffusionSampler = "fused_diffusion_sampler_fp16";
inline constexpr std::string_view durationPredictor = "duration_predictor_fp16";
// The only StyleTTS2 name without the "_fp16" suffix.
inline constexpr std::string_view fusedF0nHarSource = "fused_f0n_har_source";
inline constexpr std::string_view decoderPre = "decoder_pre_fp16";
inline constexpr std::string_view decoderUpsample = "decoder_upsample_fp16";
inline constexpr std::string_view textEncoderFile = "text_encoder_fp16.mlmodelc";
inline constexpr std::string_view bertFile = "bert_fp16.mlmodelc";
inline constexpr std::string_view refEncoderFile = "ref_encoder_fp16.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerFile = "fused_diffusion_sampler_fp16.mlmodelc";
inline constexpr std::string_view durationPredictorFile = "duration_predictor_fp16.mlmodelc";
inline constexpr std::string_view fusedF0nHarSourceFile = "fused_f0n_har_source.mlmodelc";
inline constexpr std::string_view decoderPreFile = "decoder_pre_fp16.mlmodelc";
inline constexpr std::string_view decoderUpsampleFile = "decoder_upsample_fp16.mlmodelc";
// Bucket builds for sequence lengths 64, 128 and 256; bucketModels rebuilds these same names from
// the number.
inline constexpr std::string_view bertT64File = "bert_fp16_t64.mlmodelc";
inline constexpr std::string_view bertT128File = "bert_fp16_t128.mlmodelc";
inline constexpr std::string_view bertT256File = "bert_fp16_t256.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT64File = "fused_diffusion_sampler_fp16_t64.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT128File = "fused_diffusion_sampler_fp16_t128.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT256File = "fused_diffusion_sampler_fp16_t256.mlmodelc";
// The eight base models, with no bucket files.
const NameSet& requiredModels();
// The base models plus all six bucket files.
const NameSet& allModels();
// Empty for any length other than 64, 128 or 256.
NameSet bucketModels(int forT);
} // namespace StyleTTS2

namespace Supertonic3 {
inline constexpr std::string_view textEncoder = "TextEncoder";
inline constexpr std::string_view durationPredictor = "DurationPredictor";
inline constexpr std::string_view vectorEstimator = "VectorEstimator";
inline constexpr std::string_view vocoder = "Vocoder";
inline constexpr std::string_view textEncoderFile = "TextEncoder.mlmodelc";
inline constexpr std::string_view durationPredictorFile = "DurationPredictor.mlmodelc";
inline constexpr std::string_view vectorEstimatorFile = "VectorEstimator.mlmodelc";
inline constexpr std::string_view vocoderFile = "Vocoder.mlmodelc";
inline constexpr std::string_view configFile = "tts.json";
// Both JSON companions are required alongside the models in every requiredFiles result.
inline constexpr std::string_view unicodeIndexerFile = "unicode_indexer.json";
// Holds every estimator except the plain root VectorEstimator.mlmodelc.
inline constexpr std::string_view variantsSubdir = "VectorEstimatorVariants";
// An "ane-" variant requires one estimator file per bucket here, three in all.
inline constexpr std::array<int, 3> aneBuckets{128, 256, 512};
// The four models, without the JSON companions.
const NameSet& requiredModels();
// The four models plus tts.json and unicode_indexer.json.
const NameSet& requiredFiles();
// Every model except the vector estimator, which requiredFiles(veVariant) chooses.
const NameSet& sharedModelFiles();
const NameSet& companionFiles();
// "VectorEstimator", then "_L" and the bucket, then "_" and the suffix, each part only when
// present.
std::string vectorEstimatorName(const std::optional<std::string>& precisionSuffix, std::optional<int> bucket);
// The root file when both parts are absent; otherwise a path under variantsSubdir ending
// ".mlmodelc".
std::string vectorEstimatorFileFor(const std::optional<std::string>& precisionSuffix, std::optional<int> bucket);
// The shared models and companions plus the estimators the "dyn-" or "ane-" prefix selects, or the
// root estimator for any other variant.
NameSet requiredFiles(const std::optional<std::string>& veVariant);
} // namespace Supertonic3

// The files that must be present before the repository's models can be loaded.
NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant = std::nullopt);

// The variants getRequiredModelNames tells apart for the repository (empty: it takes none); none when a
// variant names a model file of the repository itself (Sortformer, LS-EEND, Supertonic3's estimators).
std::optional<std::vector<std::string>> knownVariants(Repo repo);

} // namespace ModelNames
} // namespace solvane
