// A loaded voice style: the two style tensors ("style_ttl" for the text encoder and vector estimator,
// "style_dp" for the duration predictor) flattened in row-major order, with the dims the file gave.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace solvane {

struct Supertonic3VoiceStyle {
    std::string name; // the file name without its extension ("M1")
    std::vector<float> ttlValues;
    std::vector<std::int64_t> ttlDims;
    std::vector<float> dpValues;
    std::vector<std::int64_t> dpDims;

    // Reads a voice-style JSON file: {"style_ttl": C, "style_dp": C} with C = {"data": three-level nested
    // numbers, "dims": integers, "type": string}, all required. The dims must be [1, 50, 256] and [1, 8, 16];
    // the value count is not compared with them here (building the tensor does). Throws Supertonic3Error
    // voiceStyleLoadFailed (unreadable, or "decode: " + why) or voiceStyleShapeMismatch.
    static Supertonic3VoiceStyle load(const std::filesystem::path& file);
};

} // namespace solvane
