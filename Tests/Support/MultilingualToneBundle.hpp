// A tiny multilingual streaming Nemotron bundle whose graphs are built by hand so that pure tones "speak"
// words and language tags, through the real runtime and the real recognizer. Every model layout the
// multilingual loader knows can be written: bare decoder and joint, the three fused decoder-joints, the
// batched joint of the speculative decoder, a stateful encoder.
//
// 560 ms chunks of 56 mel frames, 128 mel bands, 7 encoder frames per chunk. Token ids: 0 "<unk>", 1-7 the
// words do re mi fa sol la ti, 8 "<en-US>" and 9 "<fr-FR>" (language tags), 10 the blank.
// - encoder: averages each band over 8 mel frames and keeps, per channel k, the band of token k's tone;
//   "encoder_proj" is the same values time-major and padded to 640; caches pass through.
// - decoder: "decoder_out" [1, 640, 1] holds `repeatPenalty` on the last token's channel; h_out = h_in + 1
//   (so the state counts the emitted tokens), c_out = c_in.
// - joint: logits = encoder channel + decoder channel per token; the blank scores a fixed -5.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::test {

struct MultilingualToneBundleOptions {
    bool metadata = true;
    bool tokenizer = true;
    bool bareDecoder = true;
    bool bareJoint = true;
    bool jointAsPackage = false;     // the bare joint as an uncompiled "joint.mlpackage" instead
    bool decoderJoint = false;
    bool decoderJointArgmax = false;
    bool decoderJointNoEncProj = false;
    bool batchedJoint = false;
    std::int64_t batchedWidth = 4;   // dimension 1 of the batched joint's "encoder_proj"
    bool statefulEncoder = false;    // channel and time caches as model states
    bool encoderProjection = true;   // the encoder has "encoder_proj"
    float repeatPenalty = -100.0f;   // 0 lets a token follow itself (a loud tone then emits without end)
};

inline constexpr std::int64_t multilingualToneChunkSamples = 8960;
inline constexpr std::int64_t multilingualToneFramesPerChunk = 7;
inline constexpr std::int64_t multilingualToneChannels = 10; // encoder_dim
inline constexpr std::int32_t multilingualToneBlankId = 10;
inline constexpr std::int32_t multilingualToneEnglishTag = 8;
inline constexpr std::int32_t multilingualToneFrenchTag = 9;

// Writes the bundle into `folder` (created if needed).
void writeMultilingualToneBundle(const std::filesystem::path& folder, const MultilingualToneBundleOptions& options = {});

// Tone bursts for words and tags ("<fr-FR> do re"), each burst 400 ms after 320 ms of silence and with
// 240 ms gaps, 320 ms of silence at the end; 16 kHz mono. Throws std::invalid_argument for an unknown word.
std::vector<float> synthesizeMultilingualToneSpeech(std::string_view text, float amplitude = 0.3f);

// The "multilingual" fixture family of `make-tone-bundle`: its options and its writer (see FixtureFamilies).
inline constexpr std::string_view multilingualToneBundleCommandOptions =
    "  --joint-package             write the joint as an uncompiled joint.mlpackage\n"
    "  --decoder-joint             also write decoder_joint.mlmodelc\n"
    "  --decoder-joint-argmax      also write decoder_joint_argmax.mlmodelc\n"
    "  --decoder-joint-noencproj   also write decoder_joint_noencproj.mlmodelc\n"
    "  --batched-joint <width>     also write joint_noencproj_batched.mlmodelc for <width> tokens\n"
    "  --stateful-encoder          keep the encoder's caches as model states\n"
    "  --repeat-penalty <score>    decoder score of the last token (default -100; 0 lets it repeat)\n"
    "  --wav <file.wav>            also write 16 kHz mono tone bursts that the bundle transcribes to --text\n"
    "  --text \"<fr-FR> do re\"      the words and tags of --wav (default \"<en-US> do re mi\")\n";
void writeMultilingualToneBundleCommand(const std::filesystem::path& folder, const std::vector<std::string>& arguments);

} // namespace ondrel::test
