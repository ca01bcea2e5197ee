// The tone offline diarizer model set: real compiled "Segmentation", "FBank", "Embedding" and "PldaRho"
// models and "plda-parameters.json", hand-built so every result is known for the three tones of the tone
// conversation (ToneSpeakers.hpp).
//
// Gates: a `conv` with six fixed kernels (Hann-windowed cosine and sine at the three tone frequencies, 991
// taps, stride 270, no padding: 589 frames per 10 s window) gives each tone's power per frame as the sum of
// the squared pair; gate g = sigmoid(k (ln(power + eps) - T)), about 1 while the tone sounds and 0 otherwise.
//   Segmentation  "audio" [B, 1, window] (B 1-32) -> gates -> class c scores sum_i s_i (g_i - 0.5), s_i = +1
//                 when slot i is active in powerset class c, else -1 -> "segments" [B, 589, 8]. So the
//                 arg-max is the set of tones that sound: tone i is slot i, all three are class 7, silence
//                 class 0.
//   FBank         "audio" [1, 1, 160000] -> "fbank_features" [1, 3, 589], the gates.
//   Embedding     "fbank_features" [1, 3, 589], "weights" [1, 589] -> weighted mean of the gates over the
//                 frames -> `linear` onto three orthogonal unit directions -> "embedding" [1, 256].
//   PldaRho       "embeddings" [n, 256] (n 1-32) -> fixed affine map to 128 values -> length normalisation
//                 to 3 sqrt(128) (whitened PLDA features are long) -> "rho" [n, 128].
//   plda-parameters.json  "tensors" -> "psi" -> "data_base64": 128 decreasing positive little-endian floats.
// The reference functions below compute what each model gives, in double precision.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::test {

inline constexpr std::int64_t offlineToneWindow = 160000;
inline constexpr std::int64_t offlineToneTaps = 991;
inline constexpr std::int64_t offlineToneStride = 270;
inline constexpr std::int64_t offlineToneFrames = 589; // for a 160,000-sample window
inline constexpr double offlineToneGateSlope = 2.0;    // k
inline constexpr double offlineToneGateThreshold =
    -4.605170185988091; // T = ln(0.01): a tone of amplitude 0.1
inline constexpr double offlineToneGateEpsilon = 1e-6;

// Frames of a window: (window - 991) / 270 + 1.
std::int64_t offlineToneFrameCount(std::int64_t windowSamples);

// Each model at its own folder (X.mlmodelc). The segmentation model may take another window length.
std::filesystem::path writeOfflineToneSegmentationModel(const std::filesystem::path& modelFolder,
                                                        std::int64_t windowSamples = offlineToneWindow);
std::filesystem::path writeOfflineToneFBankModel(const std::filesystem::path& modelFolder);
// weightCount 1,178: the variant whose "weights" [1, 1178] holds two weights per frame, averaged in pairs.
std::filesystem::path writeOfflineToneEmbeddingModel(const std::filesystem::path& modelFolder,
                                                     std::int64_t weightCount = offlineToneFrames);
std::filesystem::path writeOfflineTonePldaRhoModel(const std::filesystem::path& modelFolder);
void writeOfflineTonePldaParameters(const std::filesystem::path& file);

// The whole set where the catalogue looks for it: <models>/<folderName(Repo::diarizer)>/. Returns that
// folder.
std::filesystem::path writeOfflineDiarizerToneModels(const std::filesystem::path& modelsFolder);

// References, in double precision.
// Per frame, the three gates of one window of samples (the window's own length decides the frame count).
std::vector<std::array<double, 3>> offlineToneGates(std::span<const float> window);
// The powerset class with the highest score for these gates (ties to the lowest class).
int offlineToneClass(const std::array<double, 3>& gates);
// The 8 class scores of a frame.
std::array<double, 8> offlineToneScores(const std::array<double, 3>& gates);
// Unit direction i (0-2) of the embedding space (256 values).
std::vector<double> offlineToneDirection(int tone);
// The embedding of the gates weighted per frame.
std::vector<double> offlineToneEmbedding(const std::vector<std::array<double, 3>>& gates,
                                         std::span<const float> weights);
// The rho row of a 256-value embedding.
std::vector<double> offlineToneRho(std::span<const float> embedding);
// The psi vector the parameter file holds.
std::vector<float> offlineTonePsi();

inline constexpr std::string_view offlineDiarizerToneModelsCommandOptions =
    "  (no options)         writes Segmentation, FBank, Embedding and PldaRho .mlmodelc and "
    "plda-parameters.json\n"
    "                       into <folder>/speaker-diarization\n";
void writeOfflineDiarizerToneModelsCommand(const std::filesystem::path& folder,
                                           const std::vector<std::string>& arguments);

} // namespace ondrel::test
