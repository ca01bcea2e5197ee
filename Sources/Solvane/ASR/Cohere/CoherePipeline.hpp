// Transcribes 16 kHz mono audio with the Cohere Transcribe encoder-decoder: log-mel features of at most 35 s,
// one encoder pass, a greedy decoder driven from a language prompt with key/value caches that the pipeline
// carries from step to step, and the token ids turned into text. Longer audio goes through 35 s windows that
// start every 30 s, joined where their tokens overlap. Models load from folders the caller names; nothing is
// downloaded.
//
// One transcription at a time per pipeline (a lock); the loaded models may be shared between pipelines.
#pragma once

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Solvane/ASR/Cohere/CohereAsrConfig.hpp"
#include "Solvane/ASR/Cohere/CohereMelFrontEnd.hpp"
#include "Solvane/ASR/Cohere/CohereModel.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace solvane {

class CoherePipeline {
  public:
    // v2 takes a static self-attention mask of all 108 positions; v1 a mask that grows by one each step.
    enum class DecoderVariant { v2, v1 };
    static std::string_view compiledFileName(DecoderVariant variant);
    static bool usesStaticSelfMask(DecoderVariant variant);
    static std::string_view caseName(DecoderVariant variant); // "v2" or "v1"

    using Vocabulary = std::unordered_map<std::int64_t, std::string>;

    struct LoadedModels {
        std::shared_ptr<const CohereModel> encoder;
        std::shared_ptr<const CohereModel> decoder;
        Vocabulary vocabulary;
        DecoderVariant decoderVariant;
    };

    struct TranscriptionResult {
        std::string text;
        std::vector<int> tokenIds; // generated ids after window merging
        double encoderSeconds;
        double decoderSeconds;
        double totalSeconds;
    };

    // The encoder takes 128 mel rows: a front end configured otherwise is refused with invalidInput.
    explicit CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel);

    const CohereMelSpectrogram& melExtractor() const { return *melExtractor_; }

    // "cohere_encoder.mlmodelc" from encoderDir, the variant's decoder from decoderDir and "vocab.json" from
    // vocabDir (they may be one folder). Throws CohereAsrError for a missing decoder, a decoder without
    // key/value cache inputs or a malformed vocabulary; errors of reading and loading pass through unchanged.
    static LoadedModels loadModels(const std::filesystem::path& encoderDir,
                                   const std::filesystem::path& decoderDir,
                                   const std::filesystem::path& vocabDir, DecoderVariant decoderVariant,
                                   coreml::MLComputeUnits computeUnits);

    // One encoder pass over at most the first 35 s (the features are computed over all of the audio).
    TranscriptionResult transcribe(std::span<const float> audio, const LoadedModels& models,
                                   CohereAsrConfig::Language language, int maxNewTokens,
                                   float repetitionPenalty, int noRepeatNgram);
    // Audio of any length: overlapping 35 s windows every 30 s, each with its own features.
    TranscriptionResult transcribeLong(std::span<const float> audio, const LoadedModels& models,
                                       CohereAsrConfig::Language language, int maxNewTokens,
                                       float repetitionPenalty, int noRepeatNgram);

    // --- The steps, public for their tests ------------------------------------------------------------

    static Vocabulary loadVocabulary(const std::filesystem::path& vocabDir);

    // "input_features" [1, 128, 3500] from the first 3500 values of each row and "feature_length"; returns
    // the encoder's "hidden_states" and the number of its frames that carry audio.
    static std::pair<std::shared_ptr<coreml::MLMultiArray>, int>
    runEncoder(const std::vector<std::vector<float>>& paddedMel, int featureLength,
               const CohereModel& encoder);
    // max(1, min(encoderSeqLen, ceil(featureLength * encoderFrames / melFrames))).
    static int encoderValidFrames(int featureLength, int encoderSeqLen, int melFrames, int encoderFrames);

    static std::string convertTokensToText(std::span<const int> ids, const Vocabulary& vocabulary);
    // "<0xAB>" gives the byte 0xAB; any other piece none.
    static std::optional<std::uint8_t> parseByteFallback(std::string_view piece);
    // prefix followed by suffix without its part that repeats the longest common run of prefix's last and
    // suffix's first windowTokens ids, when that run is at least minMatch long.
    static std::vector<int> mergeTokenStreams(std::span<const int> prefix, std::span<const int> suffix,
                                              int windowTokens, int minMatch);

    // The greedy decoding run of one encoder pass: the ten prompt ids forced, then the arg-max of the scores
    // after the repetition penalty and the n-gram ban, until the end id (3) or min(10 + maxNewTokens, 108)
    // steps. Returns the generated ids without prompt and end id. A maxNewTokens below -10 is invalidInput.
    static std::vector<int> decodeCacheExternal(const std::shared_ptr<coreml::MLMultiArray>& encoderHidden,
                                                int encoderValidFrames, CohereAsrConfig::Language language,
                                                int maxNewTokens, float repetitionPenalty, int noRepeatNgram,
                                                const CohereModel& decoder, bool useStaticSelfMask);

    // The element type of the decoder's declared "k_cache_0", or fp16 when it declares none.
    static coreml::MLMultiArrayDataType cacheDataType(const CohereModel& decoder);
    // [1, 1, 1, encoderSeqLen]: 0 below encoderValid, -10000 from there on.
    static std::shared_ptr<coreml::MLMultiArray> buildCrossAttentionMask(int encoderSeqLen, int encoderValid,
                                                                         coreml::MLMultiArrayDataType dtype);
    // Static: [1, 1, 1, 108] with -10000 after `step`; otherwise [1, 1, 1, step + 1] of zeros.
    static std::shared_ptr<coreml::MLMultiArray> buildSelfAttentionMask(int step, bool useStatic,
                                                                        coreml::MLMultiArrayDataType dtype);
    static void zeroFill(coreml::MLMultiArray& array);
    static std::vector<float> copyLogitsFloat32(const coreml::MLMultiArray& logits);
    // Each distinct history id's score divided by the penalty when not negative, multiplied when negative.
    static void applyRepetitionPenalty(std::span<float> scores, std::span<const int> history, float penalty);
    // Bans (-1e9) every id that would repeat an n-gram of the history ending in its last n - 1 ids.
    static void applyNoRepeatNgram(std::span<float> scores, std::span<const int> history, int n);
    // The index of the largest score, the lowest among equal maxima.
    static std::size_t argMax(std::span<const float> scores);

  private:
    // Features of one window, fitted to the encoder's 3500 frames.
    CohereMelSpectrogram::Fitted features(std::span<const float> audio) const;

    std::shared_ptr<const CohereMelSpectrogram> melExtractor_;
    std::mutex mutex_;
};

} // namespace solvane
