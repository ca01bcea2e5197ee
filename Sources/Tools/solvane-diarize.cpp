// solvane-diarize: who speaks when in an audio file, with one of the package's diarizers.
//
//   solvane-diarize [--method M] [--model-dir DIR] [--threshold T] [--speakers known.json]
//                   [--save-speakers out.json] [--rttm] <audio file>
//
// Prints one line per speaker segment ("start end speaker", seconds, plus the diarizer's own columns), or
// with --rttm the segments as RTTM lines whose file id is the audio file's name without its extension.
// Each diarizer is one row of the method table below: its name, its help text and the function that runs it.
#include "Solvane/Diarizer/Clustering/Speaker.hpp"
#include "Solvane/Diarizer/Core/DiarizerManager.hpp"
#include "Solvane/Diarizer/Core/DiarizerModels.hpp"
#include "Solvane/Diarizer/Core/RTTM.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/AudioConverter.hpp"
#include "Solvane/Shared/Download/DownloadProgress.hpp"

#include "Platform/Foundation/Json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace solvane;

struct Options {
    std::string audio;
    std::optional<std::string> modelDir;
    std::optional<float> threshold;
    std::optional<std::string> speakers;
    std::optional<std::string> saveSpeakers;
    bool rttm = false;
};

// One printed segment: start, end, speaker, then the diarizer's extra columns.
struct Line {
    double start = 0.0;
    double end = 0.0;
    std::string speaker;
    std::vector<double> extra;
};

class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One line on standard error, redrawn in place.
class ProgressBar {
  public:
    void operator()(const DownloadProgress& p) {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        const double f = std::clamp(p.fractionCompleted, 0.0, 1.0);
        if (f < 1.0 && drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        drawn_ = true;
        const int width = 30;
        const int filled = static_cast<int>(f * width + 0.5);
        std::fprintf(stderr, "\r[%s%s] %5.1f%%", std::string(filled, '#').c_str(),
                     std::string(width - filled, '.').c_str(), f * 100.0);
        std::fflush(stderr);
    }
    void finish() {
        std::lock_guard lock(mutex_);
        if (drawn_) std::fputc('\n', stderr);
    }

  private:
    std::mutex mutex_;
    std::chrono::steady_clock::time_point last_{};
    bool drawn_ = false;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<Speaker> readSpeakers(const std::string& path) {
    const foundation::Json records = foundation::Json::parse(readFile(path));
    if (!records.is_array()) throw std::runtime_error(path + ": expected a JSON array of speaker records");
    std::vector<Speaker> speakers;
    for (const foundation::Json& record : records)
        speakers.push_back(Speaker::fromJson(record));
    return speakers;
}

void saveSpeakers(const std::string& path, const std::vector<Speaker>& speakers) {
    foundation::OrderedJson records = foundation::OrderedJson::array();
    for (const Speaker& speaker : speakers)
        records.push_back(speaker.toJson());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << records.dump(2) << '\n';
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<Line> runStreaming(const Options& options, const std::vector<float>& samples) {
    DiarizerConfig config;
    if (options.threshold) config.clusteringThreshold = *options.threshold;
    ProgressBar bar;
    const ProgressHandler progress = [&](const DownloadProgress& p) { bar(p); };
    DiarizerModels models =
        options.modelDir
            ? DiarizerModels::download(std::filesystem::path(*options.modelDir) / folderName(Repo::diarizer),
                                       nullptr, progress)
            : DiarizerModels::load(std::nullopt, nullptr, progress);
    bar.finish();

    DiarizerManager manager(config);
    manager.initialize(std::move(models));
    if (options.speakers) manager.initializeKnownSpeakers(readSpeakers(*options.speakers));
    const DiarizationResult result = manager.performCompleteDiarization(samples);
    if (options.saveSpeakers) saveSpeakers(*options.saveSpeakers, manager.speakerManager.getSpeakerList());

    std::vector<Line> lines;
    for (const TimedSpeakerSegment& s : result.segments)
        lines.push_back({s.startTimeSeconds, s.endTimeSeconds, s.speakerId, {s.qualityScore}});
    return lines;
}

struct Method {
    std::string_view name;
    std::string_view help;
    std::vector<Line> (*run)(const Options&, const std::vector<float>&);
};

const std::array kMethods{
    Method{"streaming", "10 s chunks, speaker ids matched across chunks; fourth column: segment quality",
           runStreaming},
};

constexpr std::string_view kDefaultMethod = "streaming";

void usage(std::FILE* to) {
    std::fputs(
        "usage: solvane-diarize [--method M] [--model-dir DIR] [--threshold T] [--speakers known.json]\n"
        "                       [--save-speakers out.json] [--rttm] <audio file>\n"
        "\n"
        "Finds who speaks when in an audio file (any format the audio front end reads; converted to\n"
        "16 kHz mono). Prints one line per segment: start and end in seconds, the speaker, and the\n"
        "method's own columns.\n"
        "  --method M              the diarizer (default streaming):\n",
        to);
    for (const Method& method : kMethods)
        std::fprintf(to, "                            %-10s %s\n", std::string(method.name).c_str(),
                     std::string(method.help).c_str());
    std::fputs(
        "  --model-dir DIR         models folder holding the diarizer's repository folder (default: the\n"
        "                          package's models folder, fetching missing models)\n"
        "  --threshold T           cosine distance within which voices are the same speaker (default 0.7)\n"
        "  --speakers FILE         enrol known speakers from a JSON array of speaker records first\n"
        "  --save-speakers FILE    write the speaker database as a JSON array of records after the run\n"
        "  --rttm                  print RTTM lines instead\n",
        to);
}

Options parseArguments(int argc, char** argv, std::string& method) {
    Options options;
    std::optional<std::string> audio;
    const auto value = [&](int& i, std::string_view name) {
        if (i + 1 >= argc) throw UsageError(std::string(name) + " needs a value");
        return std::string(argv[++i]);
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--method") {
            method = value(i, arg);
        } else if (arg == "--model-dir") {
            options.modelDir = value(i, arg);
        } else if (arg == "--threshold") {
            const std::string text = value(i, arg);
            float threshold = 0.0f;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), threshold);
            if (ec != std::errc() || end != text.data() + text.size() ||
                !(threshold > 0.0f && threshold <= 2.0f)) {
                throw UsageError("--threshold takes a cosine distance above 0 and at most 2");
            }
            options.threshold = threshold;
        } else if (arg == "--speakers") {
            options.speakers = value(i, arg);
        } else if (arg == "--save-speakers") {
            options.saveSpeakers = value(i, arg);
        } else if (arg == "--rttm") {
            options.rttm = true;
        } else if (!arg.empty() && arg[0] != '-' && !audio) {
            audio = std::string(arg);
        } else {
            throw UsageError("unexpected argument \"" + std::string(arg) + "\"");
        }
    }
    if (!audio) throw UsageError("no audio file given");
    options.audio = *audio;
    return options;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        }
    }
    std::string methodName(kDefaultMethod);
    Options options;
    const Method* method = nullptr;
    try {
        options = parseArguments(argc, argv, methodName);
        for (const Method& m : kMethods) {
            if (m.name == methodName) method = &m;
        }
        if (!method) throw UsageError("unknown method \"" + methodName + "\"");
    } catch (const UsageError& e) {
        std::fprintf(stderr, "solvane-diarize: %s\n", e.what());
        usage(stderr);
        return 2;
    }

    try {
        const std::vector<float> samples = AudioConverter().resampleAudioFile(options.audio);
        const std::vector<Line> lines = method->run(options, samples);
        if (options.rttm) {
            std::vector<DERSpeakerSegment> segments;
            for (const Line& line : lines)
                segments.push_back({line.speaker, line.start, line.end});
            std::fputs(RTTM::format(segments, std::filesystem::path(options.audio).stem().string()).c_str(),
                       stdout);
            return 0;
        }
        for (const Line& line : lines) {
            std::printf("%.3f %.3f %s", line.start, line.end, line.speaker.c_str());
            for (const double extra : line.extra)
                std::printf(" %.3f", extra);
            std::printf("\n");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "solvane-diarize: %s\n", e.what());
        return 1;
    }
    return 0;
}
