// engine-session: prints the command lines of one dictation session for OndrelNemotron: "start", the
// audio of a sound file (converted to 16 kHz mono) in 20 ms "audio" commands, "finish". Pipe it into
// the engine to dictate a file: engine-session speech.wav | OndrelNemotron --model-dir <bundle>
#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Tools/Support/Arguments.hpp"
#include "Tools/Support/AudioInput.hpp"
#include "Tools/Support/Command.hpp"
#include "Tools/Support/JsonText.hpp"
#include "Tools/Support/ExitStatus.hpp"
#include "Tools/Support/OptionBounds.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Help goes to standard output with status 0; a missing sound file prints this to standard error
// with status 2.
constexpr const char* kUsage =
    "usage: engine-session <sound-file> [--session <id>] [--frame-ms <ms>]\n"
    "Prints start, the file's audio in audio commands and finish.\n"
    "  --session ID    the session's id (default demo)\n"
    "  --frame-ms MS   audio per command in milliseconds, 1 to 60000 (default 20)\n";

// Each command is written as one JSON text followed by a newline, so the engine can read the
// session one line at a time.
void printLine(const foundation::Json& command) {
    const std::string line = tools::jsonText(command) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
}

int run(int argc, char** argv) {
    std::string file, session = "demo";
    long frameMs = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Only one positional argument is taken. A second one, and any word starting with '-'
        // (including a lone "-"), is refused as unknown.
        if (arg == "-h" || arg == "--help") return std::fputs(kUsage, stdout), 0;
        if (arg == "--session" && i + 1 < argc) session = argv[++i];
        else if (arg == "--frame-ms" && i + 1 < argc) frameMs = tools::boundedNumber(arg, argv[++i], 1L, 60000L);
        else if (arg == "--session" || arg == "--frame-ms") throw tools::missingValue(arg);
        else if (!arg.empty() && arg[0] != '-' && file.empty()) file = arg;
        else throw tools::unknownArgument(arg);
    }
    if (file.empty()) return std::fputs(kUsage, stderr), 2;
    const std::vector<float> samples = tools::readAudio(file);
    // The audio arrives at 16 kHz, so each millisecond is 16 samples; the default 20 ms gives 320
    // samples per command.
    const std::size_t frame = static_cast<std::size_t>(frameMs) * 16;
    printLine({{"type", "start"}, {"session", session}});
    for (std::size_t at = 0; at < samples.size(); at += frame) {
        // The last command carries whatever is left: 1000 samples at 320 per command give 320,
        // 320, 320 and 40. An empty file prints only start and finish.
        const std::size_t count = std::min(frame, samples.size() - at);
        std::vector<std::uint8_t> bytes(count * 4);
        // The float samples are sent as their raw bytes, four per sample in the machine's byte
        // order, so 320 samples become 1280 bytes before base64.
        std::memcpy(bytes.data(), samples.data() + at, bytes.size());
        printLine({{"type", "audio"}, {"session", session}, {"audio", foundation::base64::encode(bytes)}});
    }
    printLine({{"type", "finish"}, {"session", session}});
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return tools::runCommand("engine-session", [&] { return run(argc, argv); });
}
