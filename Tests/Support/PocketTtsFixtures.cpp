/*
 * Writes the files of a PocketTTS language pack: hand-built protobuf bytes for the tokenizer
 * model, safetensors voice files, and raw float32 constant files. tokenizerModelBytes wraps
 * sentencePieceMessage pieces between fields a reader must skip. pocketTtsVoiceBytes builds a JSON
 * header whose data offsets point into a concatenated data block, then frames both with
 * safetensorsBytes. writePocketTtsConstants combines the raw float writers and the tokenizer bytes
 * into a constants_bin folder.
 */
#include "Support/PocketTtsFixtures.hpp"
#include "Support/FixtureFile.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

namespace ondrel::test {

ProtobufWriter sentencePieceMessage(std::string_view piece, float score) {
    ProtobufWriter message;
    // Field 3 is the piece type the reader must skip; it is always written as 1.
    message.string(1, piece).float32(2, score).varint(3, 1);
    return message;
}

std::vector<std::uint8_t> tokenizerModelBytes(const TokenizerPieces& pieces) {
    ProtobufWriter trainer;
    trainer.string(1, "unigram").varint(2, 4001);
    ProtobufWriter model;
    model.message(2, trainer).fixed64(7, 42);
    // Pieces are appended in vector order, so a piece's position in `pieces` is its id.
    for (const auto& [piece, score] : pieces) model.message(1, sentencePieceMessage(piece, score));
    model.varint(5, 1);
    return model.toBytes();
}

} // namespace ondrel::test

namespace ondrel::test {

std::vector<std::uint8_t> safetensorsBytes(std::string_view header, std::string_view data,
                                           std::optional<std::uint64_t> headerLength) {
    // Passing a headerLength that differs from the header size produces a file whose declared
    // length disagrees with its content.
    const std::uint64_t length = headerLength.value_or(header.size());
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

std::vector<PocketTtsVoiceLayer> pocketTtsVoiceLayers(int count, std::int64_t seqLen) {
    std::vector<PocketTtsVoiceLayer> layers;
    for (int i = 0; i < count; ++i) layers.push_back({std::to_string(i), {2, 1, seqLen, 16, 64}, seqLen});
    return layers;
}

std::vector<std::uint8_t> pocketTtsVoiceBytes(const std::vector<PocketTtsVoiceLayer>& layers) {
    nlohmann::json header = nlohmann::json::object();
    header["__metadata__"] = {{"format", "pt"}};
    std::string data;
    const auto add = [&](const std::string& name, const std::string& dtype, const std::vector<std::int64_t>& shape,
                         std::string_view bytes) {
        // Offsets are relative to the start of the data block, and each tensor begins where the
        // previous one ended, in the order add is called.
        header[name] = {{"dtype", dtype}, {"shape", shape}, {"data_offsets", {data.size(), data.size() + bytes.size()}}};
        data += bytes;
    };
    for (const auto& layer : layers) {
        const std::string prefix = "transformer.layers." + layer.index + ".self_attn/";
        // A non-numeric index gives 0 here, so its cache values start at 0 like layer 0's.
        const int layerNumber = std::atoi(layer.index.c_str());
        if (layer.withCache) {
            std::int64_t count = 1;
            for (const auto d : layer.cacheShape) count *= d;
            std::vector<float> values(static_cast<std::size_t>(count));
            for (std::size_t i = 0; i < values.size(); ++i)
                values[i] = static_cast<float>(layerNumber * 1000) + static_cast<float>(i);
            add(prefix + "cache", layer.cacheDtype, layer.cacheShape,
                {reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)});
        }
        if (layer.withOffset)
            add(prefix + "offset", layer.offsetDtype, layer.offsetShape,
                {reinterpret_cast<const char*>(&layer.offset), sizeof(layer.offset)});
    }
    add("transformer.out_norm.weight", "F32", {1}, std::string(4, '\0'));
    return safetensorsBytes(header.dump(), data);
}

void writePocketTtsBytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    // Parent folders are created first, so a writer can target any nested path.
    std::filesystem::create_directories(path.parent_path());
    ondrel::test::writeFixtureFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void writePocketTtsFloats(const std::filesystem::path& path, const std::vector<float>& values) {
    writePocketTtsBytes(path, {reinterpret_cast<const std::uint8_t*>(values.data()), values.size() * sizeof(float)});
}

void writePocketTtsConstants(const std::filesystem::path& languageRoot, const TokenizerPieces& pieces, int rows,
                             bool withBosBeforeVoice) {
    const auto folder = languageRoot / "constants_bin";
    // bos holds 0..31 and the embedding table holds rows × 1,024 values i × 0.5, so a test can
    // tell which element it read.
    std::vector<float> bos(32), table(static_cast<std::size_t>(rows) * 1024);
    for (std::size_t i = 0; i < bos.size(); ++i) bos[i] = static_cast<float>(i);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i) * 0.5f;
    writePocketTtsFloats(folder / "bos_emb.bin", bos);
    writePocketTtsFloats(folder / "text_embed_table.bin", table);
    writePocketTtsBytes(folder / "tokenizer.model", tokenizerModelBytes(pieces));
    if (withBosBeforeVoice) writePocketTtsFloats(folder / "bos_before_voice.bin", std::vector<float>(1024, 0.25f));
}

} // namespace ondrel::test
