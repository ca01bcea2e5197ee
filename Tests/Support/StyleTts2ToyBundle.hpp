// A StyleTTS2 repository of tiny real models whose outputs are known by construction, so a test reads the
// chain's alignment, one-frame shift, seeded noise and style blend back from the audio:
//   text encoder      t_en [1, 2, N] = token + channel
//   BERT (T tokens)   "bert_dur" [1, T, 3] = token; "d_en" [1, 2, T] = token * mask + 100 * channel (names
//                     sort so)
//   reference encoder style [1, 256] = the mean of the mel
//   sampler (T)       s_pred [1, 256] = noise_init + features
//   duration          "d" [1, N, 2] = d_en transposed; "logits" [1, N, 4] whose rounded sigmoid sums give
//                     (token mod 3) + 1 frames
//   F0 source         "f0", "n" [1, F] = channels 0 and 1 of en; "source_har" [1, 128] = s
//   decoder front     x_pre [1, 512, 2F] = channel 0 of asr, each frame twice
//   decoder upsample  audio [1, 300 F]: frame f's 300 samples are x_pre's frame value + ref[0] + har[0]
// So audio frame f carries the token aligned to frame f - 1 (frame 0 its own) plus ref128[0] + s128[0].
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::test {

enum class StyleTts2ToyVariant {
    standard,
    bertOneOutput,         // every BERT has one output
    bucketBertWrongStates, // the t64 BERT's second output is [1, 512, 57]
    f0TwoOutputs,          // the F0 source model has no harmonic output
    shortAudio,            // the decoder upsampler gives only the first 50 samples
};

// Frames the toy duration predictor gives a token.
inline int styleTts2ToyFrames(std::int32_t token) {
    return token % 3 + 1;
}

// The eight default models and the three bucket pairs in `repoFolder`.
void writeStyleTts2ToyRepository(const std::filesystem::path& repoFolder,
                                 StyleTts2ToyVariant variant = StyleTts2ToyVariant::standard);

// A small lexicon in the form of "us_lexicon_cache.json": "hello" and "world" and the letters A, I, U, S.
std::string styleTts2ToyLexiconJson();

// A models root: <root>/<folder of Repo::styletts2> with the repository, and <root>/<folder of Repo::kokoro>
// with the lexicon and the letter-copy G2P models.
void writeStyleTts2ToyModelsRoot(const std::filesystem::path& root);

class LocalHub;

// Publishes every file of `repoFolder` on the hub where the StyleTTS2 repository keeps it (below its sub
// path).
void publishStyleTts2Repository(LocalHub& hub, const std::filesystem::path& repoFolder);

// The `make-tone-bundle --family styletts2` row.
inline constexpr std::string_view styleTts2ToyBundleCommandOptions = "";
void writeStyleTts2ToyBundleCommand(const std::filesystem::path& folder,
                                    const std::vector<std::string>& arguments);

} // namespace ondrel::test
