/*
 * Runs the polyphone classifier once per eligible target character and picks the highest-scoring
 * label among that character's own candidates. The sentence is tokenised once per call, and the
 * input arrays are built lazily at the first target that needs a run. They are then reused, with
 * only the target position rewritten before each prediction, and the logits buffer is reused
 * across runs. A single mutex covers the whole call and the run counter.
 */
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinG2pwModel.hpp"

#include "Platform/CoreML/MLModel.hpp"

#include <limits>
#include <optional>
#include <set>

namespace solvane {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

// Checks that the shape's element count matches the values before building the array. For example,
// shape {1, 5} with 4 values throws "expected 5 elements for shape [1, 5], got 4".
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
    // Reads the counter under the same lock that `disambiguate` holds while it increments it.
    const std::lock_guard lock(mutex_);
    return runs_;
}

// The inputs of every run of one call: the sentence's three arrays, made once, and the target position,
// one array rewritten before each run (the model only reads its inputs, and the runs come one after another).
class MandarinG2pwModel::TargetInputs final : public coreml::MLFeatureProvider {
  public:
    explicit TargetInputs(const MandarinBertTokenizer::Encoded& encoded) {
        const auto length = static_cast<std::int64_t>(encoded.inputIds.size());
        inputIds_ = int32Array({1, length}, encoded.inputIds);
        attentionMask_ = int32Array({1, length}, encoded.attentionMask);
        tokenTypeIds_ = int32Array({1, length}, encoded.tokenTypeIds);
        // Placeholder position, which `setTarget` overwrites before every run.
        targetPosition_ = int32Array({1}, {0});
    }
    // The array's setter takes a double, so the index is converted.
    void setTarget(std::size_t position) { targetPosition_->setValue(0, static_cast<double>(position)); }

    std::set<std::string> featureNames() const override {
        return {"input_ids", "attention_mask", "token_type_ids", "target_position"};
    }
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override {
        if (name == "input_ids") return coreml::MLFeatureValue(inputIds_);
        if (name == "attention_mask") return coreml::MLFeatureValue(attentionMask_);
        if (name == "token_type_ids") return coreml::MLFeatureValue(tokenTypeIds_);
        if (name == "target_position") return coreml::MLFeatureValue(targetPosition_);
        return std::nullopt;
    }

  private:
    std::shared_ptr<MLMultiArray> inputIds_, attentionMask_, tokenTypeIds_, targetPosition_;
};

void MandarinG2pwModel::runTarget(TargetInputs& inputs, std::size_t position,
                                  std::vector<float>& logits) const {
    // The target position must be set before the prediction, because the other three arrays are
    // shared by every run of the call.
    inputs.setTarget(position);
    const auto output = model_->prediction(inputs);
    // No output, or an output without a "logits" array, aborts the whole call.
    const auto array = output ? coreml::multiArrayFeature(*output, "logits") : nullptr;
    if (!array) throw InferenceError::missingOutput("logits");
    // Any element type, converted element by element, into the buffer the call reuses.
    logits.resize(static_cast<std::size_t>(array->count()));
    coreml::readFloats(*array, logits.data());
}

std::map<std::size_t, std::string>
MandarinG2pwModel::disambiguate(const std::vector<std::string>& chars,
                                const std::vector<std::ptrdiff_t>& targets) {
    const std::lock_guard lock(mutex_);
    std::map<std::size_t, std::string> result;
    // With no targets, nothing is encoded and the model never runs.
    if (targets.empty()) return result;
    const auto encoded = tokenizer_.encode(chars, maxLength_);
    std::optional<TargetInputs> inputs; // made before the first run
    std::vector<float> logits;
    for (const std::ptrdiff_t target : targets) {
        // Skips targets outside the text and characters with no token position, such as those past
        // the tokenizer's length limit.
        if (target < 0 || static_cast<std::size_t>(target) >= chars.size() ||
            static_cast<std::size_t>(target) >= encoded.tokenPositionForChar.size()) {
            continue;
        }
        const auto index = static_cast<std::size_t>(target);
        const std::vector<int>* candidates = catalog_.candidates(chars[index]);
        // A character without candidates is not polyphonic and costs no run.
        if (!candidates || candidates->empty()) continue;
        // The counter is bumped before the run, so a run that throws is still counted.
        ++runs_;
        if (!inputs) inputs.emplace(encoded);
        runTarget(*inputs, encoded.tokenPositionForChar[index], logits);
        // Ties keep the earlier candidate because the comparison is strict, and out-of-range
        // labels are ignored. If every label is out of range, the first candidate is used. For
        // example, candidates {3, 7} with logits[3] = 1.2 and logits[7] = 2.5 pick 7.
        int best = candidates->front();
        float bestScore = -std::numeric_limits<float>::infinity();
        for (const int candidate : *candidates) {
            if (candidate >= 0 && static_cast<std::size_t>(candidate) < logits.size() &&
                logits[static_cast<std::size_t>(candidate)] > bestScore) {
                best = candidate;
                bestScore = logits[static_cast<std::size_t>(candidate)];
            }
        }
        // A label with no reading in the catalogue leaves the target out of the result.
        if (const auto reading = catalog_.bopomofo(best)) result[index] = *reading;
    }
    return result;
}

} // namespace solvane
