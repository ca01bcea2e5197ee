/*
 * Pins the file names each repository needs. The tests cover getRequiredModelNames for every Repo
 * with and without variant strings, how the families relate, and PocketTTS placements. They also
 * cover the Sortformer variants with their default SortformerConfig, compatibility and bundle
 * paths, and the LS-EEND names, step sizes and repositories. In the cases shown, variants and raw
 * values match only in their exact spelling. A differently cased or unknown variant gives the
 * default set, and the RawValue parsers return nullopt.
 */
#include "Solvane/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Solvane/ModelNames.hpp"

#include <gtest/gtest.h>

using namespace solvane;
using ModelNames::NameSet;
using ModelNames::getRequiredModelNames;

namespace {
// A NameSet holds each name at most once, so a count of 1 means present.
bool has(const NameSet& s, const std::string& n) { return s.count(n) == 1; }
} // namespace

// Each case pairs a repository and optional variant with its exact required set. covered gathers
// the repositories seen, so a Repo without any case makes the final count differ from allRepos.
TEST(ModelNames, RequiredSetOfEveryRepository) {
    struct Case {
        Repo repo;
        std::optional<std::string> variant;
        NameSet expected;
    };
    // Shared by the three nemotron streaming sizes. Its encoder is an int8 model under encoder/,
    // not at the root.
    const NameSet nemotron{"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc",
                           "joint.mlmodelc",        "decoder_joint.mlmodelc",        "tokenizer.json",
                           "metadata.json"};
    // Shared by the three EOU chunk sizes; the variant x leaves it unchanged.
    const NameSet eou{"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"};
    const NameSet kokoroCore{"KokoroAlbert.mlmodelc",  "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc",
                             "KokoroProsody.mlmodelc", "KokoroNoise_v2.mlmodelc",   "KokoroVocoder.mlmodelc",
                             "KokoroTail.mlmodelc"};
    // Takes both sets by value and returns their union, leaving kokoroCore as it is.
    auto plus = [](NameSet a, NameSet b) {
        a.insert(b.begin(), b.end());
        return a;
    };
    // parakeetV3 uses EncoderInt4 only for int4, so INT4 and int8 keep Encoder, and parakeetV2
    // ignores int4. senseVoiceSmall maps int8 and fp32 to suffixed files but fp64 to the plain
    // one. Only the lower-case offline gives the diarizer's offline set. A Sortformer variant
    // comes back exactly as given, while an LS-EEND variant gains .mlmodelc. supertonic3 builds
    // VectorEstimatorVariants names from its variant.
    const std::vector<Case> cases{
        {Repo::vad, "anything", {"silero-vad-unified-256ms-v6.2.1.mlmodelc"}},
        {Repo::parakeetV3, std::nullopt, {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV3, "int4", {"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV3, "INT4", {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV3, "int8", {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV2, "int4", {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::parakeetCtc110m, std::nullopt, {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
        {Repo::parakeetCtc06b, std::nullopt, {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
        {Repo::senseVoiceSmall, std::nullopt, {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
        {Repo::senseVoiceSmall, "int8", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_int8.mlmodelc"}},
        {Repo::senseVoiceSmall, "fp32", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_fp32.mlmodelc"}},
        {Repo::senseVoiceSmall, "fp64", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
        {Repo::paraformerLargeZh, std::nullopt, {"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc", "ParaformerEncoder_int8.mlmodelc", "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder.mlmodelc", "ParaformerDecoder_int8.mlmodelc"}},
        {Repo::parakeetJa, std::nullopt, {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}},
        {Repo::parakeetEou160, std::nullopt, eou},
        {Repo::parakeetEou320, std::nullopt, eou},
        {Repo::parakeetEou1280, "x", eou},
        {Repo::nemotronStreaming2240, std::nullopt, nemotron},
        {Repo::nemotronStreaming1120, std::nullopt, nemotron},
        {Repo::nemotronStreaming560, "x", nemotron},
        {Repo::parakeetUnified, std::nullopt, {"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json", "metadata.json"}},
        {Repo::parakeetUnified, "offline-fp16", {"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json", "metadata.json", "parakeet_unified_encoder.mlmodelc"}},
        {Repo::parakeetUnified, "offline", {"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json", "metadata.json", "parakeet_unified_encoder_int8.mlmodelc"}},
        {Repo::parakeetUnified, "streaming-fp16", {"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json", "metadata.json"}},
        {Repo::nemotronMultilingual, std::nullopt, {"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc", "decoder_joint.mlmodelc", "decoder_joint_noencproj.mlmodelc", "joint_noencproj_batched.mlmodelc"}},
        {Repo::diarizer, std::nullopt, {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::diarizer, "Offline", {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::diarizer, "offline", {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc", "plda-parameters.json"}},
        {Repo::kokoro, std::nullopt, {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
        {Repo::zezedoVez, std::nullopt, plus(kokoroCore, {"vocab.json", "af_heart.bin"})},
        {Repo::zezedoVezZh, std::nullopt, plus(kokoroCore, {"vocab.json", "voices/zf_001.bin", "g2pw/g2pw.mlmodelc"})},
        {Repo::zezedoVezJa, std::nullopt, plus(kokoroCore, {"vocab.json", "voices/jf_alpha.bin"})},
        {Repo::sortformer, std::nullopt, ModelNames::Sortformer::requiredModels()},
        {Repo::sortformer, "100ms/ls_eend_ami_100ms", {"100ms/ls_eend_ami_100ms"}},
        {Repo::lseendAmi, "100ms/ls_eend_ami_100ms", {"100ms/ls_eend_ami_100ms.mlmodelc"}},
        {Repo::lseendDihard2, std::nullopt, ModelNames::LSEEND::requiredModels()},
        {Repo::lseendCallHome, std::nullopt, ModelNames::LSEEND::requiredModels()},
        {Repo::lseendDihard3, "500ms/ls_eend_dih3_500ms", {"500ms/ls_eend_dih3_500ms.mlmodelc"}},
        {Repo::pocketTts, "int8", {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"}},
        {Repo::multilingualG2p, std::nullopt, {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
        {Repo::parakeetTdtCtc110m, std::nullopt, {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::cohereTranscribeCoreml, std::nullopt, {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v2.mlmodelc", "vocab.json"}},
        {Repo::styletts2, std::nullopt, ModelNames::StyleTTS2::requiredModels()},
        {Repo::styletts2, "t128", {"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"}},
        {Repo::styletts2, "all", ModelNames::StyleTTS2::allModels()},
        {Repo::styletts2, "t96", ModelNames::StyleTTS2::requiredModels()},
        {Repo::supertonic3, std::nullopt, {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc", "tts.json", "unicode_indexer.json", "VectorEstimator.mlmodelc"}},
        {Repo::supertonic3, "dyn-", {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc", "tts.json", "unicode_indexer.json", "VectorEstimatorVariants/VectorEstimator_.mlmodelc"}},
        {Repo::supertonic3, "ane-fp16", {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc", "tts.json", "unicode_indexer.json", "VectorEstimatorVariants/VectorEstimator_L128_fp16.mlmodelc", "VectorEstimatorVariants/VectorEstimator_L256_fp16.mlmodelc", "VectorEstimatorVariants/VectorEstimator_L512_fp16.mlmodelc"}},
    };
    std::set<Repo> covered;
    for (const auto& c : cases) {
        SCOPED_TRACE(rawValue(c.repo) + " / " + c.variant.value_or("<none>"));
        EXPECT_EQ(getRequiredModelNames(c.repo, c.variant), c.expected);
        covered.insert(c.repo);
    }
    // Counts distinct repositories, so several rows for one Repo count once.
    EXPECT_EQ(covered.size(), allRepos.size());
}

// The nemotron streaming sets have no root encoder.mlmodelc. The multilingual set has one but
// lacks the tokenizer and metadata files.
TEST(ModelNames, FamilyRelations) {
    const auto nemotron = getRequiredModelNames(Repo::nemotronStreaming560);
    EXPECT_FALSE(has(nemotron, "encoder.mlmodelc"));
    const auto multi = getRequiredModelNames(Repo::nemotronMultilingual);
    EXPECT_TRUE(has(multi, "encoder.mlmodelc"));
    EXPECT_FALSE(has(multi, "tokenizer.json"));
    EXPECT_FALSE(has(multi, "metadata.json"));
    EXPECT_EQ(ModelNames::StyleTTS2::allModels().size(), 14u);
    // bucketModels(96) is empty, matching the t96 row above, which gives the required set.
    EXPECT_TRUE(ModelNames::StyleTTS2::bucketModels(96).empty());
    EXPECT_EQ(ModelNames::LSEEND::requiredModels().size(), 20u);
    EXPECT_EQ(ModelNames::Sortformer::requiredModels().size(), 7u);
    // The naming is VectorEstimator_L<length>_<precision>.
    EXPECT_EQ(ModelNames::Supertonic3::vectorEstimatorName("fp16", 256), "VectorEstimator_L256_fp16");
    EXPECT_EQ(ModelNames::Supertonic3::vectorEstimatorFileFor(std::nullopt, std::nullopt), "VectorEstimator.mlmodelc");
    EXPECT_EQ(ModelNames::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8, "70_13_13"),
              ModelNames::ParakeetUnified::streamingEncoderInt8File);
    EXPECT_EQ(ModelNames::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::fp16, "70_13_13"),
              ModelNames::ParakeetUnified::streamingEncoderFp16File);
    EXPECT_EQ(ModelNames::ASR::vocabulary(Repo::parakeetJa), "parakeet_vocab.json");
    // Parsers accept only the exact lower-case raw value.
    EXPECT_EQ(ParakeetEncoderPrecisionFromRawValue("int4"), ParakeetEncoderPrecision::int4);
    EXPECT_EQ(ParakeetEncoderPrecisionFromRawValue("Int4"), std::nullopt);
}

// The default and fp16 give the same set, and int8 brings flowlm_stepv2. Both ANE placements give
// one fixed set for every precision. The repository-level int8 variant above yields flowlm_step
// instead, unlike requiredModels(int8).
TEST(ModelNames, PocketTtsPlacements) {
    using ModelNames::PocketTTS::requiredModels;
    const NameSet gpuFp16{"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc",
                          "mimi_decoder.mlmodelc", "constants_bin"};
    EXPECT_EQ(requiredModels(), gpuFp16);
    EXPECT_EQ(requiredModels(PocketTtsPrecision::fp16), gpuFp16);
    EXPECT_TRUE(has(requiredModels(PocketTtsPrecision::int8), "flowlm_stepv2.mlmodelc"));
    const NameSet ane{"cond_prefill_ane.mlmodelc", "flowlm_step_ane.mlmodelc", "flow_decoder_fused.mlmodelc",
                      "mimi_decoder.mlmodelc", "constants_bin"};
    const NameSet state{"pocket_state.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"};
    for (auto p : allPocketTtsPrecisions) {
        EXPECT_EQ(requiredModels(p, PocketTtsModelPlacement::ane), ane);
        EXPECT_EQ(requiredModels(p, PocketTtsModelPlacement::aneState), state);
    }
    // The placement's raw value uses a hyphen; the underscore spelling is rejected.
    EXPECT_EQ(PocketTtsModelPlacementFromRawValue("ane-state"), PocketTtsModelPlacement::aneState);
    EXPECT_EQ(PocketTtsModelPlacementFromRawValue("ane_state"), std::nullopt);
    EXPECT_EQ(UnifiedEncoderPrecisionFromRawValue("INT8"), std::nullopt);
    EXPECT_EQ(UnifiedEncoderPrecisionFromRawValue("int8"), UnifiedEncoderPrecision::int8);
}

// There is one row per variant in allVariants order, checked by the size assertion and by
// allVariants[i]. span is (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor.
// For fastV2 that is (6 + 1 + 7) * 8 = 112, and for highContextV2 (340 + 1 + 40) * 8 = 3048, so
// every default has a subsampling factor of 8.
TEST(ModelNames, SortformerVariants) {
    using namespace ModelNames::Sortformer;
    struct Row {
        Variant v;
        const char* name;
        std::int64_t chunkLen, right, fifo, period, span;
    };
    const Row rows[] = {
        {Variant::fastV2, "Sortformer_v2", 6, 7, 40, 31, 112},
        {Variant::fastV2_1, "Sortformer_v2.1", 6, 7, 40, 31, 112},
        {Variant::balancedV2, "SortformerNvidiaLow_v2", 6, 7, 188, 144, 112},
        {Variant::balancedV2_1, "SortformerNvidiaLow_v2.1", 6, 7, 188, 144, 112},
        {Variant::highContextV2, "SortformerNvidiaHigh_v2", 340, 40, 40, 340, 3048},
        {Variant::highContextV2_1, "SortformerNvidiaHigh_v2.1", 340, 40, 40, 340, 3048},
        {Variant::efficientV2_1, "SortformerEfficient_v2.1", 25, 7, 40, 31, 264},
    };
    ASSERT_EQ(std::size(rows), allVariants.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& r = rows[i];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(allVariants[i], r.v);
        EXPECT_EQ(name(r.v), r.name);
        // Names take the form v3/<precision>/<name>.mlmodelc, with fp16 unless a precision is
        // given.
        EXPECT_EQ(fileName(r.v), std::string("v3/fp16/") + r.name + ".mlmodelc");
        EXPECT_EQ(fileName(r.v, ModelPrecision::palettized), std::string("v3/palettized/") + r.name + ".mlmodelc");
        const SortformerConfig c = defaultConfiguration(r.v);
        EXPECT_EQ(c.modelVariant, r.v);
        EXPECT_EQ(c.chunkLen, r.chunkLen);
        EXPECT_EQ(c.chunkRightContext, r.right);
        EXPECT_EQ(c.fifoLen, r.fifo);
        EXPECT_EQ(c.spkcacheUpdatePeriod, r.period);
        EXPECT_EQ((c.chunkLen + c.chunkLeftContext + c.chunkRightContext) * c.subsamplingFactor, r.span);
        EXPECT_EQ(c.chunkLeftContext, 1);
        EXPECT_EQ(c.spkcacheLen, 188);
        EXPECT_EQ(c.precision, ModelPrecision::fp16);
        EXPECT_FLOAT_EQ(c.weakBoostRate, 1.5f);
        EXPECT_EQ(c.maxIndex, 99999);
        EXPECT_TRUE(isCompatible(r.v, c));
        EXPECT_EQ(bundle(c), fileName(r.v));
    }
    // Pairs share every default except the variant.
    auto a = defaultConfiguration(Variant::fastV2), b = defaultConfiguration(Variant::fastV2_1);
    a.modelVariant = b.modelVariant;
    EXPECT_EQ(a, b);

    SortformerConfig shifted = defaultConfiguration(Variant::fastV2);
    // chunkLen 5 with left context 2 keeps their sum at 7 and stays compatible. A spkcacheLen of
    // 187 is not compatible, nor are the balanced defaults.
    shifted.chunkLen = 5, shifted.chunkLeftContext = 2;
    EXPECT_TRUE(isCompatible(Variant::fastV2, shifted));
    shifted.spkcacheLen = 187;
    EXPECT_FALSE(isCompatible(Variant::fastV2, shifted));
    EXPECT_FALSE(isCompatible(Variant::fastV2, defaultConfiguration(Variant::balancedV2)));

    // A default-constructed config has no variant and so no bundle. Once a variant and precision
    // are set, bundle gives fileName for that precision.
    SortformerConfig noVariant;
    EXPECT_EQ(bundle(noVariant), std::nullopt);
    noVariant.modelVariant = Variant::balancedV2;
    noVariant.precision = ModelPrecision::palettized;
    EXPECT_EQ(bundle(noVariant), "v3/palettized/SortformerNvidiaLow_v2.mlmodelc");
    EXPECT_EQ(offlineBundle(ModelPrecision::fp16), "v3/fp16/SortformerOffline_v2.1.mlmodelc");
    EXPECT_EQ(std::string(defaultBundle), fileName(defaultVariant));
    EXPECT_EQ(ModelPrecisionFromRawValue("palettized"), ModelPrecision::palettized);
    EXPECT_EQ(ModelPrecisionFromRawValue("FP16"), std::nullopt);
}

// Names take the form ls_eend_<code>_<step>, and fileName prefixes the step folder and adds
// .mlmodelc. Step sizes parse only from 1 to 5, each describing raw * 100 ms, so 3 gives 300ms.
TEST(ModelNames, LseendVariants) {
    using namespace ModelNames::LSEEND;
    EXPECT_EQ(name(Variant::callhome, StepSize::step300ms), "ls_eend_ch_300ms");
    EXPECT_EQ(fileName(Variant::callhome, StepSize::step300ms), "300ms/ls_eend_ch_300ms.mlmodelc");
    EXPECT_EQ(defaultBundle(), std::vector<std::string>{"100ms/ls_eend_dih3_100ms.mlmodelc"});
    EXPECT_EQ(repo(Variant::dihard2), Repo::lseendDihard2);
    for (int raw : {0, 6, -1}) EXPECT_EQ(StepSizeFromRawValue(raw), std::nullopt) << raw;
    for (int raw = 1; raw <= 5; ++raw) {
        ASSERT_TRUE(StepSizeFromRawValue(raw));
        EXPECT_EQ(description(*StepSizeFromRawValue(raw)), std::to_string(raw * 100) + "ms");
    }
    // Every variant's files lie in its own repository's sub path and are listed by the family set.
    for (auto v : allVariants)
        for (auto s : allStepSizes)
            EXPECT_EQ(getRequiredModelNames(repo(v), fileName(v, s).substr(0, fileName(v, s).size() - 9)),
                      NameSet{fileName(v, s)});
}
