// make-tone-bundle: writes the tone-model English Nemotron bundle (and, on request, a WAV of tone bursts
// that it transcribes) so that the dictation engine can run without a real model bundle.
#include "Solvane/Shared/AudioWAV.hpp"
#include "Support/ToneBundle.hpp"

#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <string_view>

namespace {

constexpr const char* kUsage =
    "usage: make-tone-bundle <bundle-folder> [--fused] [--fp16] [--with-preprocessor]\n"
    "                        [--wav <file.wav>] [--text \"do re mi\"]\n"
    "\n"
    "Writes an English streaming Nemotron model bundle whose models turn pure tones into words\n"
    "(do re mi fa sol la ti). With --wav, also writes 16 kHz mono tone bursts that the bundle\n"
    "transcribes to --text (default \"do re mi\"; a word may not follow itself).\n"
    "  --fused              also write decoder_joint.mlmodelc (the fused decoding path)\n"
    "  --fp16               declare the models' float outputs fp16\n"
    "  --with-preprocessor  also write preprocessor.mlmodelc, as the model hub's file set has it\n";

int usage(int code) {
    std::fputs(kUsage, code == 0 ? stdout : stderr);
    return code;
}

} // namespace

int main(int argc, char** argv) {
    std::string folder, wav, text = "do re mi";
    ondrel::test::ToneBundleOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") return usage(0);
        if (arg == "--fused") options.fusedDecoderJoint = true;
        else if (arg == "--fp16") options.float16Outputs = true;
        else if (arg == "--with-preprocessor") options.includePreprocessor = true;
        else if ((arg == "--wav" || arg == "--text") && i + 1 < argc) (arg == "--wav" ? wav : text) = argv[++i];
        else if (!arg.empty() && arg[0] != '-' && folder.empty()) folder = arg;
        else return usage(2);
    }
    if (folder.empty()) return usage(2);

    try {
        // The text is checked before anything is written.
        const ondrel::test::ToneSpeech speech =
            wav.empty() ? ondrel::test::ToneSpeech{} : ondrel::test::synthesizeToneSpeech(text);
        ondrel::test::writeToneBundle(folder, options);
        std::printf("Wrote the tone bundle to %s\n", folder.c_str());
        if (!wav.empty()) {
            const std::vector<std::uint8_t> bytes = solvane::AudioWAV::data(speech.samples, 16000.0, false);
            std::ofstream out(wav, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            out.close();
            if (!out) throw std::runtime_error("cannot write " + wav);
            std::printf("Wrote %s (%.2f s), which transcribes to \"%s\"\n", wav.c_str(),
                        static_cast<double>(speech.samples.size()) / 16000.0, text.c_str());
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make-tone-bundle: %s\n", error.what());
        return 1;
    }
    return 0;
}
