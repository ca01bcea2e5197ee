/*
 * Runs the seven Kokoro stages in a fixed order: albert, postAlbert, alignment, prosody, noise,
 * vocoder, tail. Each stage's model is fetched from the store just before it runs, and its named
 * inputs are built from the call's arguments and earlier stages' outputs. predict times each
 * prediction and wraps its failures, outputArray fetches a named output or throws, and
 * rebuild16/rebuild32 copy an output into a fresh fp16 or fp32 array. roundDurations turns
 * postAlbert's durations into per-phoneme frame counts that feed the alignment stage. All state is
 * local to one synthesize call: the timings and the arrays, with checkStop polled between stages.
 */
#include "Solvane/TTS/ZezedoVez/Pipeline/ZezedoVezSynthesizer.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Solvane/Shared/CancellationError.hpp"
#include "Solvane/TTS/ZezedoVez/Pipeline/ZezedoVezArrays.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezConstants.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezError.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace solvane::ZezedoVezSynthesizer {

namespace {

namespace A = ZezedoVezArrays;
using coreml::MLFeatureProvider;
using coreml::MLMultiArray;
using Inputs = std::map<std::string, coreml::MLFeatureValue>;

// Both style vectors must hold exactly this many values; they become arrays of shape {1, 128}.
constexpr std::size_t styleLength = 128;

// Polled only between stages, so a prediction already under way runs to its end before the stop
// takes effect.
void checkStop(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

// Runs one stage; its time is assigned to `timing` only when the prediction succeeds.
std::shared_ptr<MLFeatureProvider> predict(ZezedoVezStage stage, const coreml::MLModel& model, Inputs inputs,
                                           double& timing) {
    const coreml::MLDictionaryFeatureProvider provider(std::move(inputs));
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::shared_ptr<MLFeatureProvider> output;
    try {
        output = model.prediction(provider, coreml::MLPredictionOptions{});
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        throw ZezedoVezError::predictionFailed(std::string(rawValue(stage)), error.what());
    }
    // Reached only on success, so a failed stage leaves its timing at its earlier value (0 in
    // synthesize).
    timing = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return output;
}

std::shared_ptr<MLMultiArray> outputArray(const MLFeatureProvider& output, const std::string& key,
                                          ZezedoVezStage stage) {
    // A null result becomes unexpectedOutputShape with "nil" as what was got.
    std::shared_ptr<MLMultiArray> array = coreml::multiArrayFeature(output, key);
    if (!array) {
        throw ZezedoVezError::unexpectedOutputShape(std::string(rawValue(stage)),
                                                    "MLMultiArray for '" + key + "'", "nil");
    }
    return array;
}

// Keeps the output's own shape; only the element type and layout change.
A::ArrayPtr rebuild16(const MLFeatureProvider& output, const std::string& key, ZezedoVezStage stage) {
    const auto array = outputArray(output, key, stage);
    return A::float16Array(array->shape(), *array);
}

A::ArrayPtr rebuild32(const MLFeatureProvider& output, const std::string& key, ZezedoVezStage stage) {
    const auto array = outputArray(output, key, stage);
    return A::float32Array(array->shape(), *array);
}

} // namespace

Durations roundDurations(std::span<const float> raw) {
    constexpr auto int32Max = static_cast<double>(std::numeric_limits<std::int32_t>::max());
    Durations durations;
    durations.frames.reserve(raw.size());
    for (const float value : raw) {
        if (std::isnan(value)) {
            throw ZezedoVezError::unexpectedOutputShape(std::string(rawValue(ZezedoVezStage::postAlbert)),
                                                        "finite durations", "nan");
        }
        // Example: raw {0.4, 2.5, -3.0, 7.6} rounds to 0, 3, -3 and 8. The frames become 1, 3, 1
        // and 8, with a sum of 13.
        const double rounded = std::round(static_cast<double>(value)); // halves away from zero
        std::int32_t frames = 1;
        // The comparison happens in double before the cast, so +inf or huge values saturate
        // instead of overflowing the int32 conversion.
        if (rounded >= int32Max)
            frames = std::numeric_limits<std::int32_t>::max();
        else if (rounded > 1)
            frames = static_cast<std::int32_t>(rounded);
        durations.frames.push_back(frames);
        // The sum is 64-bit, so even many saturated frames cannot overflow. A single +inf already
        // gives 2147483647, which is above the cap.
        durations.sum += frames;
    }
    // Checked after all values, so the error reports the full sum.
    if (durations.sum > ZezedoVezConstants::maxAcousticFrames) {
        throw ZezedoVezError::acousticFramesExceedCap(durations.sum, ZezedoVezConstants::maxAcousticFrames);
    }
    return durations;
}

ZezedoVezSynthesisResult synthesize(std::span<const std::int32_t> inputIds, std::span<const float> styleS,
                                    std::span<const float> styleTimbre, float speed,
                                    const ZezedoVezStageModels& store, std::stop_token stop) {
    // Both checks come before checkStop, so a bad voice pack is reported even when a stop was
    // already requested.
    if (styleS.size() != styleLength) {
        throw ZezedoVezError::invalidVoicePack("style_s must be length 128, got " +
                                               std::to_string(styleS.size()));
    }
    if (styleTimbre.size() != styleLength) {
        throw ZezedoVezError::invalidVoicePack("style_timbre must be length 128, got " +
                                               std::to_string(styleTimbre.size()));
    }
    checkStop(stop);

    const auto T = static_cast<std::int64_t>(inputIds.size());
    const A::Shape tokens{1, T};
    const A::Shape style{1, static_cast<std::int64_t>(styleLength)};
    // An all-ones attention mask: every id, boundary ids included, is attended.
    const std::vector<std::int32_t> ones(inputIds.size(), 1);
    const auto ids = A::int32Array(tokens, inputIds);
    const auto mask = A::int32Array(tokens, ones);
    // style_s is sent only as fp16. style_timbre is built twice because the noise stage reads fp32
    // and the vocoder reads fp16.
    const auto styleS16 = A::float16Array(style, styleS);
    const auto timbre32 = A::float32Array(style, styleTimbre);
    const auto timbre16 = A::float16Array(style, styleTimbre);
    const float speedValue[1] = {speed};
    // Speed is sent as a one-element fp16 array of shape {1}.
    const auto speed16 = A::float16Array({1}, speedValue);
    ZezedoVezStageTimings timings;

    using S = ZezedoVezStage;
    // store.model throws modelNotLoaded when the stage has no model, before any input is
    // converted.
    const auto albert = predict(S::albert, *store.model(S::albert),
                                {{"input_ids", ids}, {"attention_mask", mask}}, timings.albert);
    const auto bertDur = rebuild16(*albert, "bert_dur", S::albert);
    checkStop(stop);

    const auto post = predict(S::postAlbert, *store.model(S::postAlbert),
                              {{"bert_dur", bertDur},
                               {"input_ids", ids},
                               {"style_s", styleS16},
                               {"speed", speed16},
                               {"attention_mask", mask}},
                              timings.postAlbert);
    // Durations are read as floats whatever their stored type. They must pass roundDurations' cap
    // before anything else from postAlbert is copied.
    const Durations durations = roundDurations(A::readFloats(*outputArray(*post, "duration", S::postAlbert)));
    // Shape {1, P}, where P is the number of duration values postAlbert returned.
    const auto predDur =
        A::int32Array({1, static_cast<std::int64_t>(durations.frames.size())}, durations.frames);
    const auto d = rebuild16(*post, "d", S::postAlbert);
    const auto tEn = rebuild16(*post, "t_en", S::postAlbert);
    checkStop(stop);

    const auto alignment = predict(S::alignment, *store.model(S::alignment),
                                   {{"pred_dur", predDur}, {"d", d}, {"t_en", tEn}}, timings.alignment);
    const auto en = rebuild16(*alignment, "en", S::alignment);
    const auto asr = rebuild16(*alignment, "asr", S::alignment);
    checkStop(stop);

    const auto prosody =
        predict(S::prosody, *store.model(S::prosody), {{"en", en}, {"style_s", styleS16}}, timings.prosody);
    // F0 and N are fetched now but converted later: F0 to fp32 for noise, then F0 and N to fp16
    // for the vocoder.
    const auto f0 = outputArray(*prosody, "F0", S::prosody);
    const auto n = outputArray(*prosody, "N", S::prosody);
    checkStop(stop);
    const auto f0Curve32 = A::float32Array(f0->shape(), *f0);

    const auto noise = predict(S::noise, *store.model(S::noise),
                               {{"F0_curve", f0Curve32}, {"style_timbre", timbre32}}, timings.noise);
    checkStop(stop);
    const auto source0 = rebuild16(*noise, "x_source_0", S::noise);
    const auto source1 = rebuild16(*noise, "x_source_1", S::noise);
    // The fp16 copies of F0 and N are made from prosody's outputs, not from f0Curve32.
    const auto f0Curve16 = A::float16Array(f0->shape(), *f0);
    const auto nPred = A::float16Array(n->shape(), *n);

    const auto vocoder = predict(S::vocoder, *store.model(S::vocoder),
                                 {{"asr", asr},
                                  {"F0_curve", f0Curve16},
                                  {"N_pred", nPred},
                                  {"x_source_0", source0},
                                  {"x_source_1", source1},
                                  {"style_timbre", timbre16}},
                                 timings.vocoder);
    checkStop(stop);
    // x_pre is rebuilt as fp32 because the tail stage reads it in that type.
    const auto xPre = rebuild32(*vocoder, "x_pre", S::vocoder);

    // No stop check follows this stage, so once the tail starts the run finishes.
    const auto tail = predict(S::tail, *store.model(S::tail), {{"x_pre", xPre}}, timings.tail);
    ZezedoVezSynthesisResult result;
    // Audio samples come out in linear-index order, converted to float whatever the output type.
    result.samples = A::readFloats(*outputArray(*tail, "audio", S::tail));
    result.sampleRate = ZezedoVezConstants::sampleRate;
    result.encoderTokens = static_cast<int>(T);
    // By now the sum is at most maxAcousticFrames, so the narrowing to int keeps its value.
    result.acousticFrames = static_cast<int>(durations.sum);
    result.timings = timings;
    return result;
}

} // namespace solvane::ZezedoVezSynthesizer
