// A bundle's tokenizer.json, read by both tokenizers: a vocabulary or a clear error, and decoding any ids.
#include "FuzzSupport.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Tokenizer.hpp"

#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = fuzz::workFolder() / "tokenizer.json";
    fuzz::writeFile(path, data, size);
    try {
        solvane::Tokenizer tokenizer(path);
        (void)tokenizer.decode({0, 1, 2, 3, -1, 1 << 30});
    } catch (const std::exception&) {
    }
    try {
        solvane::NemotronMultilingualTokenizer tokenizer(path, {1, 2});
        (void)tokenizer.decode({0, 1, 2, 3, -1, 1 << 30});
    } catch (const std::exception&) {
    }
    return 0;
}
