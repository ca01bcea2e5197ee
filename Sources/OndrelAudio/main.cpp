// OndrelAudio: captures the default microphone as 16 kHz mono float frames on standard output.
#include "OndrelAudio/CaptureSession.hpp"
#include "OndrelAudio/Helper.hpp"

#include <cstdio>
#include <string_view>

namespace {

constexpr const char* kUsage =
    "usage: OndrelAudio\n"
    "       OndrelAudio --help\n"
    "\n"
    "Records the default microphone (through PulseAudio or PipeWire) and writes binary frames on standard\n"
    "output: a type byte (A audio, S status), the payload length as 32-bit little-endian, the payload (audio:\n"
    "32-bit float samples, mono, 16 kHz; status: one JSON object). While Bluetooth plays it records from a\n"
    "wired microphone when there is one, unless OD_AUDIO_PREFER_WIRED=0. The end of standard input, or a\n"
    "failed write to standard output, stops it with status 0. Standard-error lines begin with \"[audio-helper] \".\n";

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
        }
    }
    ondrelaudio::targetSampleRate = 16000.0;
    ondrelaudio::runHelper();
}
