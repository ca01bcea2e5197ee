/*
 * Greedy transducer decoding for the end-of-utterance recognizer, with helpers that build
 * one-element int32 inputs, fetch required outputs, read the token id and trim the prediction
 * output to its last step. `decodeWithEOU` flattens the encoder output once, cuts one [1, D, 1]
 * column per frame, and runs either the fused step or the reference step (prediction, then joint)
 * on a local copy of the state. The members `hState_`, `cState_` and `lastToken_` are written only
 * on a normal return, so a thrown error leaves them as they were. `resetState` restores the
 * starting state that the constructor sets.
 */
#include "Solvane/ASR/Parakeet/Streaming/EOU/RnntDecoder.hpp"

#include "Solvane/ASR/Parakeet/Streaming/EOU/RnntDecoderError.hpp"
#include "Solvane/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"

#include <algorithm>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace solvane {
namespace {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// A fresh zero float32 state of shape [layers, 1, hiddenSize], which is [1, 1, 640] here; each
// call returns a new array, so no two states share storage.
std::shared_ptr<MLMultiArray> zeroState() {
    return EncoderCacheManager::createZeroArray({RnntDecoder::layers, 1, RnntDecoder::hiddenSize},
                                                MLMultiArrayDataType::float32);
}

// Only element 0 is written, so this is meant for the one-element shapes used here, [1, 1] and
// [1].
std::shared_ptr<MLMultiArray> int32Array(std::vector<std::int64_t> shape, std::int32_t value) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
    array->setValue(0, value);
    return array;
}

// Throws `missingOutput` when the output has no multi-array under that name, so callers never
// receive null.
std::shared_ptr<MLMultiArray> require(const coreml::MLFeatureProvider& output, const std::string& name) {
    auto array = coreml::multiArrayFeature(output, name);
    if (!array) throw RnntDecoderError::missingOutput(name);
    return array;
}

// Element 0 of "token_id": an int32, or a float that holds a whole number in the int32 range. Anything else
// is a model outside the contract, refused rather than truncated into some token.
std::int32_t readToken(const MLMultiArray& tokenId) {
    if (tokenId.count() < 1) throw RnntDecoderError::invalidOutput("token_id", "it holds no element");
    if (tokenId.dataType() == MLMultiArrayDataType::int32) return tokenId.int32Value(0);
    // Non-int32 outputs are read as a double: 7.0 gives 7, while 7.5, NaN or 3e10 are refused.
    const double value = tokenId.doubleValue(0);
    if (!std::isfinite(value) || value != std::trunc(value) ||
        value < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
        value > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        throw RnntDecoderError::invalidOutput("token_id",
                                              "the value " + std::to_string(value) + " is not a token id");
    }
    return static_cast<std::int32_t>(value);
}

// The last time step of a [1, H, U] prediction output as [1, H, 1]; any other shape passes unchanged.
std::shared_ptr<MLMultiArray> sliceDecoderStep(const std::shared_ptr<MLMultiArray>& decoder) {
    const auto& shape = decoder->shape();
    if (shape.size() != 3 || shape[2] < 2) return decoder;
    const std::int64_t hidden = shape[1], steps = shape[2];
    // Flattened once; element (0, h, u) sits at index h * U + u.
    const std::vector<float> values = coreml::readFloats(*decoder);
    auto step = MLMultiArray::make({1, hidden, 1}, MLMultiArrayDataType::float32);
    auto* out = static_cast<float*>(step->dataPointer());
    for (std::int64_t i = 0; i < hidden; ++i)
        out[i] = values[static_cast<std::size_t>(i * steps + steps - 1)];
    return step;
}

} // namespace

// Starts from the zero state with the blank as the last token, the same as after `resetState`.
RnntDecoder::RnntDecoder(std::shared_ptr<EouModel> decoderModel, std::shared_ptr<EouModel> jointModel,
                         std::shared_ptr<EouModel> fusedModel)
    : decoderModel_(std::move(decoderModel)), jointModel_(std::move(jointModel)),
      fusedModel_(std::move(fusedModel)), hState_(zeroState()), cState_(zeroState()) {}

void RnntDecoder::resetState() {
    hState_ = zeroState();
    cState_ = zeroState();
    lastToken_ = blankId;
}

DecodeResult RnntDecoder::decodeWithEOU(const MLMultiArray& encoderOutput, int /*timeOffset*/, int skipFrames,
                                        std::optional<int> validOutLen) {
    const auto& shape = encoderOutput.shape();
    if (shape.size() != 3) {
        throw RnntDecoderError::invalidOutput("encoded_output", "expected rank 3 [1, D, T], got rank " +
                                                                    std::to_string(shape.size()));
    }
    const std::int64_t dimension = shape[1], frames = shape[2];
    // For example, T = 4 with `validOutLen` = 2 gives end = 2, so only frames 0 and 1 are decoded;
    // a negative `validOutLen` makes end negative and the window empty.
    const std::int64_t end = validOutLen ? std::min<std::int64_t>(frames, *validOutLen) : frames;
    DecodeResult result;
    // Returning before any prediction leaves the carried state unchanged.
    if (end <= skipFrames) return result;

    // Column t of [1, D, T] is the elements i * T + t.
    const std::vector<float> encoded = coreml::readFloats(encoderOutput);
    // All steps work on this copy; the members take it only on the two normal returns.
    State state{hState_, cState_, lastToken_};
    // A negative `skipFrames` is treated as 0.
    for (std::int64_t t = std::max(skipFrames, 0); t < end; ++t) {
        auto step = MLMultiArray::make({1, dimension, 1}, MLMultiArrayDataType::float32);
        auto* values = static_cast<float*>(step->dataPointer());
        for (std::int64_t i = 0; i < dimension; ++i)
            values[i] = encoded[static_cast<std::size_t>(i * frames + t)];

        // At most two predictions per frame: after two non-blank tokens the frame ends even
        // without a blank.
        for (int symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
            StepResult next = fusedModel_ ? runFusedStep(state, step) : runReferenceStep(state, step);
            // The state is committed as it was before this step; the end-of-utterance token's own
            // h and c are dropped, it is not stored as the last token, and the remaining frames
            // are skipped.
            if (next.token == eouId) {
                result.eouDetected = true;
                hState_ = state.h;
                cState_ = state.c;
                lastToken_ = state.lastToken;
                return result;
            }
            // A blank keeps the state and moves on to the next frame.
            if (next.token == blankId) break;
            result.tokenIds.push_back(next.token);
            result.tokenFrames.push_back(static_cast<int>(t));
            state = State{std::move(next.h), std::move(next.c), next.token};
        }
    }
    // Only a whole window moves the state on.
    hState_ = state.h;
    cState_ = state.c;
    lastToken_ = state.lastToken;
    return result;
}

// The prediction network takes the last token (length 1) with h and c; its output, cut to the last
// step, and the encoder column feed the joint. The new h and c come from the prediction outputs,
// so a missing "h_out" is reported only after the joint has already run.
RnntDecoder::StepResult RnntDecoder::runReferenceStep(const State& state,
                                                      const std::shared_ptr<MLMultiArray>& encoderStep) {
    const auto decoded = decoderModel_->prediction(MLDictionaryFeatureProvider({
        {"targets", int32Array({1, 1}, state.lastToken)},
        {"target_length", int32Array({1}, 1)},
        {"h_in", state.h},
        {"c_in", state.c},
    }));
    const auto decoder = require(*decoded, "decoder");
    const auto joined = jointModel_->prediction(MLDictionaryFeatureProvider({
        {"encoder_step", encoderStep},
        {"decoder_step", sliceDecoderStep(decoder)},
    }));
    const auto tokenId = require(*joined, "token_id");
    StepResult result;
    result.h = require(*decoded, "h_out");
    result.c = require(*decoded, "c_out");
    result.token = readToken(*tokenId);
    return result;
}

// A single prediction replaces both networks; it takes no "target_length", and its decoder output
// is never sliced.
RnntDecoder::StepResult RnntDecoder::runFusedStep(const State& state,
                                                  const std::shared_ptr<MLMultiArray>& encoderStep) {
    const auto output = fusedModel_->prediction(MLDictionaryFeatureProvider({
        {"targets", int32Array({1, 1}, state.lastToken)},
        {"h_in", state.h},
        {"c_in", state.c},
        {"encoder_step", encoderStep},
    }));
    const auto tokenId = require(*output, "token_id");
    StepResult result;
    result.h = require(*output, "h_out");
    result.c = require(*output, "c_out");
    result.token = readToken(*tokenId);
    return result;
}

} // namespace solvane
