/*
 * Runs the StyleTTS2 model chain for one token sequence and does the arithmetic between the
 * models. Small helpers wrap flat vectors into arrays of a stated shape. predict turns any runtime
 * exception into inferenceFailed naming the stage. singleArray and orderedArrays pick outputs by
 * the first listed name or by ascending name order. synthesize infers each channel count by
 * dividing an output's size by N or T, and checks every size before the next model reads it. The
 * sampler noise is cached per seed under noiseMutex_, so overlapping calls share only that cache
 * and the store.
 */
#include "Solvane/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2Synthesizer.hpp"

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Solvane/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"
#include "Solvane/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"
#include "Solvane/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.hpp"
#include "Solvane/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.hpp"
#include "Solvane/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Solvane/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <algorithm>
#include <exception>
#include <map>

namespace solvane {

namespace K = StyleTTS2Constants;
namespace Stage = StyleTTS2Stage;
namespace Arrays = StyleTTS2MultiArray;
namespace Glue = StyleTTS2GlueOps;
using coreml::MLFeatureValue;
using coreml::MLModel;
using coreml::MLMultiArray;

namespace {

using Inputs = std::map<std::string, MLFeatureValue>;

// Renders an int64 shape for error messages, in the same form as the array builder's shape text.
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i)
        text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// Used where only a value count is known, shown as a one-element list such as [1280].
std::string countText(std::size_t count) {
    return "[" + std::to_string(count) + "]";
}

MLFeatureValue floats(std::span<const float> values, std::initializer_list<int> shape) {
    return Arrays::makeFloat32(values, std::span<const int>(shape.begin(), shape.size()));
}

MLFeatureValue ints(std::span<const std::int32_t> values, std::initializer_list<int> shape) {
    return Arrays::makeInt32(values, std::span<const int>(shape.begin(), shape.size()));
}

// Inputs is taken by value and moved into the provider. Any std::exception from the runtime is
// rethrown as inferenceFailed carrying the stage name and the original message.
std::shared_ptr<coreml::MLFeatureProvider> predict(const MLModel& model, Inputs inputs, const char* stage) {
    try {
        return model.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
    } catch (const std::exception& error) {
        throw StyleTTS2Error::inferenceFailed(stage, error.what());
    }
}

// The output under the first name the model description lists.
std::shared_ptr<MLMultiArray> singleArray(const MLModel& model, Inputs inputs, const char* stage) {
    const auto result = predict(model, std::move(inputs), stage);
    const auto& names = model.modelDescription().outputNames;
    // An empty output-name list and a missing or non-array feature both end in the same "no output
    // value" error.
    auto array = names.empty() ? nullptr : coreml::multiArrayFeature(*result, names.front());
    if (!array) throw StyleTTS2Error::inferenceFailed(stage, "no output value");
    return array;
}

std::vector<float> singleOutput(const MLModel& model, Inputs inputs, const char* stage) {
    return Arrays::extractFloats(*singleArray(model, std::move(inputs), stage));
}

// Every output, in ascending name order; exactly `expected` of them.
std::vector<std::shared_ptr<MLMultiArray>> orderedArrays(const MLModel& model, Inputs inputs,
                                                         const char* stage, std::size_t expected) {
    const auto result = predict(model, std::move(inputs), stage);
    // Outputs are matched by position in sorted name order. Callers index [0], [1] and [2] by that
    // order, so renaming a model's outputs changes which array lands where.
    const auto names = StyleTTS2Synthesizer::orderedOutputs(model);
    if (names.size() != expected) {
        throw StyleTTS2Error::inferenceFailed(stage, "expected " + std::to_string(expected) +
                                                         " outputs, got " + std::to_string(names.size()));
    }
    std::vector<std::shared_ptr<MLMultiArray>> arrays;
    for (const auto& name : names) {
        auto array = coreml::multiArrayFeature(*result, name);
        if (!array) throw StyleTTS2Error::inferenceFailed(stage, "missing output value(s)");
        arrays.push_back(std::move(array));
    }
    return arrays;
}

// The channel count of a [C x per] layout; the value count must be a whole, non-zero multiple of `per`.
int channelsOf(std::size_t count, int per, const char* stage, const std::string& expected) {
    // A zero count is rejected so a channel count of 0 never reaches later shapes. For example,
    // 6,144 values with per = 12 give 512 channels, while 6,140 values throw.
    if (count == 0 || count % static_cast<std::size_t>(per) != 0)
        throw StyleTTS2Error::invalidTensorShape(stage, expected, countText(count));
    return static_cast<int>(count / static_cast<std::size_t>(per));
}

void requireCount(const std::vector<float>& values, std::size_t count, const char* stage,
                  const std::string& expected) {
    // Used for the style vectors, which must hold exactly styleDim values whatever their shape.
    if (values.size() != count)
        throw StyleTTS2Error::invalidTensorShape(stage, expected, countText(values.size()));
}

} // namespace

StyleTTS2Synthesizer::StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store)
    : logger_("StyleTTS2Synthesizer"), store_(std::move(store)) {}

std::vector<std::string> StyleTTS2Synthesizer::orderedOutputs(const MLModel& model) {
    auto names = model.modelDescription().outputNames;
    std::sort(names.begin(), names.end());
    return names;
}

std::shared_ptr<const std::vector<float>> StyleTTS2Synthesizer::samplerNoise(std::uint64_t seed) const {
    {
        // The lock covers only the read of the cached seed and pointer. A hit hands out the same
        // immutable vector to every caller.
        const std::lock_guard lock(noiseMutex_);
        if (noise_ && noiseSeed_ == seed) return noise_;
    }
    // Drawn outside the lock: an overlapping call with another seed need not wait for it.
    auto noise = std::make_shared<const std::vector<float>>(
        StyleTTS2NoiseSource(seed).nextGaussianArray(5 * K::styleDim));
    // A call with another seed that finishes later replaces the cache. Each call still returns the
    // noise of its own seed.
    const std::lock_guard lock(noiseMutex_);
    noiseSeed_ = seed;
    noise_ = noise;
    return noise;
}

std::vector<float> StyleTTS2Synthesizer::synthesize(std::span<const std::int32_t> tokenIds,
                                                    std::span<const float> referenceMel,
                                                    int referenceMelFrames, float alpha, float beta,
                                                    std::uint64_t noiseSeed) const {
    // The chain divides output sizes by the token count: an empty list has no meaning here.
    if (tokenIds.empty()) throw StyleTTS2Error::inferenceFailed(Stage::textEncoder, "empty token list");
    const int N = static_cast<int>(tokenIds.size());
    // Up to defaultBertTokens, every input uses that length. Longer inputs use the store's bucket,
    // which T must cover.
    const int T = N <= K::defaultBertTokens ? K::defaultBertTokens : StyleTTS2ModelStore::resolveBucket(N);
    // Must come before the padding below, which copies N tokens into T slots.
    if (T < N) throw StyleTTS2Error::textTooLong(N, T);
    // The reference mel must be exactly melNMels rows of referenceMelFrames values. For example,
    // 100 frames need 8,000 values when there are 80 rows.
    if (referenceMelFrames < 1 || referenceMel.size() != static_cast<std::size_t>(K::melNMels) *
                                                             static_cast<std::size_t>(referenceMelFrames)) {
        throw StyleTTS2Error::invalidTensorShape(Stage::refEncoder,
                                                 "[80 x " + std::to_string(referenceMelFrames) + "]",
                                                 countText(referenceMel.size()));
    }
    // Shared by the text encoder and the duration predictor, the two models that take a text_mask
    // of width N.
    const std::vector<float> zerosN(static_cast<std::size_t>(N), 0.0f);

    // 1. Text encoder: tEn [Ct, N].
    const std::int32_t lengths[] = {N};
    const std::vector<float> tEn = singleOutput(*store_->textEncoder(),
                                                {{"tokens", ints(tokenIds, {1, N})},
                                                 {"input_lengths", ints(lengths, {1})},
                                                 {"text_mask", floats(zerosN, {1, N})}},
                                                Stage::textEncoder);
    // For example, 6,144 values for N = 12 give Ct = 512.
    const int Ct = channelsOf(tEn.size(), N, Stage::textEncoder, "[1, C, " + std::to_string(N) + "]");

    // 2. BERT: bertDur [T, Cb] and the encoder states [1, Ce, T] cut to dEn [Ce, N].
    std::vector<std::int32_t> padded(static_cast<std::size_t>(T), 0);
    std::vector<std::int32_t> mask(static_cast<std::size_t>(T), 0);
    // Tokens fill the first N of T slots and the rest stay 0. The mask marks the same N slots with
    // 1. For example, N = 3 and T = 8 give the mask 1,1,1,0,0,0,0,0.
    std::copy(tokenIds.begin(), tokenIds.end(), padded.begin());
    std::fill_n(mask.begin(), N, 1);
    // The BERT model is chosen by N. Its two outputs arrive in ascending name order: the duration
    // embedding first, then the encoder states.
    const auto bertOutputs = orderedArrays(
        *store_->bertModel(N), {{"tokens", ints(padded, {1, T})}, {"attention_mask", ints(mask, {1, T})}},
        Stage::bert, 2);
    const std::vector<float> bertDur = Arrays::extractFloats(*bertOutputs[0]);
    const int Cb = channelsOf(bertDur.size(), T, Stage::bert, "[1, " + std::to_string(T) + ", C]");
    const auto& statesShape = bertOutputs[1]->shape();
    // The states are checked by full shape, not by count, because the slicing below needs the
    // exact [1, Ce, T] layout.
    if (statesShape.size() != 3 || statesShape[2] != T || statesShape[1] < 1 || statesShape[0] != 1) {
        throw StyleTTS2Error::invalidTensorShape(Stage::bertDEn, "[1, C, " + std::to_string(T) + "]",
                                                 shapeText(statesShape));
    }
    const int Ce = static_cast<int>(statesShape[1]);
    const std::vector<float> states = Arrays::extractFloats(*bertOutputs[1]);
    std::vector<float> dEn(static_cast<std::size_t>(Ce) * N);
    // Keeps the first N of each row of T. Row c starts at c*T in states and at c*N in dEn. For
    // example, Ce = 2, T = 8 and N = 3 take states[0..2] and states[8..10].
    for (int c = 0; c < Ce; ++c)
        std::copy_n(states.begin() + static_cast<std::ptrdiff_t>(c) * T, N,
                    dEn.begin() + static_cast<std::ptrdiff_t>(c) * N);

    // 3. Reference encoder: refS, the reference style.
    const std::vector<float> refS = singleOutput(
        *store_->refEncoder(), {{"mel", floats(referenceMel, {1, 1, K::melNMels, referenceMelFrames})}},
        Stage::refEncoder);
    requireCount(refS, K::styleDim, Stage::refEncoder, countText(K::styleDim));

    // 4. Diffusion sampler with the seeded noise: sPred, the predicted style.
    const auto noise = samplerNoise(noiseSeed);
    const std::span<const float> noiseInit(noise->data(), K::styleDim);
    const std::span<const float> noisesAux(noise->data() + K::styleDim, 4 * K::styleDim);
    const std::vector<float> sPred = singleOutput(*store_->samplerModel(N),
                                                  {{"noise_init", floats(noiseInit, {1, 1, K::styleDim})},
                                                   {"noises_aux", floats(noisesAux, {4, 1, 1, K::styleDim})},
                                                   {"embedding", floats(bertDur, {1, T, Cb})},
                                                   {"features", floats(refS, {1, K::styleDim})}},
                                                  Stage::fusedDiffusionSampler);
    requireCount(sPred, K::styleDim, Stage::fusedDiffusionSampler, countText(K::styleDim));

    // 5. Style blend, then the duration predictor: d [N, Cd] and the duration logits.
    const auto style = Glue::blendStyle(sPred, refS, alpha, beta);
    const int half = K::styleDim - K::refSplit;
    const auto durationOutputs = orderedArrays(*store_->durationPredictor(),
                                               {{"d_en", floats(dEn, {1, Ce, N})},
                                                {"s", floats(style.s128, {1, half})},
                                                {"text_mask", floats(zerosN, {1, N})}},
                                               Stage::durationPredictor, 2);
    const std::vector<float> d = Arrays::extractFloats(*durationOutputs[0]);
    // d comes back as [N, Cd], so its channel count is its size divided by N.
    const int Cd = channelsOf(d.size(), N, Stage::durationPredictor, "[1, " + std::to_string(N) + ", C]");
    // The logits become one whole frame count per token. A count other than N means the logits did
    // not have N rows.
    const std::vector<int> durations = Glue::roundDurations(*durationOutputs[1]);
    if (durations.size() != static_cast<std::size_t>(N)) {
        throw StyleTTS2Error::invalidTensorShape(Stage::durationLogits, "[1, " + std::to_string(N) + ", C]",
                                                 shapeText(durationOutputs[1]->shape()));
    }

    // 6. Alignment and the aligned, shifted features.
    const auto alignment = Glue::buildAlignmentMatrix(durations);
    const int F = alignment.totalFrames;
    logger_.info("StyleTTS2 alignment: " + std::to_string(N) + " tokens \u2192 " + std::to_string(F) +
                 " frames");
    // d is [N, Cd] and tEn is already [Ct, N]. d is therefore transposed first, and both products
    // come out as [channels, F].
    std::vector<float> en = Glue::matmulAligned(Glue::transposeLast2D(d, N, Cd), Cd, N, alignment.matrix, F);
    std::vector<float> asr = Glue::matmulAligned(tEn, Ct, N, alignment.matrix, F);
    if (K::applyHifiganAsrShift) {
        en = Glue::hifiganShift(en, Cd, F);
        asr = Glue::hifiganShift(asr, Ct, F);
    }

    // 7. F0, noise and harmonic source.
    const auto sourceOutputs = orderedArrays(
        *store_->fusedF0nHarSource(), {{"en", floats(en, {1, Cd, F})}, {"s", floats(style.s128, {1, half})}},
        Stage::fusedF0nHarSource, 3);
    const std::vector<float> f0 = Arrays::extractFloats(*sourceOutputs[0]);
    const std::vector<float> n = Arrays::extractFloats(*sourceOutputs[1]);
    const std::vector<float> har = Arrays::extractFloats(*sourceOutputs[2]);

    // 8. Decoder front: xPre [512, 2F]. An output already laid out as the upsampler's input is handed on as
    // it is (the runtime never writes into its inputs), which spares the largest copy of the chain.
    const auto xPreArray = singleArray(*store_->decoderPre(),
                                       {{"asr", floats(asr, {1, Ct, F})},
                                        {"f0_pred", floats(f0, {1, static_cast<int>(f0.size())})},
                                        {"n_pred", floats(n, {1, static_cast<int>(n.size())})},
                                        {"ref", floats(style.ref128, {1, K::refSplit})}},
                                       Stage::decoderPre);
    constexpr int xPreChannels = 512;
    const std::string xPreShape = "[1, 512, " + std::to_string(2 * F) + "]";
    // For example, F = 100 needs 512 * 200 = 102,400 values.
    if (xPreArray->count() != static_cast<std::int64_t>(xPreChannels) * 2 * F)
        throw StyleTTS2Error::invalidTensorShape(Stage::decoderPre, xPreShape,
                                                 countText(static_cast<std::size_t>(xPreArray->count())));
    const std::vector<std::int64_t> wanted{1, xPreChannels, 2 * F};
    // The array is reused only when it is already [1, 512, 2F], contiguous float32. Any other
    // layout or type is read through extractFloats and rebuilt with the exact shape.
    const MLFeatureValue xPre = xPreArray->shape() == wanted && xPreArray->isContiguous() &&
                                        xPreArray->dataType() == coreml::MLMultiArrayDataType::float32
                                    ? MLFeatureValue(xPreArray)
                                    : floats(Arrays::extractFloats(*xPreArray), {1, xPreChannels, 2 * F});

    // 9. Decoder upsampler: the samples, without the tail.
    std::vector<float> audio =
        singleOutput(*store_->decoderUpsample(),
                     {{"x_pre", xPre},
                      {"ref", floats(style.ref128, {1, K::refSplit})},
                      {"har_source", floats(har, {1, 1, static_cast<int>(har.size())})}},
                     Stage::decoderUpsample);
    // Returning early keeps the subtraction below from wrapping. For example, 1,000 samples with a
    // 50-sample tail give 950.
    if (audio.size() <= static_cast<std::size_t>(K::tailTrimSamples)) return {};
    audio.resize(audio.size() - K::tailTrimSamples);
    return audio;
}

} // namespace solvane
