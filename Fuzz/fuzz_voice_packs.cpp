// Voice files as the synthesizers read them from disk: the first byte picks the reader (a Kokoro voice pack, a
// Supertonic 3 voice style, a PocketTTS voice, PocketTTS's bos_before_voice.bin), the rest is the file. Each
// reader loads or throws; a loaded Kokoro pack is then sliced as synthesis slices it.
#include "FuzzSupport.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"
#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezVoicePack.hpp"

#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    try {
        switch (data[0] % 4) {
        case 0: {
            const auto path = fuzz::workFolder() / "af_voice.bin";
            fuzz::writeFile(path, data + 1, size - 1);
            const auto pack = solvane::ZezedoVezVoicePack::load(path);
            (void)pack.slice(static_cast<long long>(size % 600));
            break;
        }
        case 1: {
            const auto path = fuzz::workFolder() / "M1.json";
            fuzz::writeFile(path, data + 1, size - 1);
            (void)solvane::Supertonic3VoiceStyle::load(path);
            break;
        }
        case 2: {
            const auto path = fuzz::workFolder() / "voice.safetensors";
            fuzz::writeFile(path, data + 1, size - 1);
            (void)solvane::PocketTtsConstantsLoader::loadVoiceFile(path, "voice");
            break;
        }
        default: {
            const auto path = fuzz::workFolder() / "bos_before_voice.bin";
            fuzz::writeFile(path, data + 1, size - 1);
            (void)solvane::PocketTtsConstantsLoader::loadBosBeforeVoiceFile(path);
            break;
        }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
