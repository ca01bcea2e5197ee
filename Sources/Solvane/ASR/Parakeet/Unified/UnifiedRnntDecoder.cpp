/*
 * Greedy transducer decoding over a range of encoder frames, with the prediction network's LSTM
 * state and last token kept between calls. Each decode call first runs the network on the stored
 * token and state. It then walks the frames, copying each encoder column into a [1, D, 1] array
 * and asking the joint model for up to maxSymbolsPerFrame tokens, moving on at the first blank.
 * Each non-blank token is recorded and fed back through the network, so the next joint query sees
 * its output. The members are written only after the loop ends, so an exception partway through
 * leaves them untouched.
 */
#include "Solvane/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"

#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedFeatureProviders.hpp"

#include <cstring>
#include <limits>

namespace solvane {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Runs in the constructor's initialiser list, so a configuration with an out-of-range blank id or
// a negative maxSymbolsPerFrame throws before any object exists; later casts of blankIdx rely on
// this check.
std::int32_t checkedBlank(const UnifiedConfig& config) {
    if (config.blankIdx < std::numeric_limits<std::int32_t>::min() ||
        config.blankIdx > std::numeric_limits<std::int32_t>::max()) {
        throw ASRError::processingFailed("Unified blank id " + std::to_string(config.blankIdx) +
                                         " does not fit a 32-bit token");
    }
    if (config.maxSymbolsPerFrame < 0) {
        throw ASRError::processingFailed(
            "Unified decoder needs a maximum of symbols per frame of at least 0");
    }
    return static_cast<std::int32_t>(config.blankIdx);
}

} // namespace

// zeroState and checkedBlank read config_. This works only because config_ is declared before
// hState_, cState_ and lastToken_ and so is initialised first; reordering those members would hand
// them an unconstructed config.
UnifiedRnntDecoder::UnifiedRnntDecoder(std::shared_ptr<UnifiedModel> decoderModel,
                                       std::shared_ptr<UnifiedModel> jointDecisionModel, UnifiedConfig config)
    : decoderModel_(std::move(decoderModel)), jointDecisionModel_(std::move(jointDecisionModel)),
      config_(config), hState_(zeroState(config_)), cState_(zeroState(config_)),
      lastToken_(checkedBlank(config_)) {}

// The shape is [decoderLayers, 1, decoderHidden]; for example, 2 layers of 640 give [2, 1, 640].
std::shared_ptr<MLMultiArray> UnifiedRnntDecoder::zeroState(const UnifiedConfig& config) {
    return MLMultiArray::make({config.decoderLayers, 1, config.decoderHidden}, MLMultiArrayDataType::float32);
}

// Brings back the constructor's state without validating again, since the constructor already
// checked blankIdx.
void UnifiedRnntDecoder::reset() {
    hState_ = zeroState(config_);
    cState_ = zeroState(config_);
    lastToken_ = static_cast<std::int32_t>(config_.blankIdx);
}

// Feeds a single token (a length array holding 1) with the given h and c, and returns the decoder
// output with the new state. It is const and never touches the members, so decode decides which
// state gets kept.
UnifiedRnntDecoder::DecoderStep UnifiedRnntDecoder::runDecoder(std::int32_t token,
                                                               const std::shared_ptr<MLMultiArray>& h,
                                                               const std::shared_ptr<MLMultiArray>& c) const {
    auto targets = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    static_cast<std::int32_t*>(targets->dataPointer())[0] = token;
    auto targetLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    static_cast<std::int32_t*>(targetLength->dataPointer())[0] = 1;
    const auto out = decoderModel_->prediction(
        UnifiedDecoderFeatureProvider(h, c, std::move(targets), std::move(targetLength)));
    DecoderStep step{coreml::multiArrayFeature(*out, "decoder"), coreml::multiArrayFeature(*out, "h_out"),
                     coreml::multiArrayFeature(*out, "c_out")};
    // All three outputs are needed: output feeds the joint, and hOut and cOut become the committed
    // state once a token is emitted.
    if (!step.output || !step.hOut || !step.cOut) throw ASRError::processingFailed("Unified decoder failed");
    return step;
}

std::vector<UnifiedRnntDecoder::Emission> UnifiedRnntDecoder::decode(const MLMultiArray& encoded,
                                                                     std::int64_t lower, std::int64_t upper,
                                                                     std::int64_t globalFrameOffset) {
    const auto& shape = encoded.shape();
    // Only batch 0 is read, so a batch larger than 1 passes this check but its other entries are
    // ignored.
    if (shape.size() != 3 || shape[0] < 1) {
        throw ASRError::processingFailed("Unified encoder output must be [1, D, T]");
    }
    const std::int64_t channels = shape[1], frames = shape[2];
    // An empty range such as 5..<5 is allowed, and upper may equal T.
    if (lower < 0 || lower > upper || upper > frames) {
        throw ASRError::processingFailed("Unified decoder frame range " + std::to_string(lower) + "..<" +
                                         std::to_string(upper) + " lies outside 0..<" +
                                         std::to_string(frames));
    }

    // Everything below works on locals; the stored state changes only when the whole call succeeded.
    DecoderStep step = runDecoder(lastToken_, hState_, cState_);
    // The committed state stays the input of the latest network run, matching what is stored.
    // step's hOut and cOut are only adopted once a token is emitted, which keeps that rule.
    auto committedH = hState_, committedC = cState_;
    std::int32_t last = lastToken_;
    std::vector<Emission> emissions;
    // The opening network run is thrown away here, and the stored state is left unchanged.
    if (lower == upper) return emissions;

    // The encoder output read once, widened and de-strided ([D][T] of batch 0).
    const std::vector<float> values = coreml::readFloats(encoded);
    const auto blank = static_cast<std::int32_t>(config_.blankIdx);
    for (std::int64_t t = lower; t < upper; ++t) {
        auto encoderStep = MLMultiArray::make({1, channels, 1}, MLMultiArrayDataType::float32);
        auto* column = static_cast<float*>(encoderStep->dataPointer());
        // The values are laid out [D][T], so channel d of frame t sits at d*T + t; with T = 10 and
        // t = 3, it reads indices 3, 13, 23, and so on.
        for (std::int64_t d = 0; d < channels; ++d)
            column[d] = values[static_cast<std::size_t>(d * frames + t)];

        // At most maxSymbolsPerFrame tokens are taken per frame, even if no blank comes. With 0
        // the joint is never asked and the call emits nothing.
        for (std::int64_t remaining = config_.maxSymbolsPerFrame; remaining > 0; --remaining) {
            const auto joint = jointDecisionModel_->prediction(
                UnifiedJointDecisionFeatureProvider(encoderStep, step.output));
            const auto tokenArray = coreml::multiArrayFeature(*joint, "token_id");
            if (!tokenArray || tokenArray->count() < 1) {
                throw ASRError::processingFailed("Unified joint decision missing token_id");
            }
            const std::int32_t token = tokenArray->int32Value(0);
            // A blank ends the frame without a network run, so step carries over to the next
            // frame.
            if (token == blank) break;
            const auto probArray = coreml::multiArrayFeature(*joint, "token_prob");
            const float prob = probArray && probArray->count() > 0 ? probArray->floatValue(0) : 0.0f;
            // The frame is global: local t = 5 with an offset of 100 is recorded as 105.
            emissions.push_back({token, t + globalFrameOffset, prob});
            committedH = step.hOut;
            committedC = step.cOut;
            // The state that produced step.output becomes the committed input, and the rerun on
            // the new token gives the next joint query its output.
            step = runDecoder(token, committedH, committedC);
            last = token;
        }
    }
    // These are written only here, after every frame has decoded without throwing.
    lastToken_ = last;
    hState_ = std::move(committedH);
    cState_ = std::move(committedC);
    return emissions;
}

} // namespace solvane
