// Tiny real streaming diarizer models whose graphs are hand-built so every output is known: each local
// speaker slot hears one of the three tones of ToneSpeakers.hpp (tone 1 -> slot 0, tone 2 -> slot 1, tone 3
// -> slot 2).
//
// - Segmentation "audio" [1, 1, 160000] -> six fixed kernels (Hann-windowed cosine and sine at the three
//   tone frequencies; 991 taps, stride 270, no padding: 589 frames) -> the power of each tone per frame ->
//   gate g = sigmoid(k (ln(power + eps) - T)) -> "segments" [1, 589, 7], class score sum_i s_i (g_i - 0.5)
//   with s_i = +1 when slot i belongs to the class, else -1. The arg-max is the set of tones present.
// - Embedding "waveform" [3, 160000], "mask" [3, 589] -> the same gates per row -> their mean over the
//   masked frames (divided by the mask's sum + eps) -> "embedding" [3, 256] along three orthogonal
//   directions of norm 10. A mask over tone-1 frames gives 10 x direction 1.
//
// Scripted segmentation models answer from a table instead, chosen by the first input sample, for tests
// where exact scores matter.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::test {

inline constexpr std::int64_t diarizerToneSamples = 160000;
inline constexpr std::int64_t diarizerToneTaps = 991;
inline constexpr std::int64_t diarizerToneStride = 270;
inline constexpr std::int64_t diarizerToneFrames = 589;
inline constexpr std::int64_t diarizerToneEmbeddingSize = 256;

// Writes both models where the catalogue looks for them: <models>/<diarizer repository folder>/<file>.
// Returns the repository folder.
std::filesystem::path writeDiarizerToneModels(const std::filesystem::path& modelsFolder);
std::filesystem::path writeDiarizerToneSegmentationAt(const std::filesystem::path& modelFolder);
std::filesystem::path writeDiarizerToneEmbeddingAt(const std::filesystem::path& modelFolder);

// What the models compute, in double precision: the three gates of one frame of a 160,000-sample input,
// the frame's arg-max class, and the embedding of a waveform row under a mask of 589 values.
std::array<double, 3> diarizerToneGates(std::span<const float> input, std::int64_t frame);
int diarizerToneClass(const std::array<double, 3>& gates);
std::vector<float> diarizerToneDirection(int slot); // 256 values, norm 10
std::vector<double> diarizerToneEmbedding(std::span<const float> input, std::span<const float> mask);

// A segmentation model whose "segments" [1, frames, classes] is entry i of `table` (frames x classes values,
// row-major) when the input's first sample is i; any other first sample fails the prediction.
struct ScriptedSegmentation {
    std::vector<std::vector<float>> table;
    std::int64_t frames = diarizerToneFrames;
    std::int64_t classes = 7;
    std::string outputName = "segments";
    bool echoAudio = false; // also output the model input as "audio_seen" [1, 1, 160000]
};
std::filesystem::path writeScriptedSegmentationAt(const std::filesystem::path& modelFolder,
                                                  const ScriptedSegmentation& script);
// Scores for a table entry: for each frame the class it should decode to scores 1, the others 0.
std::vector<float> oneHotScores(const std::vector<int>& frameClasses, std::int64_t classes = 7);

inline constexpr std::string_view diarizerToneModelsCommandOptions = "  (no options)\n";
void writeDiarizerToneModelsCommand(const std::filesystem::path& folder,
                                    const std::vector<std::string>& arguments);

} // namespace ondrel::test
