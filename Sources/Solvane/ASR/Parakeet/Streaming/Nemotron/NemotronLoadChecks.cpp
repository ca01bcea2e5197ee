/*
 * Reads declared shapes from Core ML model descriptions and compares them with metadata and
 * tokenizer values, throwing ASRError::processingFailed on a mismatch. logitsWidth feeds
 * checkTokenizer, while checkDecoderState stands alone. An absent model, input or fixed shape
 * makes a check pass without a message.
 */
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronLoadChecks.hpp"

#include "Solvane/ASR/Parakeet/AsrTypes.hpp"

namespace solvane::nemotronchecks {

std::optional<std::int64_t> logitsWidth(const coreml::MLModel* model) {
    if (!model) return std::nullopt;
    const auto& outputs = model->modelDescription().outputDescriptionsByName;
    const auto it = outputs.find("logits");
    if (it == outputs.end() || !it->second.multiArrayConstraint || it->second.multiArrayConstraint->shape.empty())
        return std::nullopt;
    const std::int64_t width = it->second.multiArrayConstraint->shape.back();
    // A last axis of zero or below counts as not fixed.
    return width > 0 ? std::optional(width) : std::nullopt;
}

void checkDecoderState(const coreml::MLModel* decoder, std::int64_t layers, std::int64_t hidden,
                       const std::string& source) {
    if (!decoder) return;
    const auto& inputs = decoder->modelDescription().inputDescriptionsByName;
    const auto it = inputs.find("h_in");
    // A decoder without an "h_in" multi-array input, or whose shape has another rank, is not
    // checked.
    if (it == inputs.end() || !it->second.multiArrayConstraint) return;
    const std::vector<std::int64_t>& shape = it->second.multiArrayConstraint->shape;
    if (shape.size() != 3) return;
    // Compares axis 0 with the layer count and axis 2 with the hidden size. For layers 2 and
    // hidden 640, a state of [2, 1, 512] throws.
    if (shape[0] != layers || shape[2] != hidden)
        throw ASRError::processingFailed(source + ": decoder_layers " + std::to_string(layers) +
                                         " and decoder_hidden " + std::to_string(hidden) +
                                         " do not match the decoder's state [" + std::to_string(shape[0]) + ", " +
                                         std::to_string(shape[1]) + ", " + std::to_string(shape[2]) + "]");
}

void checkTokenizer(const std::unordered_map<std::int64_t, std::string>& vocabulary, std::int64_t vocabSize,
                    std::int64_t widthWithoutJoint, std::initializer_list<const coreml::MLModel*> joints,
                    const std::filesystem::path& file) {
    std::int64_t width = widthWithoutJoint;
    for (const coreml::MLModel* joint : joints)
        if (const auto w = logitsWidth(joint)) width = *w;
    std::int64_t known = 0;
    for (const auto& [id, piece] : vocabulary) {
        if (id < 0 || id >= width)
            throw ASRError::processingFailed(file.string() + ": token id " + std::to_string(id) +
                                             " is outside the model's " + std::to_string(width) + " outputs");
        // Ids at or above vocabSize but below the width are valid, yet they do not count toward
        // the known total.
        if (id < vocabSize) ++known;
    }
    // The half rule in integers: with vocabSize 1024, 511 known ids throw (1022 < 1024), while 512
    // pass.
    if (known * 2 < vocabSize)
        throw ASRError::processingFailed(file.string() + ": " + std::to_string(known) + " of the model's " +
                                         std::to_string(vocabSize) + " token ids have a piece");
}

} // namespace solvane::nemotronchecks
