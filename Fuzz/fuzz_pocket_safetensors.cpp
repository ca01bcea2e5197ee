// A PocketTTS voice file (safetensors): its tensor table and the voice's key-value cache, or a clear error.
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsSafetensors.hpp"

#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)solvane::PocketTtsConstantsLoader::voiceSnapshot({data, size}, "voice");
    } catch (const std::exception&) {
    }
    return 0;
}
