// An audio file as the front end reads it (libsndfile): its format and every frame, or AVAudioError.
#include "FuzzSupport.hpp"
#include "Platform/AVFAudio/AVAudioFile.hpp"

#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = fuzz::workFolder() / "input.wav";
    fuzz::writeFile(path, data, size);
    try {
        avf::AVAudioFile file(path);
        avf::AVAudioPCMBuffer buffer(file.processingFormat(), 4096);
        for (int blocks = 0; blocks < 64; ++blocks) {
            file.read(buffer);
            if (buffer.frameLength() == 0) break;
        }
    } catch (const std::exception&) {
    }
    return 0;
}
