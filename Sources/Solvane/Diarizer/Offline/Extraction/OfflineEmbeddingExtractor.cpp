// Construction from the model descriptions, the shape helpers and the model runs.
#include "Solvane/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"

#include "Platform/CoreML/MLBatchProvider.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Solvane/Shared/ZeroCopyFeatureProvider.hpp"

#include <algorithm>
#include <cstring>

namespace solvane {
namespace {

const coreml::MLFeatureDescription* find(const std::map<std::string, coreml::MLFeatureDescription>& features,
                                         const std::string& name) {
    const auto found = features.find(name);
    return found == features.end() ? nullptr : &found->second;
}

std::string joined(const std::vector<std::int64_t>& shape) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i)
        text += (i ? "\u00d7" : "") + std::to_string(shape[i]);
    return text;
}

// A new aligned zero-filled array of the shape holding the first `count` values.
std::shared_ptr<coreml::MLMultiArray> filledInput(ANEMemoryOptimizer& optimizer,
                                                  const std::vector<std::int64_t>& shape, const float* values,
                                                  std::int64_t limit, std::int64_t count) {
    auto array = optimizer.createAlignedArray(shape, coreml::MLMultiArrayDataType::float32);
    const std::int64_t n = std::min({limit, count, array->count()});
    if (n >= 1)
        optimizer.optimizedCopy(std::span<const float>(values, static_cast<std::size_t>(n)), *array, 0);
    return array;
}

} // namespace

// Private so that only make builds an extractor: the shapes and counts keep their defaults (empty
// shapes, zero counts, batch limit 1) until make fills them. Each extractor gets its own memory
// optimizer, held by shared_ptr so that copies share it.
OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(std::shared_ptr<const OfflineModel> fbankModel,
                                                     std::shared_ptr<const OfflineModel> embeddingModel,
                                                     PLDATransform pldaTransform,
                                                     OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)), embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)), config_(std::move(config)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

OfflineEmbeddingExtractor OfflineEmbeddingExtractor::make(std::shared_ptr<const OfflineModel> fbankModel,
                                                          std::shared_ptr<const OfflineModel> embeddingModel,
                                                          PLDATransform pldaTransform,
                                                          OfflineDiarizerConfig config) {
    // The extractor is built before any check so that refuse can log through its logger; make
    // returns it by value once every check has passed.
    OfflineEmbeddingExtractor e(std::move(fbankModel), std::move(embeddingModel), std::move(pldaTransform),
                                std::move(config));
    // refuse only logs and builds the error; each call site throws it, so any failed check ends
    // make with no extractor.
    const auto refuse = [&](const std::string& message) {
        e.logger_.error(message);
        return OfflineDiarizationError::modelNotLoaded(message);
    };
    const auto& fbank = e.fbankModel_->modelDescription();
    const auto& embedding = e.embeddingModel_->modelDescription();

    const auto* audio = find(fbank.inputDescriptionsByName, fbankInputName);
    if (!audio || !audio->multiArrayConstraint)
        throw refuse("FBANK model is missing `audio` multiarray input; required for offline pipeline");
    const std::int64_t window = e.config_.samplesPerWindow();
    // The count comes from the constraint's last positive dimension, capped at one window and
    // raised to at least 1. For example, a constraint of [1,1,320000] with a 160000-sample window
    // gives 160000. A constraint of [1,0] gives 1, the second-last dimension. A missing or empty
    // shape gives the window itself.
    e.audioSampleCount_ =
        std::max<std::int64_t>(std::min(resolveElementCount(audio->multiArrayConstraint, window), window), 1);
    // The rank is raised to at least 3 and the fallback is all ones except the sample count, e.g.
    // [1,1,160000]. The fallback only fills dimensions the constraint leaves non-positive, or
    // supplies the whole shape when the constraint has none.
    const std::int64_t audioRank = std::max<std::int64_t>(dimensionHint(*audio->multiArrayConstraint), 3);
    std::vector<std::int64_t> audioFallback(static_cast<std::size_t>(audioRank), 1);
    audioFallback.back() = e.audioSampleCount_;
    e.fbankInputShape_ = sanitizedShape(*audio->multiArrayConstraint, audioFallback);

    // The filter-bank output and the embedding input share the name fbank_features. Only their
    // feature type is checked here, not whether their shapes agree.
    const auto* features = find(fbank.outputDescriptionsByName, fbankOutputName);
    if (!features || features->type != coreml::MLFeatureType::multiArray)
        throw refuse("FBANK model missing `fbank_features` multiarray output");
    const auto* featureInput = find(embedding.inputDescriptionsByName, fbankFeatureName);
    if (!featureInput || featureInput->type != coreml::MLFeatureType::multiArray)
        throw refuse("Embedding model missing `fbank_features` multiarray input");
    const auto* weights = find(embedding.inputDescriptionsByName, weightInputName);
    if (!weights || !weights->multiArrayConstraint)
        throw refuse("Embedding model missing `weights` multiarray input");
    // The weight frame count uses the same last-then-second-last rule, with 589 when the
    // constraint gives neither. The weight rank below is raised to at least 2, so a bare fallback
    // looks like [1,589].
    e.weightFrameCount_ = std::max<std::int64_t>(resolveElementCount(weights->multiArrayConstraint, 589), 1);
    const std::int64_t weightRank = std::max<std::int64_t>(dimensionHint(*weights->multiArrayConstraint), 2);
    std::vector<std::int64_t> weightFallback(static_cast<std::size_t>(weightRank), 1);
    weightFallback.back() = e.weightFrameCount_;
    e.weightInputShape_ = sanitizedShape(*weights->multiArrayConstraint, weightFallback);

    // The config batch size is clamped to [1, 32]: 0 gives 1, 8 stays 8, 64 gives 32.
    e.modelBatchLimit_ = std::min<std::int64_t>(std::max<std::int64_t>(e.config_.embedding.batchSize, 1), 32);
    // Only the presence of the embedding output is checked here; its type is checked when a
    // prediction is read, in runEmbeddingModel.
    if (!find(embedding.outputDescriptionsByName, embeddingOutputName))
        throw refuse("Embedding model missing `embedding` multiarray output");

    e.logger_.debug("Offline embedding configured with FBANK input " + fbankInputName + "[" +
                    joined(e.fbankInputShape_) + "] \u2192 " + fbankOutputName + "; embedding consumes " +
                    fbankFeatureName + " + " + weightInputName + "[" + joined(e.weightInputShape_) +
                    "] (frames=" + std::to_string(e.weightFrameCount_) +
                    "), maxBatch=" + std::to_string(e.modelBatchLimit_) + ", output=" + embeddingOutputName);
    return e;
}

// Picks the last dimension if it is at least 1, else a positive second-last dimension, else the
// fallback. For example, [1,589] gives 589, [589,0] gives 589, [1,-1] gives 1, and an absent or
// empty shape gives the fallback.
std::int64_t OfflineEmbeddingExtractor::resolveElementCount(
    const std::optional<coreml::MLMultiArrayConstraint>& constraint, std::int64_t fallback) {
    if (!constraint || constraint->shape.empty()) return fallback;
    const auto& shape = constraint->shape;
    if (shape.back() >= 1) return shape.back();
    if (shape.size() >= 2 && shape[shape.size() - 2] > 0) return shape[shape.size() - 2];
    return fallback;
}

// The rank comes from the first enumerated shape, else the fixed shape, else the number of size
// ranges. It can be 0 when the constraint has none of them, which is why make raises it to 3 or 2.
std::int64_t OfflineEmbeddingExtractor::dimensionHint(const coreml::MLMultiArrayConstraint& constraint) {
    const auto& enumerated = constraint.shapeConstraint.enumeratedShapes;
    if (!enumerated.empty() && !enumerated.front().empty())
        return static_cast<std::int64_t>(enumerated.front().size());
    if (!constraint.shape.empty()) return static_cast<std::int64_t>(constraint.shape.size());
    return static_cast<std::int64_t>(constraint.shapeConstraint.sizeRangeForDimension.size());
}

namespace {

// The fallback's entry i, else its last entry, else 1; at least 1.
std::int64_t fallbackEntry(const std::vector<std::int64_t>& fallback, std::size_t i) {
    // For example, fallback [1,1,160000] gives 160000 at index 2 and at index 5, an empty fallback
    // gives 1, and a fallback entry of 0 gives 1.
    const std::int64_t value = i < fallback.size() ? fallback[i] : (fallback.empty() ? 1 : fallback.back());
    return std::max<std::int64_t>(value, 1);
}

} // namespace

std::vector<std::int64_t>
OfflineEmbeddingExtractor::sanitizedShape(const std::vector<std::int64_t>& shape,
                                          const std::vector<std::int64_t>& fallback) {
    // With no shape, the fallback is used as it is, with each entry raised to at least 1.
    if (shape.empty()) {
        std::vector<std::int64_t> out = fallback;
        for (auto& d : out)
            d = std::max<std::int64_t>(d, 1);
        return out;
    }
    std::vector<std::int64_t> out(shape.size());
    // Positive dimensions are kept and the others are filled by index from the fallback. For
    // example, [1,-1,0] with fallback [1,1,160000] gives [1,1,160000]; [0,0,0] with fallback [2]
    // gives [2,2,2].
    for (std::size_t i = 0; i < shape.size(); ++i)
        out[i] = shape[i] >= 1 ? shape[i] : fallbackEntry(fallback, i);
    return out;
}

std::vector<std::int64_t>
OfflineEmbeddingExtractor::sanitizedShape(const coreml::MLMultiArrayConstraint& constraint,
                                          const std::vector<std::int64_t>& fallback) {
    // The sources are tried in this order: first enumerated shape, fixed shape, lower bounds of
    // the size ranges, then the fallback alone.
    const auto& enumerated = constraint.shapeConstraint.enumeratedShapes;
    if (!enumerated.empty() && !enumerated.front().empty())
        return sanitizedShape(enumerated.front(), fallback);
    if (!constraint.shape.empty()) return sanitizedShape(constraint.shape, fallback);
    const auto& ranges = constraint.shapeConstraint.sizeRangeForDimension;
    if (!ranges.empty()) {
        std::vector<std::int64_t> out(ranges.size());
        for (std::size_t i = 0; i < ranges.size(); ++i)
            out[i] = ranges[i].first >= 1 ? ranges[i].first : fallbackEntry(fallback, i);
        return out;
    }
    return sanitizedShape(std::vector<std::int64_t>{}, fallback);
}

std::shared_ptr<coreml::MLMultiArray>
OfflineEmbeddingExtractor::prepareFbankInput(const float* chunk, std::int64_t length) const {
    // The sample count is capped at audioSampleCount_, so a longer chunk is truncated and a
    // shorter one is zero-padded.
    return filledInput(*memoryOptimizer_, fbankInputShape_, chunk, audioSampleCount_, length);
}

std::shared_ptr<coreml::MLMultiArray>
OfflineEmbeddingExtractor::prepareWeightsInput(std::span<const float> weights) const {
    return filledInput(*memoryOptimizer_, weightInputShape_, weights.data(), weightFrameCount_,
                       static_cast<std::int64_t>(weights.size()));
}

// Each array is wrapped in its own provider keyed by the audio input name, so the whole list goes
// to the model in a single batch prediction.
std::vector<std::shared_ptr<coreml::MLMultiArray>> OfflineEmbeddingExtractor::runFbankBatch(
    const std::vector<std::shared_ptr<coreml::MLMultiArray>>& audioArrays) const {
    // An empty list returns at once without calling the model, so an empty result here never means
    // failure.
    if (audioArrays.empty()) return {};
    std::vector<std::shared_ptr<coreml::MLFeatureProvider>> providers;
    providers.reserve(audioArrays.size());
    for (const auto& array : audioArrays) {
        providers.push_back(
            std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::map<std::string, coreml::MLFeatureValue>{
                {fbankInputName, coreml::MLFeatureValue::withMultiArray(array)}}));
    }
    const auto results = fbankModel_->predictions(coreml::MLArrayBatchProvider(std::move(providers)), {});
    // A null result counts as zero outputs and so fails the size check for any non-empty batch.
    const std::size_t count = results ? results->count() : 0;
    if (count != audioArrays.size()) {
        throw OfflineDiarizationError::processingFailed("FBANK batch produced " + std::to_string(count) +
                                                        " outputs for " + std::to_string(audioArrays.size()) +
                                                        " inputs");
    }
    std::vector<std::shared_ptr<coreml::MLMultiArray>> features;
    features.reserve(count);
    // The outputs are read in batch order, so index i belongs to audioArrays[i]. One missing
    // output throws, and the batch returns nothing partial.
    for (std::size_t i = 0; i < count; ++i) {
        const auto result = results->features(i);
        auto array = result ? coreml::multiArrayFeature(*result, fbankOutputName) : nullptr;
        if (!array) {
            throw OfflineDiarizationError::processingFailed("FBANK model missing " + fbankOutputName +
                                                            " output at batch index " + std::to_string(i));
        }
        features.push_back(std::move(array));
    }
    return features;
}

std::shared_ptr<coreml::MLMultiArray>
OfflineEmbeddingExtractor::runFbankModel(const std::shared_ptr<coreml::MLMultiArray>& audioArray) const {
    // The single array runs as a batch of one through the same path.
    auto features = runFbankBatch({audioArray});
    if (features.empty()) throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
    return features.front();
}

std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(
    const std::shared_ptr<coreml::MLMultiArray>& fbankFeatures,
    const std::shared_ptr<coreml::MLMultiArray>& weightsArray) const {
    // Both inputs are keyed by the names make confirmed in the embedding model's description.
    const ZeroCopyDiarizerFeatureProvider input(
        {{fbankFeatureName, coreml::MLFeatureValue::withMultiArray(fbankFeatures)},
         {weightInputName, coreml::MLFeatureValue::withMultiArray(weightsArray)}});
    const auto result = embeddingModel_->prediction(input, {});
    const auto embedding = result ? coreml::multiArrayFeature(*result, embeddingOutputName) : nullptr;
    if (!embedding)
        throw OfflineDiarizationError::processingFailed("Embedding model missing " + embeddingOutputName +
                                                        " output");
    // The embedding's values are read out into a plain float vector for the caller.
    return coreml::readFloats(*embedding);
}

// The audio array comes from createAlignedArray directly rather than through prepareFbankInput, so
// no samples are copied into it. The zero weights cover weightFrameCount_ frames, and the
// embedding that comes back is discarded.
void OfflineEmbeddingExtractor::performEmbeddingWarmup() const {
    const auto audio =
        memoryOptimizer_->createAlignedArray(fbankInputShape_, coreml::MLMultiArrayDataType::float32);
    const auto features = runFbankModel(audio);
    const std::vector<float> zeros(static_cast<std::size_t>(weightFrameCount_), 0.0f);
    runEmbeddingModel(features, prepareWeightsInput(zeros));
}

} // namespace solvane
