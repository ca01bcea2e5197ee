#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"

#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/ReusableJointInputProvider.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDurationMapping.hpp"
#include "Solvane/Shared/ANEMemoryUtils.hpp"
#include "Solvane/Shared/CancellationError.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <coroutine>
#include <exception>
#include <utility>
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

namespace {

// A joint evaluation that a window's decoding waits for: the frame and the window's own step arrays and
// backings; the driver answers it with the decision.
struct JointRequest {
    const EncoderFrameView* frames = nullptr;
    int frame = 0;
    MLMultiArray* encoderStep = nullptr;
    float* encoderDest = nullptr;
    std::int64_t encoderDestStride = 0;
    const MLMultiArray* decoderStep = nullptr;
    const ReusableJointInputProvider* input = nullptr;
    const std::shared_ptr<MLMultiArray>* tokenIdBacking = nullptr;
    const std::shared_ptr<MLMultiArray>* tokenProbBacking = nullptr;
    const std::shared_ptr<MLMultiArray>* durationBacking = nullptr;
    bool needsTopK = false;
    TdtJointDecision decision;
};

// A decoder run that a window's decoding waits for: its input (the token and the state's arrays, bound again
// only when those arrays change) and the state that takes the new arrays; the driver answers it with the
// projection, alone (the new state written straight into the state's arrays) or from a batch prediction (copied
// into them).
struct DecoderRequest {
    TdtDecoderState* state = nullptr;
    TdtHypothesis* hypothesis = nullptr;
    std::shared_ptr<MLMultiArray> targets = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    std::shared_ptr<MLMultiArray> targetLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    std::optional<coreml::MLDictionaryFeatureProvider> input{};
    coreml::MLPredictionOptions options{}; // the decoder's own: the joint's backings stay set meanwhile
    std::shared_ptr<MLMultiArray> boundHidden{}, boundCell{};
    std::shared_ptr<MLMultiArray> projection{}; // the answer

    void prepare(int token) {
        targets->setValue(0, token);
        if (input && boundHidden == state->hiddenState && boundCell == state->cellState) return;
        targetLength->setValue(0, 1);
        boundHidden = state->hiddenState;
        boundCell = state->cellState;
        input.emplace(std::map<std::string, coreml::MLFeatureValue>{
            {"targets", targets}, {"target_length", targetLength}, {"h_in", boundHidden}, {"c_in", boundCell}});
        options.outputBackings = {{"h_out", boundHidden}, {"c_out", boundCell}};
    }
    void answerAlone(const coreml::MLModel& model, const TdtModelInference& inference) {
        if (inference.beforePrediction) inference.beforePrediction(TdtModelInference::Stage::decoder);
        const auto output = model.prediction(*input, options);
        state->update(*output);
        finish(*output);
    }
    // The answer from a prediction of a batch, made without the backings.
    void answerFrom(const coreml::MLFeatureProvider& output) {
        const auto copyInto = [&](const char* name, std::shared_ptr<MLMultiArray>& array) {
            const auto made = coreml::multiArrayFeature(output, name);
            if (!made) return;
            if (array && made->shape() == array->shape() && made->dataType() == array->dataType() &&
                made->dataType() == MLMultiArrayDataType::float32)
                coreml::writeFloats(*array, coreml::readFloats(*made));
            else
                array = made;
        };
        copyInto("h_out", state->hiddenState);
        copyInto("c_out", state->cellState);
        finish(output);
    }
    // The hypothesis's state takes the state's arrays; the projection read from the output.
    void finish(const coreml::MLFeatureProvider& output) {
        hypothesis->decState->hiddenState = state->hiddenState;
        hypothesis->decState->cellState = state->cellState;
        projection = TdtDecoderV3::extractFeatureValue(output, "decoder", "Invalid decoder output");
    }
};

// The decoding of one window, suspended at every joint evaluation and decoder run until the driver has
// answered it, so that those of several windows can run as one prediction. It ends with the window's hypothesis
// written and its state updated; what it throws comes out of advance().
class WindowDecoding {
  public:
    struct promise_type {
        JointRequest* request = nullptr;
        DecoderRequest* decoderRequest = nullptr;
        std::exception_ptr error;
        WindowDecoding get_return_object() {
            return WindowDecoding(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { error = std::current_exception(); }
    };

    // Suspends the decoding with `request` open.
    struct Ask {
        JointRequest& request;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<promise_type> handle) const noexcept {
            handle.promise().request = &request;
        }
        void await_resume() const noexcept {}
    };
    // Suspends the decoding with a decoder run of `token` open; gives the run's projection.
    struct RunDecoder {
        DecoderRequest& request;
        int token;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<promise_type> handle) const {
            request.prepare(token);
            handle.promise().decoderRequest = &request;
        }
        std::shared_ptr<MLMultiArray> await_resume() const { return std::move(request.projection); }
    };

    explicit WindowDecoding(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    WindowDecoding(WindowDecoding&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    WindowDecoding& operator=(WindowDecoding&&) = delete;
    ~WindowDecoding() {
        if (handle_) handle_.destroy();
    }

    // Runs on to the next joint evaluation or decoder run (true; one of request() and decoderRequest() is open)
    // or to the end (false). Rethrows what the decoding threw.
    bool advance() {
        handle_.promise().request = nullptr;
        handle_.promise().decoderRequest = nullptr;
        handle_.resume();
        if (handle_.promise().error) std::rethrow_exception(handle_.promise().error);
        return !handle_.done();
    }
    JointRequest& request() const { return *handle_.promise().request; }
    // The decoder run open, null when it is a joint evaluation.
    DecoderRequest* decoderRequest() const { return handle_.promise().decoderRequest; }

  private:
    std::coroutine_handle<promise_type> handle_;
};

// One window's greedy decoding (TdtDecoderV3::decodeWithTimings) into `hypothesis`; every joint evaluation and
// decoder run is asked of the driver.
WindowDecoding decodeWindow(TdtDecoderV3& self, const std::shared_ptr<MLMultiArray>& encoderOutput,
                            int encoderSequenceLength, int actualAudioFrames, TdtDecoderState& state,
                            const TdtDecodeOptions& options, std::stop_token stop, TdtHypothesis& hypothesis) {
    const ASRConfig& config = self.config;
    TdtModelInference& modelInference = self.modelInference;
    const TdtConfig& tdt = config.tdtConfig;
    const int blank = tdt.blankId;
    hypothesis.decState = state;
    if (encoderSequenceLength < 2) co_return;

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
    if (start >= length) co_return;
    const int last = length - 1;

    // Buffers of this call, rewritten in place at every step.
    // The step arrays are dense (zeroed by make): the runtime reads them on the CPU, where tile-padded rows
    // of one value would spread each frame over a thousand cache lines, written here and read again by the
    // joint at every evaluation.
    auto encoderStep = MLMultiArray::make({1, config.encoderHiddenSize, 1}, MLMultiArrayDataType::float32);
    auto decoderStep =
        MLMultiArray::make({1, ASRConstants::decoderHiddenSize, 1}, MLMultiArrayDataType::float32);
    const ReusableJointInputProvider jointInput(encoderStep, decoderStep);
    auto tokenIdBacking = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
    auto tokenProbBacking = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::float32);
    auto durationBacking = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
    JointRequest request{.frames = &frames,
                         .encoderStep = encoderStep.get(),
                         .encoderDest = static_cast<float*>(encoderStep->dataPointer()),
                         .encoderDestStride = encoderStep->strides()[1],
                         .decoderStep = decoderStep.get(),
                         .input = &jointInput,
                         .tokenIdBacking = &tokenIdBacking,
                         .tokenProbBacking = &tokenProbBacking,
                         .durationBacking = &durationBacking,
                         .needsTopK = options.language.has_value(),
                         .decision = {}};
    hypothesis.lastToken = state.lastToken;

    // The decoder's runs, their new LSTM state going into the state's own arrays.
    DecoderRequest decoderRun{.state = &state, .hypothesis = &hypothesis, .options = modelInference.predictionOptions};
    const bool blocklistApplies = options.language &&
                                  LanguageInfo::script(*options.language) == Script::latin &&
                                  *options.language != Language::english && options.vocabulary;
    const auto filter = [&](int& label, float& score, const TdtJointDecision& decision) {
        TdtDecoderV3::tokenLanguageFilter(label, score, decision.topKIds, decision.topKLogits, options.language,
                                          options.vocabulary, blank);
        if (blocklistApplies && decision.topKIds && decision.topKLogits)
            TdtDecoderV3::applyEnglishBlocklist(label, score, *decision.topKIds, *decision.topKLogits,
                                                *options.vocabulary, blank);
    };
    const auto record = [&](int label, float score, int globalFrame, int duration) {
        if (options.emitTokensAfterGlobalFrame && globalFrame < *options.emitTokensAfterGlobalFrame) return;
        hypothesis.ySequence.push_back(label);
        hypothesis.score += score;
        hypothesis.timestamps.push_back(globalFrame);
        hypothesis.tokenConfidences.push_back(score);
        hypothesis.tokenDurations.push_back(duration);
    };
    using RunDecoder = WindowDecoding::RunDecoder;

    // A fresh stream starts from the blank.
    if (!state.lastToken && !state.predictorOutput) {
        zeroElements(*state.hiddenState);
        zeroElements(*state.cellState);
        state.predictorOutput = co_await RunDecoder{decoderRun, blank};
        hypothesis.decState = state;
        hypothesis.decState->predictorOutput.reset();
    }

    int t = start;
    int symbolsAtFrame = 0;
    int lastEmissionFrame = -1;
    int emitted = 0;
    while (t < length) {
        checkCancellation(stop);
        {
            // The projection of the last token, made again when the state does not hold it.
            auto projection = state.predictorOutput;
            if (!projection) projection = co_await RunDecoder{decoderRun, hypothesis.lastToken.value_or(blank)};
            modelInference.normalizeDecoderProjection(*projection, decoderStep);
        }
        request.frame = t;
        co_await WindowDecoding::Ask{request};
        TdtJointDecision decision = std::move(request.decision);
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
            request.frame = t;
            co_await WindowDecoding::Ask{request};
            decision = std::move(request.decision);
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
        hypothesis.lastToken = label;
        state.predictorOutput = co_await RunDecoder{decoderRun, label};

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
            {
                auto projection = state.predictorOutput;
                if (!projection) projection = co_await RunDecoder{decoderRun, hypothesis.lastToken.value_or(blank)};
                modelInference.normalizeDecoderProjection(*projection, decoderStep);
            }
            const std::array<int, 3> candidates{std::min(n - 1, u), std::min(n - 1, last),
                                                std::min(n - 1, std::max(0, length - 2))};
            request.frame = candidates[static_cast<std::size_t>(i % 3)];
            co_await WindowDecoding::Ask{request};
            const TdtJointDecision decision = std::move(request.decision);
            const float score = clampProbability(decision.probability);
            const int duration = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
            if (decision.tokenId == blank) {
                ++blanks;
            } else {
                record(decision.tokenId, score, options.globalFrameOffset + std::min(last, u), duration);
                hypothesis.lastToken = decision.tokenId;
                state.predictorOutput = co_await RunDecoder{decoderRun, decision.tokenId};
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
}

// Answers a request with a prediction of its own, into the window's backings.
void answerJoint(TdtModelInference& modelInference, const coreml::MLModel& jointModel, JointRequest& request) {
    request.decision = modelInference.runJointPrepared(
        *request.frames, request.frame, *request.decoderStep, jointModel, *request.encoderStep, request.encoderDest,
        request.encoderDestStride, *request.input, *request.tokenIdBacking, *request.tokenProbBacking,
        *request.durationBacking, request.needsTopK);
}

} // namespace

TdtHypothesis TdtDecoderV3::decodeWithTimings(const std::shared_ptr<MLMultiArray>& encoderOutput,
                                              int encoderSequenceLength, int actualAudioFrames,
                                              const coreml::MLModel& decoderModel,
                                              const coreml::MLModel& jointModel, TdtDecoderState& state,
                                              const TdtDecodeOptions& options, std::stop_token stop) {
    TdtHypothesis hypothesis;
    WindowDecoding decoding = decodeWindow(*this, encoderOutput, encoderSequenceLength, actualAudioFrames, state,
                                           options, std::move(stop), hypothesis);
    while (decoding.advance()) {
        if (DecoderRequest* run = decoding.decoderRequest())
            run->answerAlone(decoderModel, modelInference);
        else
            answerJoint(modelInference, jointModel, decoding.request());
    }
    return hypothesis;
}

std::vector<TdtHypothesis> TdtDecoderV3::decodeTogether(const std::vector<TdtWindow>& windows,
                                                        const coreml::MLModel& decoderModel,
                                                        const coreml::MLModel& jointModel, std::stop_token stop) {
    std::vector<TdtHypothesis> hypotheses(windows.size());
    std::vector<WindowDecoding> decodings;
    decodings.reserve(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const TdtWindow& w = windows[i];
        decodings.push_back(decodeWindow(*this, w.encoderOutput, w.encoderSequenceLength, w.actualAudioFrames,
                                         *w.state, w.options, stop, hypotheses[i]));
    }
    // The windows still decoding, each with a joint evaluation or a decoder run open.
    std::vector<WindowDecoding*> open;
    for (WindowDecoding& decoding : decodings)
        if (decoding.advance()) open.push_back(&decoding);
    const bool jointsTogether = jointModel.predictsBatchesTogether();
    const bool decoderRunsTogether = decoderModel.predictsBatchesTogether();
    std::vector<WindowDecoding*> joints, decoderRuns;
    std::vector<std::shared_ptr<coreml::MLFeatureProvider>> inputs;
    while (!open.empty()) {
        joints.clear();
        decoderRuns.clear();
        for (WindowDecoding* decoding : open) (decoding->decoderRequest() ? decoderRuns : joints).push_back(decoding);
        // Of two kinds that run batches together, the one more windows wait for goes first (joints on a tie); the
        // others wait, so that windows come to the same kind at the same time: a window whose joint evaluation
        // emits a token joins the ones waiting for the decoder. A kind run one by one is answered at once.
        if (jointsTogether && decoderRunsTogether && !joints.empty() && !decoderRuns.empty()) {
            if (decoderRuns.size() > joints.size())
                joints.clear();
            else
                decoderRuns.clear();
        }
        if (decoderRuns.size() == 1 || !decoderRunsTogether) {
            for (WindowDecoding* decoding : decoderRuns)
                decoding->decoderRequest()->answerAlone(decoderModel, modelInference);
        } else if (!decoderRuns.empty()) {
            inputs.clear();
            for (WindowDecoding* decoding : decoderRuns) {
                if (modelInference.beforePrediction)
                    modelInference.beforePrediction(TdtModelInference::Stage::decoder);
                // The input outlives the prediction: it is the window's own, held by its decoding.
                inputs.emplace_back(std::shared_ptr<coreml::MLFeatureProvider>(), &*decoding->decoderRequest()->input);
            }
            const auto outputs =
                decoderModel.predictions(coreml::MLArrayBatchProvider(inputs), modelInference.predictionOptions);
            for (std::size_t i = 0; i < decoderRuns.size(); ++i)
                decoderRuns[i]->decoderRequest()->answerFrom(*outputs->features(i));
        }
        if (joints.size() == 1 || !jointsTogether) {
            for (WindowDecoding* decoding : joints)
                answerJoint(modelInference, jointModel, decoding->request());
        } else if (!joints.empty()) {
            // Each window's frame into its own step array, then one prediction for all of them.
            inputs.clear();
            for (WindowDecoding* decoding : joints) {
                JointRequest& request = decoding->request();
                request.frames->copyFrame(request.frame, request.encoderDest, request.encoderDestStride);
                if (modelInference.beforePrediction) modelInference.beforePrediction(TdtModelInference::Stage::joint);
                // The provider outlives the prediction: it is the window's own, held by its decoding.
                inputs.emplace_back(std::shared_ptr<coreml::MLFeatureProvider>(),
                                    const_cast<ReusableJointInputProvider*>(request.input));
            }
            const auto outputs =
                jointModel.predictions(coreml::MLArrayBatchProvider(inputs), modelInference.predictionOptions);
            for (std::size_t i = 0; i < joints.size(); ++i)
                joints[i]->request().decision =
                    TdtModelInference::readJointDecision(*outputs->features(i), joints[i]->request().needsTopK);
        }
        // The windows answered run on to their next request.
        std::erase_if(open, [&](WindowDecoding* decoding) {
            const bool answered = std::find(joints.begin(), joints.end(), decoding) != joints.end() ||
                                  std::find(decoderRuns.begin(), decoderRuns.end(), decoding) != decoderRuns.end();
            return answered && !decoding->advance();
        });
    }
    return hypotheses;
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
