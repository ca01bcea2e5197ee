/*
 * Turns one chunk of text into mono samples. The text is encoded to ids and a mask, and the
 * duration predictor gives seconds that are scaled by speed and bounded by the text's length. The
 * text encoder gives an embedding, and sampled noise is padded to the vector estimator's length,
 * refined step by step, cropped back and decoded by the vocoder. The static helpers wrap array
 * building and prediction so every failure surfaces as a Supertonic3Error naming its stage. The
 * store, processor and random source are fixed at construction; infer reads the store's config and
 * models on each call.
 */
#include "Solvane/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3Synthesizer.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Solvane/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"
#include "Solvane/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3MultiArray.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3Error.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace solvane {

namespace {

// A speed at or below zero, or under 0.05, counts as 0.05, so a duration is never divided by zero
// or made negative; every duration is then at least 0.05 s.
constexpr float minimumSpeed = 0.05f;
constexpr float minimumDuration = 0.05f;
// At one second a character, an 8-character chunk may last at most 8 s; past 120 characters the
// two-minute cap below takes over.
constexpr float maximumSecondsPerCharacter = 1.0f;
// Two minutes: room for a long chunk spoken at half speed, and past the largest bucket of the fixed-shape
// vector estimators, which refuses such chunks itself.
constexpr float maximumChunkSeconds = 120.0f;

// Keeps the style's trailing dims and forces the first to 1: dims [3, 50, 256] give [1, 50, 256].
// Empty or one-entry dims give [1], which then takes exactly one value.
std::vector<std::int64_t> styleShape(const std::vector<std::int64_t>& dims) {
    std::vector<std::int64_t> shape{1};
    if (dims.size() > 1) shape.insert(shape.end(), dims.begin() + 1, dims.end());
    return shape;
}

// A feature that is absent or is not a multi-array becomes inferenceFailed for the stage, with the
// output's name in the message.
std::shared_ptr<coreml::MLMultiArray> output(const coreml::MLFeatureProvider& provider, const char* stage,
                                             const std::string& name) {
    const auto value = provider.featureValue(name);
    if (!value || !value->multiArrayValue())
        throw Supertonic3Error::inferenceFailed(stage, "missing '" + name + "' output");
    return value->multiArrayValue();
}

// %g keeps the error messages short: 0.5 prints as "0.5", and infinity as "inf".
std::string floatText(float value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return text;
}

} // namespace

// An empty rng function falls back to the system generator, so rng_ can always be called when
// sampling noise.
Supertonic3Synthesizer::Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store,
                                               Supertonic3UnicodeProcessor processor,
                                               Supertonic3UniformSource rng)
    : logger_("Supertonic3Synthesizer"), store_(std::move(store)), processor_(std::move(processor)),
      rng_(rng ? std::move(rng) : Supertonic3LatentSampler::systemUniformSource()) {}

std::shared_ptr<coreml::MLFeatureProvider>
Supertonic3Synthesizer::predict(const std::string& stage, const coreml::MLModel& model,
                                std::map<std::string, coreml::MLFeatureValue> inputs) {
    std::unique_ptr<coreml::MLDictionaryFeatureProvider> provider;
    // Building the provider and predicting are caught apart, so a bad input map reads "feature
    // provider: ..." while a failed prediction carries the model's own message.
    try {
        provider = std::make_unique<coreml::MLDictionaryFeatureProvider>(std::move(inputs));
    } catch (const std::exception& error) {
        throw Supertonic3Error::inferenceFailed(stage, std::string("feature provider: ") + error.what());
    }
    try {
        return model.prediction(*provider);
    } catch (const std::exception& error) {
        throw Supertonic3Error::inferenceFailed(stage, error.what());
    }
}

std::shared_ptr<coreml::MLMultiArray>
Supertonic3Synthesizer::reshape(const std::shared_ptr<coreml::MLMultiArray>& array,
                                const std::vector<std::int64_t>& shape) {
    std::int64_t count = 1;
    for (const std::int64_t d : shape)
        count *= d;
    // An output of another size is an error rather than being padded or cut, because the next step
    // and the crop read exactly B x C x P values.
    if (count != array->count())
        throw Supertonic3Error::invalidTensorShape("vector_estimator", supertonic3ListText(shape),
                                                   "count=" + std::to_string(array->count()));
    // An output already float32 of the right shape is handed back as is; any other is read out as
    // floats and rebuilt with the requested shape.
    if (array->shape() == shape && array->dataType() == coreml::MLMultiArrayDataType::float32) return array;
    return Supertonic3MultiArray::makeFloat32(Supertonic3MultiArray::extractFloats(*array), shape);
}

std::shared_ptr<coreml::MLMultiArray>
Supertonic3Synthesizer::makeInt32(const std::vector<std::int32_t>& values,
                                  const std::vector<std::int64_t>& shape) {
    // Rewraps the builder's error under stage "tensor", with the shape and the value count, and
    // keeps the builder's message in parentheses.
    try {
        return Supertonic3MultiArray::makeInt32(values, shape);
    } catch (const Supertonic3Error& error) {
        throw Supertonic3Error::invalidTensorShape("tensor", supertonic3ListText(shape),
                                                   "len=" + std::to_string(values.size()) + " (" +
                                                       error.what() + ")");
    }
}

std::shared_ptr<coreml::MLMultiArray>
Supertonic3Synthesizer::makeFloat32(const std::vector<float>& values,
                                    const std::vector<std::int64_t>& shape) {
    try {
        return Supertonic3MultiArray::makeFloat32(values, shape);
    } catch (const Supertonic3Error& error) {
        throw Supertonic3Error::invalidTensorShape("tensor", supertonic3ListText(shape),
                                                   "len=" + std::to_string(values.size()) + " (" +
                                                       error.what() + ")");
    }
}

Supertonic3SynthesisResult Supertonic3Synthesizer::infer(const std::string& text, const std::string& language,
                                                         const Supertonic3VoiceStyle& style, int totalSteps,
                                                         float speed) const {
    using Feature = coreml::MLFeatureValue;
    // A batch of one text: only row 0 of the ids and mask is used below.
    const auto encoded = processor_.encode({text}, {language});
    if (encoded.ids.empty() || encoded.mask.empty() || encoded.mask[0].empty())
        throw Supertonic3Error::emptyText();

    const std::int64_t L = static_cast<std::int64_t>(encoded.ids[0].size());
    std::vector<std::int32_t> ids(encoded.ids[0].size());
    // The processor gives int64 ids but the models take int32; an id out of range is clamped to
    // the nearest int32 bound rather than wrapped.
    std::transform(encoded.ids[0].begin(), encoded.ids[0].end(), ids.begin(), [](std::int64_t id) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(
            id, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    });
    const auto textIds = makeInt32(ids, {1, L});
    // Row 0 of the mask is shaped [1, 1, L]; a mask row of another length than the ids throws here
    // as invalidTensorShape.
    const auto textMask = makeFloat32(encoded.mask[0][0], {1, 1, L});
    const auto styleTtl = makeFloat32(style.ttlValues, styleShape(style.ttlDims));
    const auto styleDp = makeFloat32(style.dpValues, styleShape(style.dpDims));

    // Durations in seconds, never below 0.05 s; a speed below 0.05 counts as 0.05.
    const auto durationOut = predict(
        "duration_predictor", *store_->durationPredictor(),
        {{"text_ids", Feature(textIds)}, {"text_mask", Feature(textMask)}, {"style_dp", Feature(styleDp)}});
    std::vector<float> durations =
        Supertonic3MultiArray::extractFloats(*output(*durationOut, "duration_predictor", "duration"));
    // The text's own characters (language tags included), not the padded row they sit in.
    const auto characters = std::count_if(encoded.mask[0][0].begin(), encoded.mask[0][0].end(),
                                          [](float m) { return m > 0.0f; });
    for (float& d : durations) {
        if (!std::isfinite(d))
            throw Supertonic3Error::inferenceFailed("duration_predictor",
                                                    "duration " + floatText(d) + " is not finite");
        // Worked: a predicted 2.0 s at speed 1.05 becomes about 1.905 s. At speed 0 the same
        // duration becomes 2.0 / 0.05 = 40 s, which the limit below then judges.
        d = std::max(d / std::max(speed, minimumSpeed), minimumDuration);
        // The text bounds the speech: a duration past it is a broken style or model, and would otherwise
        // decide how much audio (and memory) the run makes.
        const float limit =
            std::min(maximumChunkSeconds, maximumSecondsPerCharacter * static_cast<float>(characters));
        // With 10 characters the limit is 10 s, so a scaled duration of 12 s throws; the message
        // reports both the per-character and the per-chunk bound.
        if (d > limit)
            throw Supertonic3Error::inferenceFailed(
                "duration_predictor", "duration " + floatText(d) + " s for " + std::to_string(characters) +
                                          " characters is more than " + floatText(limit) +
                                          " s (at most " + floatText(maximumSecondsPerCharacter) +
                                          " s a character and " + floatText(maximumChunkSeconds) +
                                          " s a chunk)");
    }

    // The text encoder runs only once every duration has passed, so a rejected duration never
    // costs an encoder prediction.
    const auto embeddingOut = predict(
        "text_encoder", *store_->textEncoder(),
        {{"text_ids", Feature(textIds)}, {"text_mask", Feature(textMask)}, {"style_ttl", Feature(styleTtl)}});
    const auto textEmb = output(*embeddingOut, "text_encoder", "text_emb");

    const Supertonic3Config config = store_->config();
    // Takes the geometry from the store's config. It returns row-major [B][C][T] noise and a
    // [B][T] mask, throwing for bad durations or geometry before allocating.
    auto sample = Supertonic3LatentSampler::sampleNoisyLatent(
        durations, config.ae.sampleRate, config.ae.baseChunkSize, config.ttl.chunkCompressFactor,
        config.ttl.latentDim, rng_);
    const std::int64_t B = sample.bsz, C = sample.channels, T = sample.length;
    // The store picks the estimator by an int length, so T must fit an int before the cast.
    if (T > std::numeric_limits<int>::max())
        throw Supertonic3Error::inferenceFailed("vector_estimator",
                                                "latent length " + std::to_string(T) + " too long");
    // The estimator comes with the latent length it takes, P; when P exceeds T the inputs are
    // padded to it, and when it differs the output is cropped back.
    const auto [estimator, padded] = store_->vectorEstimator(static_cast<int>(T));
    const std::int64_t P = padded;

    // Each of the B x C rows is copied to the front of a P-long row with zeros after it, and the
    // mask rows get the same zero tail so padded frames are masked out. With T = 100 and P = 128,
    // row 1 moves from offset 100 to offset 128.
    if (P > T) {
        std::vector<float> latent(static_cast<std::size_t>(B * C * P), 0.0f);
        for (std::int64_t row = 0; row < B * C; ++row)
            std::copy_n(sample.noisyLatent.begin() + row * T, T, latent.begin() + row * P);
        sample.noisyLatent = std::move(latent);
        std::vector<float> mask(static_cast<std::size_t>(B * P), 0.0f);
        for (std::int64_t b = 0; b < B; ++b)
            std::copy_n(sample.latentMask.begin() + b * T, T, mask.begin() + b * P);
        sample.latentMask = std::move(mask);
    }
    std::shared_ptr<coreml::MLMultiArray> latent = makeFloat32(sample.noisyLatent, {B, C, P});
    const auto latentMask = makeFloat32(sample.latentMask, {B, 1, P});
    // total_step stays the same for every step, so it is built once; current_step is rebuilt on
    // each pass.
    const auto totalStep = makeFloat32({static_cast<float>(totalSteps)}, {1});

    // Each pass feeds the previous output back as noisy_latent. A totalSteps of zero or less skips
    // the loop and sends the raw noise on.
    for (int step = 0; step < totalSteps; ++step) {
        const auto out = predict("vector_estimator", *estimator,
                                 {{"noisy_latent", Feature(latent)},
                                  {"text_emb", Feature(textEmb)},
                                  {"style_ttl", Feature(styleTtl)},
                                  {"latent_mask", Feature(latentMask)},
                                  {"text_mask", Feature(textMask)},
                                  {"current_step", Feature(makeFloat32({static_cast<float>(step)}, {1}))},
                                  {"total_step", Feature(totalStep)}});
        // The output is brought back to float32 [B, C, P] so it can be the next step's input and
        // the crop's source.
        latent = reshape(output(*out, "vector_estimator", "denoised_latent"), {B, C, P});
    }

    // Keeps the first T frames of each row and drops the padded tail, so the vocoder's input, and
    // thus its audio, follows T rather than P.
    if (P != T) {
        const std::vector<float> values = Supertonic3MultiArray::extractFloats(*latent);
        std::vector<float> cropped(static_cast<std::size_t>(B * C * T));
        for (std::int64_t row = 0; row < B * C; ++row)
            std::copy_n(values.begin() + row * P, T, cropped.begin() + row * T);
        latent = makeFloat32(cropped, {B, C, T});
    }

    const auto wavOut = predict("vocoder", *store_->vocoder(), {{"latent", Feature(latent)}});
    const auto wav = output(*wavOut, "vocoder", "wav");

    // Only the first duration sizes the returned samples and is reported; with no durations it is
    // 0.
    const float d = durations.empty() ? 0.0f : durations.front();
    // The sampler has checked that every duration's sample count fits.
    const std::int64_t wanted = Supertonic3LatentSampler::sampleCount(d, config.ae.sampleRate).value_or(0);
    // Worked: 1.5 s at 44,100 Hz wants 66,150 samples, and n is the smaller of that and the
    // vocoder's output count.
    const std::int64_t n = std::min<std::int64_t>(wav->count(), wanted);
    // Only when the output must be cut and can be read as contiguous float32 is the prefix copied
    // straight from the buffer; otherwise every element is read out, converted, and then cut.
    if (n >= 1 && n < wav->count() && wav->isContiguous() &&
        wav->dataType() == coreml::MLMultiArrayDataType::float32) {
        // Only the samples kept are copied out.
        const float* data = static_cast<const float*>(wav->dataPointer());
        return {std::vector<float>(data, data + n), d};
    }
    std::vector<float> samples = Supertonic3MultiArray::extractFloats(*wav);
    // An n of zero (a zero or missing duration) keeps the whole output; n never exceeds the
    // output's count, so resize only shortens.
    if (n >= 1) samples.resize(static_cast<std::size_t>(n));
    return {std::move(samples), d};
}

} // namespace solvane
