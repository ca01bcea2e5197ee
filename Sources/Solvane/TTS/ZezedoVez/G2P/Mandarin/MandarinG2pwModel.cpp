#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinG2pwModel.hpp"

#include "Platform/CoreML/MLModel.hpp"

#include <limits>

namespace solvane {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

std::shared_ptr<MLMultiArray> int32Array(const std::vector<std::int64_t>& shape,
                                         const std::vector<std::int32_t>& values) {
    std::int64_t product = 1;
    for (const auto d : shape)
        product *= d;
    if (product != static_cast<std::int64_t>(values.size())) {
        std::string text = "[";
        for (std::size_t i = 0; i < shape.size(); ++i)
            text += (i ? ", " : "") + std::to_string(shape[i]);
        throw MandarinG2pwModel::InferenceError::shapeMismatch("expected " + std::to_string(product) +
                                                               " elements for shape " + text + "], got " +
                                                               std::to_string(values.size()));
    }
    auto array = MLMultiArray::make(shape, MLMultiArrayDataType::int32);
    coreml::writeInt32s(*array, values);
    return array;
}

} // namespace

MandarinG2pwModel::MandarinG2pwModel(std::shared_ptr<coreml::MLModel> model, MandarinBertTokenizer tokenizer,
                                     MandarinPolyphoneCatalog catalog, int maxLength)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)), catalog_(std::move(catalog)),
      maxLength_(maxLength) {}

MandarinG2pwModel::~MandarinG2pwModel() = default;

std::size_t MandarinG2pwModel::runCount() const {
    const std::lock_guard lock(mutex_);
    return runs_;
}

std::vector<float> MandarinG2pwModel::logitsFor(const MandarinBertTokenizer::Encoded& encoded,
                                                std::size_t position) const {
    const auto length = static_cast<std::int64_t>(encoded.inputIds.size());
    const coreml::MLDictionaryFeatureProvider input({
        {"input_ids", coreml::MLFeatureValue::withMultiArray(int32Array({1, length}, encoded.inputIds))},
        {"attention_mask",
         coreml::MLFeatureValue::withMultiArray(int32Array({1, length}, encoded.attentionMask))},
        {"token_type_ids",
         coreml::MLFeatureValue::withMultiArray(int32Array({1, length}, encoded.tokenTypeIds))},
        {"target_position",
         coreml::MLFeatureValue::withMultiArray(int32Array({1}, {static_cast<std::int32_t>(position)}))},
    });
    const auto output = model_->prediction(input);
    const auto logits = output ? coreml::multiArrayFeature(*output, "logits") : nullptr;
    if (!logits) throw InferenceError::missingOutput("logits");
    return coreml::readFloats(*logits); // any element type, converted element by element
}

std::map<std::size_t, std::string>
MandarinG2pwModel::disambiguate(const std::vector<std::string>& chars,
                                const std::vector<std::ptrdiff_t>& targets) {
    const std::lock_guard lock(mutex_);
    std::map<std::size_t, std::string> result;
    if (targets.empty()) return result;
    const auto encoded = tokenizer_.encode(chars, maxLength_);
    for (const std::ptrdiff_t target : targets) {
        if (target < 0 || static_cast<std::size_t>(target) >= chars.size() ||
            static_cast<std::size_t>(target) >= encoded.tokenPositionForChar.size()) {
            continue;
        }
        const auto index = static_cast<std::size_t>(target);
        const std::vector<int>* candidates = catalog_.candidates(chars[index]);
        if (!candidates || candidates->empty()) continue;
        ++runs_;
        const std::vector<float> logits = logitsFor(encoded, encoded.tokenPositionForChar[index]);
        int best = candidates->front();
        float bestScore = -std::numeric_limits<float>::infinity();
        for (const int candidate : *candidates) {
            if (candidate >= 0 && static_cast<std::size_t>(candidate) < logits.size() &&
                logits[static_cast<std::size_t>(candidate)] > bestScore) {
                best = candidate;
                bestScore = logits[static_cast<std::size_t>(candidate)];
            }
        }
        if (const auto reading = catalog_.bopomofo(best)) result[index] = *reading;
    }
    return result;
}

} // namespace solvane
