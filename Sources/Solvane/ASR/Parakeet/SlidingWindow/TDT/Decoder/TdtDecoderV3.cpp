#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"

#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/ReusableJointInputProvider.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDurationMapping.hpp"
#include "Solvane/Shared/ANEMemoryUtils.hpp"
#include "Solvane/Shared/CancellationError.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>

namespace solvane {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

float clampProbability(float p) {
    if (!std::isfinite(p)) return 0.0f;
    p = std::min(p, 1.0f);
    return p < 0.0f ? 0.0f : p;
}

void checkCancellation(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

bool isPunctuation(int token) {
    const auto& p = ASRConstants::punctuationTokens;
    return std::find(p.begin(), p.end(), token) != p.end();
}

} // namespace

const std::unordered_set<int>& TdtDecoderV3::englishBlocklistIds() {
    static const std::unordered_set<int> ids{
        506,  1502, 575,  1976, 2530, 1180, 3247, 1868, 1050, 7603, 1974, 5831, 1647, 3109, 924,
        4020, 4250, 1714, 4908, 4223, 6167, 2783, 4396, 3357, 4611, 3470, 6843, 4333, 4980, 1491,
        3592, 2681, 1960, 547,  2336, 750,  1842, 3285, 3629, 1103, 4384, 1535, 4421, 5726};
    return ids;
}

void TdtDecoderV3::tokenLanguageFilter(int& label, float& score,
                                       const std::optional<std::vector<int>>& topKIds,
                                       const std::optional<std::vector<float>>& topKLogits,
                                       std::optional<Language> language, const AsrVocabulary* vocabulary,
                                       int blankId) {
    if (label == blankId || !language || !vocabulary || !topKIds || !topKLogits) return;
    if (topKIds->empty() || vocabulary->empty()) return;
    const auto piece = vocabulary->find(label);
    if (piece == vocabulary->end()) return;
    const Script script = LanguageInfo::script(*language);
    const std::string text = TokenLanguageFilter::withoutWordBoundary(piece->second);
    if (text.empty() || TokenLanguageFilter::matches(text, script)) return;
    if (const auto choice = TokenLanguageFilter::filterTopK(*topKIds, *topKLogits, *vocabulary, script)) {
        label = choice->tokenId;
        score = clampProbability(choice->probability);
    }
}

void TdtDecoderV3::applyEnglishBlocklist(int& label, float& score, const std::vector<int>& topKIds,
                                         const std::vector<float>& topKLogits,
                                         const AsrVocabulary& vocabulary, int blankId) {
    const auto& blocked = englishBlocklistIds();
    if (label == blankId || !blocked.contains(label)) return;
    const std::size_t n = std::min(topKIds.size(), topKLogits.size());
    std::optional<std::size_t> winner;
    for (std::size_t j = 0; j < n; ++j) {
        const int id = topKIds[j];
        if (id == blankId || blocked.contains(id)) continue;
        const auto piece = vocabulary.find(id);
        if (piece == vocabulary.end()) continue;
        const std::string text = TokenLanguageFilter::withoutWordBoundary(piece->second);
        if (!text.empty() && !TokenLanguageFilter::matches(text, Script::latin)) continue;
        if (!winner || topKLogits[j] > topKLogits[*winner]) winner = j;
    }
    if (!winner) return;
    label = topKIds[*winner];
    const float m = *std::max_element(topKLogits.begin(), topKLogits.end());
    float sum = 0.0f;
    for (const float l : topKLogits)
        sum += std::exp(l - m);
    score = sum > 0.0f ? std::exp(topKLogits[*winner] - m) / sum : 0.0f;
}

std::shared_ptr<MLMultiArray> TdtDecoderV3::extractFeatureValue(const coreml::MLFeatureProvider& from,
                                                                const std::string& key,
                                                                const std::string& errorMessage) {
    auto array = coreml::multiArrayFeature(from, key);
    if (!array) throw ASRError::processingFailed(errorMessage);
    return array;
}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const std::shared_ptr<MLMultiArray>& encoderOutput,
                                              int encoderSequenceLength, int actualAudioFrames,
                                              const coreml::MLModel& decoderModel,
                                              const coreml::MLModel& jointModel, TdtDecoderState& state,
                                              const TdtDecodeOptions& options, std::stop_token stop) {
    const TdtConfig& tdt = config.tdtConfig;
    const int blank = tdt.blankId;
    TdtHypothesis hypothesis;
    hypothesis.decState = state;
    if (encoderSequenceLength < 2) return hypothesis;

    const EncoderFrameView frames(encoderOutput, encoderSequenceLength, config.encoderHiddenSize);
    int start = 0;
    if (options.initialTimeIndexOverride) {
        start = *options.initialTimeIndexOverride;
    } else if (!state.timeJump) {
        start = options.contextFrameAdjustment;
    } else if (*state.timeJump == 0 && options.contextFrameAdjustment == 0) {
        start = ASRConstants::standardOverlapFrames;
    } else {
        start = std::max(0, *state.timeJump + options.contextFrameAdjustment);
    }
    const int length = std::min(actualAudioFrames, encoderSequenceLength);
    if (start >= length) return hypothesis;
    const int last = length - 1;

    // Buffers of this call, rewritten in place at every step.
    auto targets = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    auto targetLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    targetLength->setValue(0, 1);
    // The step arrays are dense (zeroed by make): the runtime reads them on the CPU, where tile-padded rows
    // of one value would spread each frame over a thousand cache lines, written here and read again by the
    // joint at every evaluation.
    auto encoderStep = MLMultiArray::make({1, config.encoderHiddenSize, 1}, MLMultiArrayDataType::float32);
    float* encoderDest = static_cast<float*>(encoderStep->dataPointer());
    const std::int64_t encoderDestStride = encoderStep->strides()[1];
    auto decoderStep =
        MLMultiArray::make({1, ASRConstants::decoderHiddenSize, 1}, MLMultiArrayDataType::float32);
    const ReusableJointInputProvider jointInput(encoderStep, decoderStep);
    auto tokenIdBacking = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
    auto tokenProbBacking = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::float32);
    auto durationBacking = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
    hypothesis.lastToken = state.lastToken;

    // The decoder writes its new LSTM state straight into the state's own arrays. Its inputs and options are
    // made again only when those arrays change (they stay the same while the state is backed), and its
    // options are its own, so that the joint's backings stay set from one evaluation to the next.
    std::optional<coreml::MLDictionaryFeatureProvider> decoderInput;
    coreml::MLPredictionOptions decoderOptions = modelInference.predictionOptions;
    std::shared_ptr<MLMultiArray> boundHidden, boundCell;
    const auto runDecoder = [&](int token) {
        targets->setValue(0, token);
        if (!decoderInput || boundHidden != state.hiddenState || boundCell != state.cellState) {
            boundHidden = state.hiddenState;
            boundCell = state.cellState;
            decoderInput.emplace(
                std::map<std::string, coreml::MLFeatureValue>{{"targets", targets},
                                                              {"target_length", targetLength},
                                                              {"h_in", boundHidden},
                                                              {"c_in", boundCell}});
            decoderOptions.outputBackings = {{"h_out", boundHidden}, {"c_out", boundCell}};
        }
        if (modelInference.beforePrediction)
            modelInference.beforePrediction(TdtModelInference::Stage::decoder);
        const auto output = decoderModel.prediction(*decoderInput, decoderOptions);
        state.update(*output);
        hypothesis.decState->hiddenState = state.hiddenState;
        hypothesis.decState->cellState = state.cellState;
        return extractFeatureValue(*output, "decoder", "Invalid decoder output");
    };
    const auto prepareDecoderStep = [&] {
        const auto projection =
            state.predictorOutput ? state.predictorOutput : runDecoder(hypothesis.lastToken.value_or(blank));
        modelInference.normalizeDecoderProjection(*projection, decoderStep);
    };
    const bool needsTopK = options.language.has_value();
    const auto joint = [&](int t) {
        return modelInference.runJointPrepared(frames, t, *decoderStep, jointModel, *encoderStep, encoderDest,
                                               encoderDestStride, jointInput, tokenIdBacking,
                                               tokenProbBacking, durationBacking, needsTopK);
    };
    const bool blocklistApplies = options.language &&
                                  LanguageInfo::script(*options.language) == Script::latin &&
                                  *options.language != Language::english && options.vocabulary;
    const auto filter = [&](int& label, float& score, const TdtJointDecision& decision) {
        tokenLanguageFilter(label, score, decision.topKIds, decision.topKLogits, options.language,
                            options.vocabulary, blank);
        if (blocklistApplies && decision.topKIds && decision.topKLogits)
            applyEnglishBlocklist(label, score, *decision.topKIds, *decision.topKLogits, *options.vocabulary,
                                  blank);
    };
    const auto record = [&](int label, float score, int globalFrame, int duration) {
        if (options.emitTokensAfterGlobalFrame && globalFrame < *options.emitTokensAfterGlobalFrame) return;
        hypothesis.ySequence.push_back(label);
        hypothesis.score += score;
        hypothesis.timestamps.push_back(globalFrame);
        hypothesis.tokenConfidences.push_back(score);
        hypothesis.tokenDurations.push_back(duration);
    };
    const auto emit = [&](int label) {
        hypothesis.lastToken = label;
        state.predictorOutput = runDecoder(label);
    };

    // A fresh stream starts from the blank.
    if (!state.lastToken && !state.predictorOutput) {
        zeroElements(*state.hiddenState);
        zeroElements(*state.cellState);
        state.predictorOutput = runDecoder(blank);
        hypothesis.decState = state;
        hypothesis.decState->predictorOutput.reset();
    }

    int t = start;
    int symbolsAtFrame = 0;
    int lastEmissionFrame = -1;
    int emitted = 0;
    while (t < length) {
        checkCancellation(stop);
        prepareDecoderStep();
        TdtJointDecision decision = joint(t);
        int label = decision.tokenId;
        float score = clampProbability(decision.probability);
        filter(label, score, decision);
        int duration = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
        // A second token on the frame that just emitted must move on.
        if (label != blank && duration == 0 && t == lastEmissionFrame && symbolsAtFrame > 0) duration = 1;
        int advance = label == blank ? std::max(duration, 1) : duration;
        int next = t + advance;
        // Blanks reuse the decoder step: only the frame changes.
        while (next < length && label == blank) {
            checkCancellation(stop);
            t = next;
            decision = joint(t);
            label = decision.tokenId;
            score = clampProbability(decision.probability);
            filter(label, score, decision);
            duration = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
            advance = label == blank ? std::max(duration, 1) : duration;
            next = t + advance;
        }
        // A token whose duration runs past the window belongs to the next one.
        if (next >= length || label == blank) {
            t = next;
            continue;
        }
        if (++emitted > tdt.maxTokensPerChunk) {
            t = next;
            break;
        }
        record(label, score, options.globalFrameOffset + t, advance);
        emit(label);

        bool forced = false;
        if (t == lastEmissionFrame) {
            ++symbolsAtFrame;
            if (symbolsAtFrame < tdt.maxSymbolsPerStep)
                t = next;
            else
                forced = true;
        } else if (tdt.maxSymbolsPerStep > 1) {
            symbolsAtFrame = 1;
            lastEmissionFrame = t;
            t = next;
        } else {
            forced = true;
        }
        if (forced) {
            symbolsAtFrame = 0;
            lastEmissionFrame = -1;
            t = std::min(last, next + 1);
        }
    }
    const int endFrame = t;

    // End of input: a few more joint evaluations around the last frames catch tokens still pending.
    if (options.isLastChunk && tdt.maxSymbolsPerStep >= 1) {
        int u = endFrame;
        int blanks = 0;
        int remaining = tdt.maxSymbolsPerStep;
        const int n = frames.count;
        for (int i = 0; blanks < tdt.consecutiveBlankLimit; ++i) {
            checkCancellation(stop);
            prepareDecoderStep();
            const std::array<int, 3> candidates{std::min(n - 1, u), std::min(n - 1, last),
                                                std::min(n - 1, std::max(0, length - 2))};
            const TdtJointDecision decision = joint(candidates[static_cast<std::size_t>(i % 3)]);
            const float score = clampProbability(decision.probability);
            const int duration = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
            if (decision.tokenId == blank) {
                ++blanks;
            } else {
                record(decision.tokenId, score, options.globalFrameOffset + std::min(last, u), duration);
                emit(decision.tokenId);
                blanks = 0;
            }
            u = std::min(length, u + std::max(duration, 1));
            if (--remaining == 0) break;
        }
    }

    if (options.isLastChunk) state.predictorOutput.reset();
    state.lastToken = hypothesis.lastToken;
    // After punctuation the next window recomputes the projection.
    if (state.lastToken && isPunctuation(*state.lastToken)) state.predictorOutput.reset();
    state.timeJump = options.isLastChunk ? std::nullopt : std::optional<int>(endFrame - length);
    return hypothesis;
}

TdtDecoderV2::TdtDecoderV2(ASRConfig config) : config(std::move(config)) {
    if (this->config.tdtConfig.blankId == 1024) return;
    TdtConfig tdt = this->config.tdtConfig;
    tdt.blankId = 1024;
    const ASRConfig& c = this->config;
    this->config =
        ASRConfig(c.sampleRate, tdt, c.encoderHiddenSize, c.parallelChunkConcurrency, c.streamingEnabled,
                  c.streamingThreshold, c.melChunkContext, c.dualDecodeArbitration);
}

} // namespace solvane
