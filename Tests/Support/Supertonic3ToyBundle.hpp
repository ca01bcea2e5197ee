// The toy Supertonic3 repository folder: real compiled models with the family's exact tensor names, types and
// shapes, hand-built so that every output is known by construction, plus "tts.json" (the default geometry),
// a small "unicode_indexer.json" and "voice_styles/M1.json".
//
//   DurationPredictor  duration [1]          = (number of 1s in text_mask) x style_dp[0, 0, 0]
//   TextEncoder        text_emb [1, 1, 128]  = text_mask
//   VectorEstimator*   denoised_latent [1, 144, P] = (current_step + 1) x latent_mask x w, where the weight w
//                      [1, 144, 1] dequantizes to exactly 1; so after S steps the latent is S inside the mask
//                      and 0 outside, whatever the noise. "VectorEstimator" is half precision with any P;
//                      "VectorEstimatorVariants/VectorEstimator_int8" any P, w through
//                      constexpr_affine_dequantize;
//                      "..._L128/L256/L512_int4" one fixed P each, w through constexpr_blockwise_shift_scale.
//   Vocoder            wav [1, T x 3072]: frame t of the latent [1, 144, T], taken from the last frame
//   backwards,
//                      gives 3,072 samples equal to its mean over the channels (so sample k is the mean of
//                      frame T - 1 - k / 3072: a latent that was not cropped back shows its padding first).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::test {

class LocalHub;

inline constexpr int supertonic3ToySamplesPerFrame = 3072;
inline constexpr std::size_t supertonic3ToyIndexerSize = 256; // indexer[n] = n + 1000 for n < 256

struct Supertonic3ToyVoice {
    float durationScale = 0.02f; // style_dp[0, 0, 0]: seconds per unmasked text position
    std::vector<std::int64_t> ttlDims{1, 50, 256};
    std::vector<std::int64_t> dpDims{1, 8, 16};
    std::optional<std::size_t> ttlValueCount; // fewer "style_ttl" values than the dims promise
    bool withType = true;                     // false: the components have no "type" key
};

// The voice-style JSON; style_ttl value i is i / 1000, style_dp value i (after the first) is i / 100.
std::string supertonic3VoiceStyleJson(const Supertonic3ToyVoice& voice = {});

struct Supertonic3ToyBundleOptions {
    Supertonic3ToyVoice voice;                                  // "voice_styles/M1.json"
    int vocoderSamplesPerFrame = supertonic3ToySamplesPerFrame; // 3,072 by default
};

// Relative path to content of every file of the repository folder (model folders' files included).
std::map<std::string, std::string> supertonic3ToyFiles(const Supertonic3ToyBundleOptions& options = {});
void writeSupertonic3ToyBundle(const std::filesystem::path& repoFolder,
                               const Supertonic3ToyBundleOptions& options = {});
// Publishes the files on the loopback hub under the Supertonic3 repository.
void publishSupertonic3ToyBundle(LocalHub& hub, const Supertonic3ToyBundleOptions& options = {});

// make-tone-bundle --family supertonic3: writes the repository folder into the models folder given.
inline constexpr const char* supertonic3ToyBundleCommandOptions =
    "  --duration-scale S  seconds of speech per text position of the voice M1 (default 0.02)\n";
void writeSupertonic3ToyBundleCommand(const std::filesystem::path& folder,
                                      const std::vector<std::string>& arguments);

} // namespace ondrel::test
