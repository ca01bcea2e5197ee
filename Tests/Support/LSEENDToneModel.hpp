// The tone LS-EEND model: a real compiled model with the family's exact tensor names and shapes, hand-built
// so that its output is known.
//
//   every "<state>_new" output is its "<state>" input plus one (so each prediction counts in the state)
//   probs [1, chunkSize, 4]: row k reads feature frame contextSize + k x subsampling. With peak[s] the highest
//         value of band group s (mel bins 8s to 8s + 7) and top the highest peak, speaker s gets
//         sigmoid(slope x (peak[s] - top + margin)) x sigmoid(slope x (top - offset)): the loudest band group
//         speaks when it stands above the running mean, so a tone inside band group s is speaker s and silence
//         is nobody. The model has no delay of its own: the conv-delay frames a diarizer drops shift its
//         timeline that much earlier. Tones need silence before them (the running mean must differ from them)
//         and soft edges (lseendToneAudio), or their splatter reaches every band group.
//
// The sixteen geometry values are a JSON text under the user-metadata key "config". Options bend the
// metadata, or make the model fail once the state has counted a number of predictions.
#pragma once

#include "Solvane/Diarizer/LS-EEND/LSEENDMetadata.hpp"
#include "Support/SortformerToneModel.hpp"

#include <array>
#include <span>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::test {

inline constexpr float lseendToneSlope = 4.0f;
inline constexpr float lseendToneOffset = 1.0f;
inline constexpr float lseendToneMargin = 0.5f;

// Chunks of 10 output frames of 0.1 s, subsampling 10, context 7, conv delay 2, 32 mels at 16 kHz (hop 160,
// window 400), four speakers, small state tensors.
solvane::LSEENDMetadata lseendToneMetadata();

struct LSEENDToneModelOptions {
    solvane::LSEENDMetadata metadata = lseendToneMetadata();
    bool config = true;                              // no "config" key at all when false
    std::optional<std::string> configText;           // this text in place of the JSON
    std::vector<std::string> droppedKeys;            // keys left out of the JSON
    std::map<std::string, std::string> replacedValues; // key -> JSON value text written in place of the real one
    // The prediction fails (an index out of range) when the "enc_scale" state holds this count or more,
    // that is from prediction failAfterPredictions + 1 after a reset on.
    std::optional<int> failAfterPredictions;
};

// Writes the model folder (X.mlmodelc) and returns it. The graph always has the metadata's geometry.
std::filesystem::path writeLSEENDToneModel(const std::filesystem::path& modelFolder,
                                           const LSEENDToneModelOptions& options = {});

// The JSON text of the metadata with the options' changes.
std::string lseendToneConfigText(const LSEENDToneModelOptions& options);

// The four probabilities of one feature frame (32 values).
std::array<float, 4> lseendToneHead(std::span<const float> frame);

// 16 kHz pieces of tone (speaker 0 to 3 as the Sortformer tones) and silence (speaker -1), each tone with
// 30 ms raised-cosine edges.
std::vector<float> lseendToneAudio(const std::vector<SortformerTonePart>& parts);
// Silence to 0.5 s, speaker 0 to 2.5 s, speaker 1 to 4.5 s, silence to 5 s, speaker 0 to 6 s, silence to 7.5 s.
std::vector<float> lseendTwoVoices();

inline constexpr std::string_view lseendToneModelCommandOptions =
    "  --no-config          no \"config\" in the user metadata\n"
    "  --config-text TEXT   this text as the \"config\"\n"
    "  --drop-key KEY       the config without KEY\n"
    "  --set KEY=JSON       the config's KEY holds JSON\n"
    "  --fail-after N       predictions fail once the state counted N of them\n";
// Where the package's models folder <folder> holds the model of the default variant and step (as solvane-diarize
// --model-dir reads it).
std::filesystem::path lseendToneModelPath(const std::filesystem::path& folder);
// Writes the model at lseendToneModelPath(folder), the two voices as <folder>/two-voices.wav and 3 s of speaker 1
// as <folder>/enrolment.wav.
void writeLSEENDToneModelCommand(const std::filesystem::path& folder, const std::vector<std::string>& arguments);

} // namespace ondrel::test
