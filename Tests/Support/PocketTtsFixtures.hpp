// Writers for the files of a PocketTTS language pack, for tests and toy packs: tokenizer.model bytes from
// pieces and scores (piece messages on their own, so a test can append broken ones), safetensors voice
// files (any header text, any declared length) and raw float files.
#pragma once

#include "Support/ProtobufWriter.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ondrel::test {

using TokenizerPieces = std::vector<std::pair<std::string, float>>;

// One piece message: {1: string, 2: float32 score}, plus a piece type field the reader must skip.
ProtobufWriter sentencePieceMessage(std::string_view piece, float score);

// A whole model file: the pieces in id order, preceded and followed by fields the reader must skip
// (trainer settings, a fixed64 and a varint).
std::vector<std::uint8_t> tokenizerModelBytes(const TokenizerPieces& pieces);

} // namespace ondrel::test

namespace ondrel::test {

// A safetensors file: the 8-byte little-endian header length (the header's size unless given), the header
// text as written, then the data bytes.
std::vector<std::uint8_t> safetensorsBytes(std::string_view header, std::string_view data = {},
                                           std::optional<std::uint64_t> headerLength = std::nullopt);

// One layer of a voice file. Cache values are layer * 1000 + element index, so a test can tell layers apart.
struct PocketTtsVoiceLayer {
    std::string index; // as written in the tensor names
    std::vector<std::int64_t> cacheShape;
    std::int64_t offset = 0;
    std::string cacheDtype = "F32";
    std::string offsetDtype = "I64";
    std::vector<std::int64_t> offsetShape = {1};
    bool withCache = true;
    bool withOffset = true;
};

// Layers 0 to count - 1, each cache of shape [2, 1, T, 16, 64] and offset T.
std::vector<PocketTtsVoiceLayer> pocketTtsVoiceLayers(int count, std::int64_t seqLen);
// A voice file of those layers, plus a "__metadata__" entry and a tensor of another name.
std::vector<std::uint8_t> pocketTtsVoiceBytes(const std::vector<PocketTtsVoiceLayer>& layers);

// Raw ".bin" files: float32 values back to back, or any bytes.
void writePocketTtsFloats(const std::filesystem::path& path, const std::vector<float>& values);
void writePocketTtsBytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// A language root with a "constants_bin" folder: bos_emb.bin (32 floats), text_embed_table.bin (`rows`
// rows), tokenizer.model of `pieces`, and bos_before_voice.bin when asked.
void writePocketTtsConstants(const std::filesystem::path& languageRoot, const TokenizerPieces& pieces,
                             int rows = 2, bool withBosBeforeVoice = false);

} // namespace ondrel::test
