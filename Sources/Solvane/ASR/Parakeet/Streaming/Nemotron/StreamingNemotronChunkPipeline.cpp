// The per-chunk work of the English recognizer: mel spectrogram, encoder input with the carried-over
// mel frames, one encoder prediction with the streaming caches, greedy transducer decoding of every
// encoder frame, token timings and the partial callback. The chunk works on a copy of the stream
// state and commits it only when every step has succeeded, so a failed chunk can be retried as is.
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronArrays.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Tokenizer.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <set>
#include <string_view>

namespace solvane {
namespace {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

constexpr int kMaxSymbolsPerFrame = 10;
constexpr double kSecondsPerEncoderFrame = 0.08;

std::shared_ptr<MLMultiArray> int32Array(std::vector<std::int64_t> shape, std::int32_t value) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
    array->setValue(0, value);
    return array;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The inputs of one decoding step (a decoder's or a joint's, made for every token), found by name among a few
// without a map of their own; the arrays are the caller's and outlive the prediction.
template <std::size_t N>
class StepInputs final : public coreml::MLFeatureProvider {
public:
    using Entry = std::pair<std::string_view, const std::shared_ptr<MLMultiArray>*>;
    explicit StepInputs(std::array<Entry, N> entries) : entries_(entries) {}
    std::set<std::string> featureNames() const override {
        std::set<std::string> names;
        for (const auto& [name, array] : entries_) names.emplace(name);
        return names;
    }
    std::optional<MLFeatureValue> featureValue(const std::string& name) const override {
        for (const auto& [entry, array] : entries_)
            if (entry == name) return MLFeatureValue(*array);
        return std::nullopt;
    }

private:
    std::array<Entry, N> entries_;
};

// The named output, or the failure message when the model did not produce it.
std::shared_ptr<MLMultiArray> require(const coreml::MLFeatureProvider& output, const char* name, const char* failure) {
    auto array = coreml::multiArrayFeature(output, name);
    if (!array) throw ASRError::processingFailed(failure);
    return array;
}

} // namespace

void StreamingNemotronAsrManager::processChunk(const std::vector<float>& samples) {
    std::lock_guard lock(mutex_);
    if (!melExtractor_ || !models_.encoder || !models_.decoder || !models_.joint || !state_.cacheChannel ||
        !state_.cacheTime || !state_.cacheLen || !state_.hState || !state_.cState) {
        throw ASRError::notInitialized();
    }
    const auto chunkStart = Clock::now();
    StreamState next = state_;

    // Mel spectrogram and the encoder input: carried-over frames, then this chunk's frames.
    const std::shared_ptr<MLMultiArray> mel = melExtractor_->melSpectrogram(samples);
    const std::shared_ptr<MLMultiArray> melInput = NemotronArrays::prependMelCache(
        *mel, state_.melCache.get(), config_.melFeatures, config_.totalMelFrames, config_.preEncodeCache);
    const double preprocessorTime = secondsSince(chunkStart);

    const auto encoderStart = Clock::now();
    const MLDictionaryFeatureProvider encoderInput({
        {"mel", melInput},
        {"mel_length", int32Array({1}, static_cast<std::int32_t>(config_.totalMelFrames))},
        {"cache_channel", state_.cacheChannel},
        {"cache_time", state_.cacheTime},
        {"cache_len", state_.cacheLen},
    });
    const auto encoderOutput = models_.encoder->prediction(encoderInput);
    if (auto channel = coreml::multiArrayFeature(*encoderOutput, "cache_channel_out")) next.cacheChannel = channel;
    if (auto time = coreml::multiArrayFeature(*encoderOutput, "cache_time_out")) next.cacheTime = time;
    if (auto length = coreml::multiArrayFeature(*encoderOutput, "cache_len_out")) next.cacheLen = length;
    const auto encoded = require(*encoderOutput, "encoded", "Encoder failed to produce output");
    next.melCache = NemotronArrays::extractMelCache(*mel, config_.preEncodeCache);
    const double encoderTime = secondsSince(encoderStart);

    // Greedy decoding, frame by frame; a blank ends the frame and changes nothing.
    const auto decoderStart = Clock::now();
    const std::int64_t dimension = encoded->shape().size() > 1 ? encoded->shape()[1] : 0;
    const std::int64_t frames = encoded->shape().size() > 2 ? encoded->shape()[2] : 0;
    const std::vector<float> encodedValues = frames > 0 ? coreml::readFloats(*encoded) : std::vector<float>{};
    std::vector<int> newIds;
    std::vector<TokenTiming> newTimings;
    const auto emit = [&](std::int64_t best, std::int64_t t, std::shared_ptr<MLMultiArray> hOut,
                          std::shared_ptr<MLMultiArray> cOut) {
        const int id = static_cast<int>(best);
        newIds.push_back(id);
        const double start = static_cast<double>(next.absoluteFrameBase + t) * kSecondsPerEncoderFrame;
        std::string piece = tokenizer_ ? tokenizer_->rawToken(id).value_or("") : "";
        newTimings.push_back({std::move(piece), id, start, start + kSecondsPerEncoderFrame, 1.0f});
        next.lastToken = static_cast<std::int32_t>(id);
        next.hState = std::move(hOut);
        next.cState = std::move(cOut);
    };
    // The token's arrays are the chunk's: the runtime copies integer inputs as it reads them, so the token is
    // rewritten in place from one step to the next.
    const auto token = int32Array({1, 1}, next.lastToken);
    const auto tokenLength = int32Array({1}, 1);
    std::vector<std::shared_ptr<MLMultiArray>> steps(static_cast<std::size_t>(frames));
    for (std::int64_t t = 0; t < frames; ++t)
        steps[static_cast<std::size_t>(t)] = NemotronArrays::extractEncoderStep(encodedValues, dimension, frames, t);
    if (models_.decoderJoint) {
        for (std::int64_t t = 0; t < frames; ++t) {
            for (int symbols = 0; symbols < kMaxSymbolsPerFrame; ++symbols) {
                token->setValue(0, next.lastToken);
                const auto out = models_.decoderJoint->prediction(MLDictionaryFeatureProvider({
                    {"token", token}, {"token_length", tokenLength}, {"h_in", next.hState}, {"c_in", next.cState},
                    {"encoder", steps[static_cast<std::size_t>(t)]}}));
                const auto logits = require(*out, "logits", "Fused decoder_joint failed");
                const auto hOut = require(*out, "h_out", "Fused decoder_joint failed");
                const auto cOut = require(*out, "c_out", "Fused decoder_joint failed");
                const std::int64_t best = NemotronArrays::argmax(*logits);
                if (best == config_.blankIdx) break;
                emit(best, t, hOut, cOut);
            }
        }
    } else {
        // The decoder's output for the tokens so far, made again only once a token changes the state: a blank
        // changes nothing.
        std::shared_ptr<MLMultiArray> decoderStep, hOut, cOut;
        const auto decode = [&] {
            if (decoderStep) return;
            token->setValue(0, next.lastToken);
            const auto decoded = models_.decoder->prediction(StepInputs<4>(
                {{{"token", &token}, {"token_length", &tokenLength}, {"h_in", &next.hState}, {"c_in", &next.cState}}}));
            const auto decoderOut = require(*decoded, "decoder_out", "Decoder failed");
            hOut = require(*decoded, "h_out", "Decoder failed");
            cOut = require(*decoded, "c_out", "Decoder failed");
            // A decoder output of one step is already the joint's input: passed as it is, not copied.
            const auto& shape = decoderOut->shape();
            const bool oneStep = shape.size() == 3 && shape[0] == 1 && shape[2] == 1 &&
                                 decoderOut->dataType() == MLMultiArrayDataType::float32;
            decoderStep = oneStep ? decoderOut : NemotronArrays::sliceDecoderOutput(*decoderOut);
        };
        const auto joint = [&](std::int64_t t) {
            decode();
            const auto joined = models_.joint->prediction(
                StepInputs<2>({{{"encoder", &steps[static_cast<std::size_t>(t)]}, {"decoder", &decoderStep}}}));
            return NemotronArrays::argmax(*require(*joined, "logits", "Joint failed"));
        };
        // After a frame without a token the next ones are likely blank too (a pause): the joints of the frames
        // left share the decoder's output up to the first token, so they run as one batch, and decoding goes on
        // from the first frame that emits (the chunk before's last frame counts for the first). Only where a batch
        // costs less than its joints one by one: otherwise the joints after the first token would be wasted.
        const bool jointBatches = models_.joint->batchesTogether();
        for (std::int64_t t = 0; t < frames; ++t) {
            std::int64_t best = config_.blankIdx;
            if (jointBatches && next.lastFrameBlank && frames - t > 1) {
                decode();
                std::vector<std::shared_ptr<coreml::MLFeatureProvider>> batch;
                for (std::int64_t f = t; f < frames; ++f)
                    batch.push_back(std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{
                        {"encoder", MLFeatureValue(steps[static_cast<std::size_t>(f)])}, {"decoder", MLFeatureValue(decoderStep)}}));
                const auto joined = models_.joint->predictions(batch);
                for (const std::int64_t first = t; t < frames; ++t) {
                    best = NemotronArrays::argmax(
                        *require(*joined.at(static_cast<std::size_t>(t - first)), "logits", "Joint failed"));
                    if (best != config_.blankIdx) break;
                }
                if (t == frames) break; // lastFrameBlank stays
            } else {
                best = joint(t);
            }
            int symbols = 0;
            while (best != config_.blankIdx) {
                emit(best, t, hOut, cOut);
                decoderStep.reset();
                if (++symbols == kMaxSymbolsPerFrame) break;
                best = joint(t);
            }
            next.lastFrameBlank = symbols == 0;
        }
    }
    next.absoluteFrameBase += frames;

    // Commit: nothing above has touched the recognizer's state.
    state_ = std::move(next);
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), newIds.begin(), newIds.end());
    accumulatedTokenTimings_.insert(accumulatedTokenTimings_.end(), newTimings.begin(), newTimings.end());
    const double decoderTime = secondsSince(decoderStart);
    lastChunkMetrics_ = ASRPerformanceMetrics{};
    lastChunkMetrics_.preprocessorTime = preprocessorTime;
    lastChunkMetrics_.encoderTime = encoderTime;
    lastChunkMetrics_.decoderTime = decoderTime;
    lastChunkMetrics_.totalProcessingTime = secondsSince(chunkStart);
    if (lastChunkMetrics_.totalProcessingTime > 0) {
        const double audioSeconds = static_cast<double>(samples.size()) / 16000.0;
        lastChunkMetrics_.rtfx = static_cast<float>(audioSeconds / lastChunkMetrics_.totalProcessingTime);
    }

    if (!newIds.empty() && partialCallback_ && tokenizer_) partialCallback_(transcript());
}

bool StreamingNemotronAsrManager::encoderProducesNonZeroOutput() {
    std::lock_guard lock(mutex_);
    if (!models_.encoder || !state_.cacheChannel || !state_.cacheTime || !state_.cacheLen) {
        throw ASRError::notInitialized();
    }
    const std::int64_t count = config_.melFeatures * config_.totalMelFrames;
    std::vector<float> pattern(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) pattern[i] = static_cast<float>(i % 17) * 0.01f + 0.1f;
    auto mel = MLMultiArray::make({1, config_.melFeatures, config_.totalMelFrames}, MLMultiArrayDataType::float32);
    coreml::writeFloats(*mel, pattern);

    const auto output = models_.encoder->prediction(MLDictionaryFeatureProvider({
        {"mel", mel},
        {"mel_length", int32Array({1}, static_cast<std::int32_t>(config_.totalMelFrames))},
        {"cache_channel", state_.cacheChannel},
        {"cache_time", state_.cacheTime},
        {"cache_len", state_.cacheLen},
    }));
    const auto encoded = require(*output, "encoded", "Encoder probe produced no `encoded` output");
    for (float value : coreml::readFloats(*encoded)) {
        if (value != 0.0f) return true;
    }
    return false;
}

} // namespace solvane
