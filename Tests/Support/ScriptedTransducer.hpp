// A transducer decoder and joint in the real compiled format whose answers come from a table, so that
// decoding loops can be driven frame by frame through the runtime.
//
// - Decoder: "targets" [1, 1] i32, "target_length" [1] i32, "h_in"/"c_in" [layers, 1, 640] -> "decoder"
//   [1, 640, 1] whose channel 0 holds the target's class (tokenClass, 0 for other ids) and the rest 0;
//   "h_out" = "h_in" + 1 (so the state counts decoder runs) and "c_out" = "c_in".
// - Joint: "encoder_step" [1, H, 1], "decoder_step" [1, 640, 1] -> "token_id", "token_prob", "duration"
//   [1, 1, 1] (and "top_k_ids" / "top_k_logits" [1, 1, 1, K] when topK > 0), read from the row of
//   (frame code, class): the frame code is channel 0 of the encoder step, the class channel 0 of the
//   decoder step. Cells without a row give `fallback`.
// Feature names are options, so decoders with other names can reuse it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ondrel::test {

struct ScriptedAnswer {
    int tokenId = 0;
    float probability = 1.0f;
    int durationBin = 1;
    std::vector<int> topKIds{};      // topK values when the joint gives them (padded with the token)
    std::vector<float> topKLogits{}; // same
};

struct ScriptedTransducerOptions {
    int hiddenSize = 4;
    int decoderLayers = 2;
    int decoderHidden = 640;
    int frameCodes = 8;    // codes 0..frameCodes-1 in channel 0 of the encoder step
    int classes = 4;       // classes 0..classes-1
    int maxTokenId = 8192; // ids the decoder accepts
    int topK = 0;
    std::map<int, int> tokenClass;                      // token id -> class (others 0)
    std::map<std::pair<int, int>, ScriptedAnswer> rows; // (frame code, class) -> answer
    ScriptedAnswer fallback;
    // Feature names.
    std::string targets = "targets", targetLength = "target_length", hIn = "h_in", cIn = "c_in";
    std::string projection = "decoder", hOut = "h_out", cOut = "c_out";
    std::string encoderStep = "encoder_step", decoderStep = "decoder_step";
    std::string tokenId = "token_id", tokenProb = "token_prob", duration = "duration";
    std::string topKIds = "top_k_ids", topKLogits = "top_k_logits";
};

void writeScriptedDecoder(const std::filesystem::path& folder, const ScriptedTransducerOptions& options);
void writeScriptedJoint(const std::filesystem::path& folder, const ScriptedTransducerOptions& options);

} // namespace ondrel::test
