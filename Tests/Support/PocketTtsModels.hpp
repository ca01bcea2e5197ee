// Tiny PocketTTS model folders in the real compiled format, with the feature names, shapes and types the
// pipeline expects and outputs known by construction, for tests and toy language packs:
//
// Caches change in their first row only (row 0 of the row axis, both halves of an unsplit cache): one row
// per call, so element 0 sums every gain and the other rows come back as they went in.
// - conditioning ("cond_prefill"): s = the sum of every "conditioning" value; layer i's cache gains
//   s * (i + 1) in its first row (split: the key cache gains it, the value cache loses it); each position
//   advances by "valid_len" (the step role, whose "conditioning" is [1, 1, 1024], by 1). Unsplit outputs
//   carry generated-style names ("new_cache_<2i+1>_add", positions "var_<8+i>"), listed out of order.
// - flow-LM step: the sequence, a NaN sequence replaced by "bos_emb" [1, 32] (unsplit only), tiled 32 times
//   plus element 0 of layer 0's (key) cache gives the transformer output [1, 1, 1024]; the EOS output
//   [1, 1, 1] is position0 - eosOffset; caches gain i + 1 in their first row, positions advance by 1.
// - flow decoder: the first 32 values of "transformer_out" plus "latent_init".
// - Mimi decoder: audio [1, 1, 1920] = the latent repeated 60 times plus element 0 of "conv0_prev", the
//   frame counter (its next value, output "var_7", adds 1). "res0_conv0_prev" (same shape, next value
//   "var_12") adds 10, "attn0_cache" comes back unchanged under its own name, "upsample_partial" is [1, 0].
// - Mimi encoder: "conditioning" [1, 125, 1024] = the first 1024 samples of each 1920-sample frame.
// - stateful flow-LM ("pocket_state.mlmodelc", functions "prefill" and "generate" sharing the states
//   "k_cache<i>"/"v_cache<i>" [1, 512, 16, 64]): "prefill" writes the window's first "valid_len" rows into
//   "k_cache0", and twice their values into "v_cache0", from row "position" on, and returns "new_position" =
//   position + valid_len; "generate" returns "latent_final" = sequence + latent_init + the first 32 values of
//   row 0 of "k_cache0" and "is_eos" = position - eosOffset, and then writes "sequence" into the first 32
//   values of row "position" of "k_cache0". Rows past 511 are not written.
#pragma once

#include <filesystem>
#include <string>

namespace ondrel::test {

struct PocketTtsCondModelOptions {
    int layers = 6;
    bool stepRole = false;  // "conditioning" [1, 1, 1024] without "valid_len"
    bool split = false;     // the Neural Engine form: "k_cache<i>"/"v_cache<i>" and fixed output names
    bool boundRows = false; // a call that would write past row 511 fails with the runtime's error
};
std::filesystem::path writePocketTtsCondModel(const std::filesystem::path& folder,
                                              const PocketTtsCondModelOptions& options = {});

struct PocketTtsFlowLMModelOptions {
    int layers = 6;
    bool split = false;              // the Neural Engine form: no "bos_emb", fixed output names
    std::string cacheDtype = "fp32"; // "fp16": caches in and out as float16
    float eosOffset = 10.0f;         // EOS = position0 - eosOffset
};
std::filesystem::path writePocketTtsFlowLMModel(const std::filesystem::path& folder,
                                                const PocketTtsFlowLMModelOptions& options = {});

std::filesystem::path writePocketTtsFlowDecoderModel(const std::filesystem::path& folder,
                                                     const std::string& outputName = "latent_final",
                                                     const std::string& outputDtype = "fp32");

std::filesystem::path writePocketTtsMimiDecoderModel(const std::filesystem::path& folder,
                                                     const std::string& audioDtype = "fp32");

std::filesystem::path writePocketTtsMimiEncoderModel(const std::filesystem::path& folder,
                                                     const std::string& outputDtype = "fp32");

struct PocketTtsStateModelOptions {
    int layers = 6;
    float eosOffset = 1e6f;
    bool newPosition = true;          // "prefill" returns "new_position"
    bool isEos = true;                // "generate" returns "is_eos"
    std::string latentDtype = "fp32"; // of "latent_final"
    std::string stateDtype = "fp16";  // of every state
};
std::filesystem::path writePocketTtsStateModel(const std::filesystem::path& folder,
                                               const PocketTtsStateModelOptions& options = {});

} // namespace ondrel::test
