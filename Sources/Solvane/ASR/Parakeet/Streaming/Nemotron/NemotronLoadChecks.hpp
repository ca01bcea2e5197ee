// Checks of a Nemotron bundle at load, shared by the English and the multilingual recognizer: a bundle whose
// parts do not fit together loads "fine" and then decodes nothing, or fails every chunk, so it is refused at
// once with a message naming the file. Each check passes when a model's description does not fix the shape.
#pragma once

#include "Platform/CoreML/MLModel.hpp"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>

namespace solvane::nemotronchecks {

// The width of a model's "logits" output, when its description fixes it.
std::optional<std::int64_t> logitsWidth(const coreml::MLModel* model);

// A decoder's "h_in" state, when its description fixes a rank-3 shape, must be [layers, 1, hidden] as
// `source` (metadata.json) gives them. Throws ASRError::processingFailed.
void checkDecoderState(const coreml::MLModel* decoder, std::int64_t layers, std::int64_t hidden,
                       const std::string& source);

// A tokenizer whose ids fall outside the joints' outputs belongs to another model; one that names fewer than
// half of the model's `vocabSize` ids is not this model's either (published bundles leave out only a few, such
// as the blank). The width is the last fixed "logits" width of `joints`, else `widthWithoutJoint` (the ids a
// bundle whose joints fix no width may name). Throws ASRError::processingFailed naming `file`.
void checkTokenizer(const std::unordered_map<std::int64_t, std::string>& vocabulary, std::int64_t vocabSize,
                    std::int64_t widthWithoutJoint, std::initializer_list<const coreml::MLModel*> joints,
                    const std::filesystem::path& file);

} // namespace solvane::nemotronchecks
