/*
 * Runs Paraformer recognition on one utterance. Audio goes through the preprocessor into features
 * capped at 512 frames; the encoder runs at a bucket size, a second model turns its output into
 * one weight per frame, and integrate-and-fire sums the weighted frames into token embeddings. The
 * decoder takes the frames and up to 128 embeddings and returns one row of logits per token, whose
 * argmaxes become text through the CTC vocabulary. One mutex covers the whole chain, so calls on
 * one manager run one at a time.
 */
#include "Solvane/ASR/Paraformer/ParaformerManager.hpp"

#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"

#include "Solvane/ASR/Paraformer/ParaformerCif.hpp"
#include "Solvane/ASR/SenseVoice/UtteranceSteps.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/AudioConverter.hpp"

#include <algorithm>
#include <cstring>

namespace solvane {

namespace {

// Family label handed to every UtteranceSteps helper.
constexpr std::string_view kFamily = "Paraformer";
constexpr std::int64_t kDim = ParaformerConfig::encoderDim;

// Created on first use and shared by every call.
const AppLogger& logger() {
    static const AppLogger instance("ParaformerManager");
    return instance;
}

} // namespace

ParaformerManager::ParaformerManager(ParaformerModels models) : models_(std::move(models)) {}

// The folder is downloaded first; the lambda captures folder and precision by reference and is
// used within this call.
std::unique_ptr<ParaformerManager> ParaformerManager::load(ParaformerPrecision precision,
                                                           const ProgressHandler& progressHandler) {
    const auto folder = ParaformerModels::download(precision, false, progressHandler);
    return std::make_unique<ParaformerManager>(ModelHub::loadRepairing(
        Repo::paraformerLargeZh, folder, std::optional<std::string>(),
        ModelNames::getRequiredModelNames(Repo::paraformerLargeZh, std::optional<std::string>()),
        [&] { return ParaformerModels::load(folder, precision); }, ModelHub::filesAreDamaged));
}

// The lock is taken in the span overload.
std::string ParaformerManager::transcribe(const std::filesystem::path& audioURL) {
    const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL);
    return transcribe(std::span<const float>(samples));
}

std::string ParaformerManager::transcribe(std::span<const float> audio) {
    std::lock_guard lock(mutex_);
    const auto features = UtteranceSteps::runPreprocessor(*models_.preprocessor, audio, kFamily);
    std::int64_t frames = UtteranceSteps::featureFrames(*features, kFamily);
    // The decoder's enc input has 512 rows, so longer audio is cut: 700 frames become 512, and the
    // encoder bucket here is then at most 512.
    if (frames > ParaformerConfig::decoderEncFrames) {
        logger().warning("audio too long (" + std::to_string(frames) + " frames); truncating to " +
                         std::to_string(ParaformerConfig::decoderEncFrames));
        frames = ParaformerConfig::decoderEncFrames;
    }
    std::vector<float> alphas;
    const auto rows = runEncoderAndRows(*features, frames, alphas);
    auto fired = ParaformerCif::integrateAndFire(rows, alphas);
    // No fired embedding means no token, so an empty string is returned without running the
    // decoder.
    if (fired.count() == 0) return {};
    // The ac input has 128 slots; any embeddings beyond that are dropped.
    const std::int64_t tokens =
        std::min<std::int64_t>(static_cast<std::int64_t>(fired.count()), ParaformerConfig::decoderMaxTokens);
    return decode(runDecoder(rows, fired, tokens), tokens, models_.vocabulary);
}

CifFrames ParaformerManager::runEncoderAndRows(const coreml::MLMultiArray& features, std::int64_t frames,
                                               std::vector<float>& alphas) const {
    const std::int64_t bucket = ParaformerConfig::pickEncoderBucket(frames);
    const coreml::MLDictionaryFeatureProvider encoderInputs({
        {"speech", UtteranceSteps::makeSpeechInput(features, frames, bucket, kFamily)},
        {"speech_lengths", UtteranceSteps::makeScalarInput(static_cast<std::int32_t>(frames))},
    });
    auto encOut = UtteranceSteps::requireArray(*models_.encoder->prediction(encoderInputs), "enc_out",
                                               kFamily, "encoder");

    const coreml::MLDictionaryFeatureProvider cifInputs({{"enc_out", encOut}});
    auto weights = UtteranceSteps::requireArray(*models_.cifAlphas->prediction(cifInputs), "alphas", kFamily,
                                                "CifAlphas");
    UtteranceSteps::requireValues(*weights, "alphas", 1, frames, kFamily);
    const UtteranceSteps::FloatValues weightValues(std::move(weights));
    // Only the first frames weights are kept, one per encoder row, as integrateAndFire expects.
    alphas.assign(weightValues.values().begin(), weightValues.values().begin() + frames);

    UtteranceSteps::requireValues(*encOut, "enc_out", 1, frames * kDim, kFamily);
    const UtteranceSteps::FloatValues encValues(std::move(encOut));
    CifFrames rows{static_cast<std::size_t>(kDim), {}};
    // The rows hold the first frames x 512 values, so rows.count() equals frames.
    rows.values.assign(encValues.values().begin(), encValues.values().begin() + frames * kDim);
    return rows;
}

std::shared_ptr<coreml::MLMultiArray> ParaformerManager::runDecoder(const CifFrames& encRows,
                                                                    const CifFrames& embeds,
                                                                    std::int64_t tokenCount) const {
    using coreml::MLMultiArrayDataType;
    // Fixed 512 x 512 input; the frame rows fill its start, and elen gives how many rows hold
    // frames.
    auto enc = coreml::MLMultiArray::make({1, ParaformerConfig::decoderEncFrames, kDim},
                                          MLMultiArrayDataType::float32);
    auto* encData = static_cast<float*>(enc->dataPointer());
    std::copy(encRows.values.begin(), encRows.values.end(), encData);
    auto ac = coreml::MLMultiArray::make({1, ParaformerConfig::decoderMaxTokens, kDim},
                                         MLMultiArrayDataType::float32);
    auto* acData = static_cast<float*>(ac->dataPointer());
    // Embedding k goes to slot k, at most 512 values of it; tokenCount is at most 128, so every
    // embedding fits.
    for (std::int64_t k = 0; k < tokenCount; ++k) {
        const auto embed = embeds[static_cast<std::size_t>(k)];
        std::copy_n(embed.begin(), std::min<std::size_t>(embed.size(), kDim), acData + k * kDim);
    }
    const coreml::MLDictionaryFeatureProvider inputs({
        {"enc", enc},
        {"elen", UtteranceSteps::makeScalarInput(static_cast<std::int32_t>(encRows.count()))},
        {"ac", ac},
        {"tn", UtteranceSteps::makeScalarInput(static_cast<std::int32_t>(tokenCount))},
    });
    return UtteranceSteps::requireArray(*models_.decoder->prediction(inputs), "logits", kFamily, "decoder");
}

std::string ParaformerManager::decode(std::shared_ptr<coreml::MLMultiArray> logits, std::int64_t tokenCount,
                                      const CtcVocabulary& vocabulary) {
    const UtteranceSteps::LogitRows rows(std::move(logits), "logits", tokenCount, kFamily);
    std::vector<std::int64_t> ids;
    for (std::int64_t k = 0; k < tokenCount; ++k) {
        // Argmaxes 1 57 0 812 2 9 give the ids 57 812 9.
        const std::int64_t best = rows.argmax(k);
        // Blank, start and end give nothing; an end id does not stop the reading.
        if (best > ParaformerConfig::eosId) ids.push_back(best);
    }
    return decodeCtcTokenIds(ids, vocabulary);
}

} // namespace solvane
