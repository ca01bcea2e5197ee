// The tone streaming Sortformer model: a real compiled main model with the model family's exact tensor
// names, types and shapes for a configuration's geometry, hand-built so that its output is known.
//
//   chunk [1, T, 128] -> each model frame averages its 8 mel frames (pooled row, 128 values)
//   chunk_pre_encoder_embs_out [1, G, 512]: the pooled rows, padded with zeros to 512 values
//   head(row): for each of four band groups (mel bins 32k to 32k + 31), the group's highest value x gives
//              sigmoid(slope * (x - offset)); a tone inside band group k is "speaker k", silence is nobody
//   speaker_preds_out [1, C + F + G, 4]: head of the first 128 values of the spkcache_lengths cache rows,
//              then of the fifo_lengths FIFO rows, then of the chunk rows, packed without gaps; chunk rows
//              from ceil(chunk_lengths / 8) on and every row past the packed ones give 0
//   chunk_pre_encoder_lengths_out [1]: ceil(chunk_lengths / 8)
// The five geometry keys are in the user metadata. Options bend the outputs and metadata for error tests.
#pragma once

#include "Solvane/Diarizer/Sortformer/SortformerConfig.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::test {

inline constexpr float sortformerToneSlope = 1.0f;
inline constexpr float sortformerToneOffset = -2.0f;
// One tone per band group: 500 Hz, 1.2 kHz, 2.5 kHz and 5 kHz.
inline constexpr std::array<double, 4> sortformerToneFrequencies{500.0, 1200.0, 2500.0, 5000.0};

struct SortformerToneModelOptions {
    solvane::SortformerConfig config = solvane::SortformerConfig::default_;
    enum class Names { withOut, plain, both } names = Names::withOut;
    // With both names, the plain outputs hold other values: predictions 0.5, lengths + 90, embeddings 7.
    bool fp16Embeddings = false; // "chunk_pre_encoder_embs_out" in half precision
    // "speaker_preds", "chunk_pre_encoder_lengths" or "chunk_pre_encoder_embs": no output of that kind.
    std::optional<std::string> missingOutput;
    bool emptyLengthsOut = false; // "chunk_pre_encoder_lengths_out" with no element
    bool metadata = true;
    std::map<std::string, std::string> metadataValues; // replace the geometry's values; "" drops the key
};

// Writes the model folder (X.mlmodelc) and returns it.
std::filesystem::path writeSortformerToneModel(const std::filesystem::path& modelFolder,
                                               const SortformerToneModelOptions& options = {});

// The tone offline Sortformer model, with the same head: "mel" [1, 128, 3072] fp32 feature-major and
// "mel_length" [1] int32 -> "speaker_preds" [1, 384, 4]: output frame i is the head of the average of mel
// frames 8i to 8i + 7, and 0 from frame ceil(mel_length / 8) on. Writes X.mlmodelc and returns it.
std::filesystem::path writeSortformerOfflineToneModel(const std::filesystem::path& modelFolder);

// The four probabilities the head gives for one row (its first 128 values are read).
std::array<float, 4> sortformerToneHead(std::span<const float> row);

// 16 kHz mono: each speaker k speaks for one second as the tone of band group k, in order, with half a
// second of silence between speakers 1 and 2.
std::vector<float> sortformerToneConversation(float amplitude = 0.5f);

// 16 kHz mono pieces of tone (speaker 0 to 3, as above) and silence (speaker -1), in order.
struct SortformerTonePart {
    int speaker = -1;
    double seconds = 0.0;
};
std::vector<float> sortformerToneAudio(const std::vector<SortformerTonePart>& parts, float amplitude = 0.5f,
                                       int sampleRate = 16000);
// Two voices: silence to 0.5 s, speaker 0 to 2.5 s, speaker 1 to 4.5 s, silence to 5 s, speaker 0 to 6 s,
// silence to 7.5 s. The edges in 80 ms model frames: 6.25, 31.25, 56.25 and 62.5, 75.
std::vector<float> sortformerTwoVoices(int sampleRate = 16000);

inline constexpr std::string_view sortformerToneModelCommandOptions =
    "  --preset NAME        geometry of a preset (default, fastV2 ... efficientV2_1)\n"
    "  --plain-names        outputs without \"_out\"\n"
    "  --both-names         outputs under both names (the plain ones hold other values)\n"
    "  --fp16-embeddings    embeddings output in half precision\n"
    "  --missing KIND       no output of KIND (speaker_preds, chunk_pre_encoder_lengths, "
    "chunk_pre_encoder_embs)\n"
    "  --empty-lengths      an empty chunk_pre_encoder_lengths_out\n"
    "  --no-metadata        no geometry in the user metadata\n"
    "  --chunk-len TEXT     the metadata's chunk_len text (e.g. 12a)\n";
// Writes <folder>/sortformer/<catalogue file name of the preset's variant> (the package models folder's layout), <folder>/conversation.wav, the two voices as
// <folder>/two-voices.wav and 3 s of speaker 0 as <folder>/enrolment.wav.
void writeSortformerToneModelCommand(const std::filesystem::path& folder,
                                     const std::vector<std::string>& arguments);

inline constexpr std::string_view sortformerOfflineToneModelCommandOptions = "";
// Writes <folder>/sortformer/<catalogue path of the fp16 offline bundle> (the package models folder's layout).
void writeSortformerOfflineToneModelCommand(const std::filesystem::path& folder,
                                            const std::vector<std::string>& arguments);

} // namespace ondrel::test
