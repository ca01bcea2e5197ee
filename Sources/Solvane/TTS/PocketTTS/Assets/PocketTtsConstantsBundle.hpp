// The constant tensors of a language pack that the pipeline needs beside its models.
#pragma once

#include "Solvane/TTS/PocketTTS/Tokenizer/UnigramTokenizer.hpp"

#include <optional>
#include <vector>

namespace solvane {

struct PocketTtsConstantsBundle {
    std::vector<float> bosEmbedding;   // 32 values
    std::vector<float> textEmbedTable; // rows of 1024 values; row i embeds token id i
    SentencePieceTokenizer tokenizer;
    std::optional<std::vector<float>> bosBeforeVoice; // 1024 values, absent in older packs
};

} // namespace solvane
