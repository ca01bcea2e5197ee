// Greedy token-and-duration transducer decoding of one encoder window: one joint evaluation per visited
// frame, frames skipped by the predicted durations, one decoder run per emitted token. The caller's state is
// carried into the next window (LSTM arrays, last token, its cached projection, the time jump). An optional
// language keeps labels in its script from the joint's top-K candidates and, for Latin-script languages
// other than English, blocks English-only tokens.
#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrVocabulary.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtHypothesis.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/TokenLanguageFilter.hpp"

#include <memory>
#include <optional>
#include <stop_token>
#include <unordered_set>
#include <vector>

namespace solvane {

// Where the decoding of a window starts, what it may record, and which language it keeps.
struct TdtDecodeOptions {
    int contextFrameAdjustment = 0;     // left-context frames at the window's start (added to the time jump)
    bool isLastChunk = false;           // run the end-of-input flush and clear the carried jump
    int globalFrameOffset = 0;          // global frame of this window's frame 0
    std::optional<Language> language{}; // top-K outputs, the script filter and the English blocklist
    const AsrVocabulary* vocabulary = nullptr; // token id to piece; both filters need it
    // Tokens before this global frame are found but not recorded.
    std::optional<int> emitTokensAfterGlobalFrame{};
    std::optional<int> initialTimeIndexOverride{}; // start frame used as given
};

// One window of decodeTogether: the arguments decodeWithTimings takes for it.
struct TdtWindow {
    std::shared_ptr<coreml::MLMultiArray> encoderOutput;
    int encoderSequenceLength = 0;
    int actualAudioFrames = 0;
    TdtDecoderState* state = nullptr;
    TdtDecodeOptions options{};
};

class TdtDecoderV3 {
  public:
    explicit TdtDecoderV3(ASRConfig config, TdtModelInference modelInference = {},
                          AppLogger logger = AppLogger("TDT"))
        : logger(std::move(logger)), config(std::move(config)), modelInference(std::move(modelInference)) {}

    // Decodes frames [start, min(actualAudioFrames, encoderSequenceLength)) of the encoder output and updates
    // `decoderState` for the next window. Throws CancellationError when `stop` is requested (checked at every
    // step), ASRError for malformed inputs or outputs, and prediction errors as they come; after an error the
    // state may hold the arrays of decoder runs made before it.
    TdtHypothesis decodeWithTimings(const std::shared_ptr<coreml::MLMultiArray>& encoderOutput,
                                    int encoderSequenceLength, int actualAudioFrames,
                                    const coreml::MLModel& decoderModel, const coreml::MLModel& jointModel,
                                    TdtDecoderState& decoderState, const TdtDecodeOptions& options,
                                    std::stop_token stop = {});

    // Several windows, each decoded as decodeWithTimings decodes it (the same hypothesis and state), in step:
    // the joint evaluations, or the decoder runs, the windows wait for at once run as one prediction when that
    // model runs batches together (reading its weights once for all of them), else one by one. The first error
    // of any window ends the call.
    std::vector<TdtHypothesis> decodeTogether(const std::vector<TdtWindow>& windows,
                                              const coreml::MLModel& decoderModel,
                                              const coreml::MLModel& jointModel, std::stop_token stop = {});

    // Ids of the multilingual vocabulary that only English uses.
    static const std::unordered_set<int>& englishBlocklistIds();

    // Replaces a label whose piece leaves the language's script by the best in-script top-K candidate (score
    // its clamped share); leaves it when anything it needs is missing or nothing qualifies.
    static void tokenLanguageFilter(int& label, float& score, const std::optional<std::vector<int>>& topKIds,
                                    const std::optional<std::vector<float>>& topKLogits,
                                    std::optional<Language> language, const AsrVocabulary* vocabulary,
                                    int blankId);

    // Replaces a blocklisted label by the best non-blank, non-blocked Latin candidate; the score becomes its
    // soft-max share over all top-K logits (unclamped).
    static void applyEnglishBlocklist(int& label, float& score, const std::vector<int>& topKIds,
                                      const std::vector<float>& topKLogits, const AsrVocabulary& vocabulary,
                                      int blankId);

    // The named output's multi-array, else ASRError.processingFailed(errorMessage).
    static std::shared_ptr<coreml::MLMultiArray> extractFeatureValue(const coreml::MLFeatureProvider& from,
                                                                     const std::string& key,
                                                                     const std::string& errorMessage);

    AppLogger logger;
    ASRConfig config;
    TdtModelInference modelInference;
};

// The decoder of the 1024-token model versions: the configuration with blank 1024.
class TdtDecoderV2 {
  public:
    explicit TdtDecoderV2(ASRConfig config);
    ASRConfig config;
};

} // namespace solvane
