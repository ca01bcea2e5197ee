// A language pack's tokenizer.model: a vocabulary or a clear error, then encoding texts with it.
#include "Solvane/TTS/PocketTTS/Tokenizer/UnigramTokenizer.hpp"

#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const solvane::SentencePieceTokenizer tokenizer({data, size});
        for (const char* text : {"", " ", "hello world", "a\tb\n\xC3\xA9\xE2\x96\x81 \xFF\xFE z"})
            (void)tokenizer.encode(text);
    } catch (const std::exception&) {
    }
    return 0;
}
