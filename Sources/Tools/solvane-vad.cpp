// solvane-vad: finds the speech in an audio file with the voice activity model.
//
//   solvane-vad [--model-dir DIR] [--threshold P] [--stream] [--digits N] <audio file>
//
// Prints one line per speech segment ("start end", seconds), or with --stream feeds the audio in chunks of
// 4,096 samples and prints each "start T" and "end T" event as it happens. DIR is a models folder holding the
// model's repository folder, loaded as it is (read only); without it the package's models folder is used, and a
// missing model is fetched with a progress bar on standard error.
#include "Platform/CoreML/MLModel.hpp"
#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/Download/DownloadProgress.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Solvane/VAD/VadManager.hpp"
#include "Tools/Support/Arguments.hpp"
#include "Tools/Support/AudioInput.hpp"
#include "Tools/Support/Command.hpp"
#include "Tools/Support/ExitStatus.hpp"
#include "Tools/Support/ModelFolder.hpp"
#include "Tools/Support/OutputFile.hpp"
#include "Tools/Support/ProgressBar.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace solvane;
using tools::ProgressBar;

constexpr const char* kUsage =
    "usage: solvane-vad [--model-dir DIR] [--threshold P] [--stream] [--digits N] <audio file>\n"
    "\n"
    "Finds the speech in an audio file (any format the audio front end reads; converted to 16 kHz mono).\n"
    "Prints one line per speech segment: its start and end in seconds.\n"
    "  --model-dir DIR  models folder holding the voice model's repository folder, used as it is (default:\n"
    "                   the package's models folder, fetching the model when it is missing)\n"
    "  --threshold P    speech probability from which a chunk is speech, 0 to 1 (default 0.85)\n"
    "  --stream         feed 4,096-sample chunks one by one and print each \"start T\" / \"end T\" event;\n"
    "                   speech still running at the end of the input ends at its last sample\n"
    "  --digits N       decimal digits of the printed times, 0 to 9 (default 3)\n";

int usage(int code) {
    std::fputs(kUsage, code == 0 ? stdout : stderr);
    return code;
}

template <typename T> bool parse(std::string_view text, T& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

int run(int argc, char** argv) {
    std::optional<std::string> modelDir;
    std::optional<std::string> audio;
    float threshold = VadConfig::defaultConfig().defaultThreshold;
    int digits = 3;
    bool stream = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") return usage(0);
        if (arg == "--stream") {
            stream = true;
        } else if (arg == "--model-dir") {
            if (i + 1 >= argc) throw tools::missingValue(arg);
            modelDir = argv[++i];
        } else if (arg == "--threshold") {
            if (i + 1 >= argc || !parse(argv[++i], threshold) || !(threshold >= 0.0f && threshold <= 1.0f)) {
                std::fputs("solvane-vad: --threshold takes a probability from 0 to 1\n", stderr);
                return 2;
            }
        } else if (arg == "--digits") {
            if (i + 1 >= argc || !parse(argv[++i], digits) || digits < 0 || digits > 9) {
                std::fputs("solvane-vad: --digits takes a whole number from 0 to 9\n", stderr);
                return 2;
            }
        } else if (!arg.empty() && arg[0] != '-' && !audio) {
            audio = std::string(arg);
        } else {
            throw tools::unknownArgument(arg);
        }
    }
    if (!audio) return usage(2);

    const std::vector<float> samples = tools::readAudio(*audio); // refused input ends the run before any load
    VadConfig config;
    config.defaultThreshold = threshold;
    ProgressBar bar;
    const tools::ModelFolder folder = tools::resolveModelFolder(modelDir, false, {});
    const std::unique_ptr<VadManager> vad = tools::loadModels(folder, [&]() -> std::unique_ptr<VadManager> {
        if (!folder.userNamed) return VadManager::load(config, bar.handler());
        const std::string file(ModelNames::VAD::sileroVadFile);
        const auto models = ModelHub::loadModels(Repo::vad, {file}, folder.path, config.computeUnits,
                                                 std::nullopt, bar.handler());
        const auto found = models.find(file);
        if (found == models.end() || !found->second) throw VadError::modelLoadingFailed();
        return std::make_unique<VadManager>(config, found->second);
    });
    bar.finish();

    try {
        if (!stream) {
            for (const VadSegment& segment : vad->segmentSpeech(samples)) {
                std::printf("%.*f %.*f\n", digits, segment.startTime, digits, segment.endTime);
            }
            return 0;
        }
        VadStreamState state = vad->makeStreamState();
        const auto chunk = static_cast<std::size_t>(VadManager::chunkSize);
        for (std::size_t at = 0; at < samples.size(); at += chunk) {
            const std::span<const float> piece(samples.data() + at, std::min(chunk, samples.size() - at));
            const VadStreamResult result = vad->processStreamingChunk(
                piece, state, VadSegmentationConfig::defaultConfig(), true, digits);
            if (result.event) {
                std::printf("%s %.*f\n", result.event->isStart() ? "start" : "end", digits,
                            *result.event->time);
                if (!tools::flushStandardOutput()) break; // the check at the end names the reason
            }
            state = result.state;
        }
        // Speech running to the end of the input ends there, as in the file mode.
        if (const auto last = VadManager::finishStream(state, true, digits))
            std::printf("end %.*f\n", digits, *last->time);
    } catch (const tools::ToolError& e) {
        std::fprintf(stderr, "solvane-vad: %s\n", e.what());
        return e.exitCode();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "solvane-vad: %s\n", e.what());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return tools::runCommand("solvane-vad", [&] { return run(argc, argv); });
}
