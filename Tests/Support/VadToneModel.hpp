// A tiny real voice model with the exact interface of the voice manager's model, whose graph is hand-built so
// every output is known: probability = sigmoid(k * (10 log10(mean square of the 4,160 input samples + 1e-10)
// - T)), new hidden state = hidden state + 1, new cell state = 0.5 * cell state + the mean square. A tone
// burst at -20 dBFS scores above 0.99, silence below 0.01. Variants rename or drop outputs, shorten the
// hidden state, or echo the first chunk sample as the probability (a scripted score for caller-logic tests).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel::test {

inline constexpr float vadToneSlope = 0.5f;         // k
inline constexpr float vadToneThresholdDb = -35.0f; // T

enum class VadToneVariant {
    tone,               // "vad_output" [1, 1] declared fp16
    renamedOutputs,     // "Vad_Output_0", "model_New_Hidden_State_0", "NEW_CELL_STATE"
    missingProbability, // no output matches "vad_output"
    shortHiddenState,   // "new_hidden_state" holds only 64 values
    echo,               // "vad_output" [1, 1] fp32 = sample 64 of the input (the chunk's first sample)
};

// Writes the compiled model folder `modelFolder` (X.mlmodelc) and returns it.
std::filesystem::path writeVadToneModelAt(const std::filesystem::path& modelFolder,
                                          VadToneVariant variant = VadToneVariant::tone);
// Writes the model where the catalogue looks for it below a models folder: <models>/<vad repo folder>/<file>.
std::filesystem::path writeVadToneModel(const std::filesystem::path& modelsFolder,
                                        VadToneVariant variant = VadToneVariant::tone);

// What the tone model computes for one 4,160-sample input, in double precision.
double vadToneMeanSquare(std::span<const float> input);
double vadToneProbability(std::span<const float> input);

// Tone bursts (440 Hz, -20 dBFS peak) and silences of the given lengths in seconds, alternating, starting
// with silence, at 16 kHz; and the segments, in samples, that the default segmentation reports for them.
struct VadToneSpeech {
    std::vector<float> samples;
    std::vector<std::pair<std::int64_t, std::int64_t>> bursts; // [start, end) of each tone burst
};
VadToneSpeech synthesizeVadToneSpeech(const std::vector<double>& silenceThenToneSeconds);

inline constexpr std::string_view vadToneModelCommandOptions =
    "  --wav FILE       also write tone bursts and silences, and print the speech segments expected of "
    "them\n";
void writeVadToneModelCommand(const std::filesystem::path& folder, const std::vector<std::string>& arguments);

} // namespace ondrel::test
