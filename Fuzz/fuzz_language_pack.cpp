// A PocketTTS language pack's "constants_bin" folder as the synthesizer loads it: the input is cut into
// "bos_emb.bin", "tokenizer.model" and "text_embed_table.bin" (two 16-bit little-endian lengths, then the
// three files; the table takes the rest) and the folder is loaded, sizes checked against the tokenizer. A loaded
// tokenizer then encodes a text taken from the tokenizer's own bytes.
#include "FuzzSupport.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"

#include <algorithm>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    std::size_t bos = static_cast<std::size_t>(data[0] | data[1] << 8);
    std::size_t tokenizer = static_cast<std::size_t>(data[2] | data[3] << 8);
    const std::uint8_t* at = data + 4;
    std::size_t left = size - 4;
    bos = std::min(bos, left);
    tokenizer = std::min(tokenizer, left - bos);
    const auto folder = fuzz::workFolder() / "english" / "constants_bin";
    std::filesystem::create_directories(folder);
    fuzz::writeFile(folder / "bos_emb.bin", at, bos);
    fuzz::writeFile(folder / "tokenizer.model", at + bos, tokenizer);
    fuzz::writeFile(folder / "text_embed_table.bin", at + bos + tokenizer, left - bos - tokenizer);
    try {
        const auto bundle = solvane::PocketTtsConstantsLoader::load(folder.parent_path());
        (void)bundle.tokenizer.encode(std::string_view(reinterpret_cast<const char*>(at + bos), std::min<std::size_t>(tokenizer, 32)));
    } catch (const std::exception&) {
    }
    return 0;
}
