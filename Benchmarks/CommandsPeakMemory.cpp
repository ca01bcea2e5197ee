// Peak memory of the commands on inputs where a number in a file or option once decided how much memory a
// run took: RTTM segments ending at 10^7 s or starting at 10^9 s, a step of 1 ns, crowds of speakers (each
// one a row of activity per frame, and the speaker mapping a square of them), Supertonic3 voice styles asking
// for 2 s and 300 s per character and 10^9 denoising steps, make-tone-bundle asked for 20,000 tone words or
// 10^9 s of speech, Kokoro Mandarin text of 16,000 and 50,000 digits (time too: read in linear time). Beside
// them, runs of a normal size (an hour of turns, ten minutes of tone speech through solvane-vad and the
// SenseVoice and Paraformer windows, two hours of a tone conversation through solvane-diarize) and the
// largest scoring solvane-der accepts.
//
// Each case runs the release command once as a child process and reports its peak resident memory (ru_maxrss
// from wait4) and exit status as counters, and the first line of its standard error as the label; a status
// other than the expected one, or a peak above the case's ceiling, is marked in the label. The time is the
// child's wall time. Every child runs under an address-space limit of 4 GiB, so that a regression ends with
// an allocation failure (exit 1 where the table expects another status) instead of taking the shared
// machine's memory.
#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Shared/AudioWAV.hpp"
#include "Support/SenseVoiceToneBundle.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr rlim_t kAddressSpaceLimit = rlim_t{4} << 30;

fs::path binFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct ChildRun {
    int status = -1;       // exit status, or -1 when the child ended by a signal
    double peakMiB = 0.0;  // ru_maxrss
    double seconds = 0.0;  // wall time
    std::string errorLine; // first line of standard error
};

// Runs bin/<args[0]> with the other arguments and `environment` added to this process's, standard output
// to /dev/null and standard error to `errorFile`.
ChildRun runChild(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                  const fs::path& errorFile) {
    const std::string program = (binFolder() / args.front()).string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string errorPath = errorFile.string();

    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot start " + program);
    if (pid == 0) {
        const rlimit limit{kAddressSpaceLimit, kAddressSpaceLimit};
        ::setrlimit(RLIMIT_AS, &limit);
        const int out = ::open("/dev/null", O_WRONLY);
        const int err = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) throw std::runtime_error("cannot wait for " + program);
    ChildRun run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    const std::string error = contents(errorFile);
    run.errorLine = error.substr(0, error.find('\n'));
    return run;
}

// The inputs, made once in a temporary folder: RTTM files, tone model bundles and ten minutes of tone speech.
struct Inputs {
    std::unique_ptr<foundation::ScopedTemporaryDirectory> dir;
    fs::path path(const std::string& name) const { return dir->path() / name; }
};

// "S" + number, appended: GCC 12 sees a false overlap (-Wrestrict) in "S" + std::to_string(n).
std::string numbered(const char* prefix, int n) { return std::string(prefix).append(std::to_string(n)); }

std::string speakerLine(const std::string& speaker, double start, double duration) {
    char line[160];
    std::snprintf(line, sizeof line, "SPEAKER rec 1 %.9g %.9g <NA> <NA> %s <NA> <NA>\n", start, duration, speaker.c_str());
    return line;
}

// An hour of 5 s turns among four speakers; the hypothesis moves every boundary by 0.3 s and renames them.
std::string hourOfTurns(bool hypothesis) {
    std::string text;
    for (int turn = 0; turn < 720; ++turn)
        text += speakerLine(numbered(hypothesis ? "h" : "r", (turn + (hypothesis ? 1 : 0)) % 4),
                            turn * 5.0 + (hypothesis ? 0.3 : 0.0), 4.8);
    return text;
}

void makeBundle(const Inputs& in, const std::vector<std::string>& args) {
    const auto run = runChild(args, {}, in.path("make-tone-bundle.err"));
    if (run.status != 0) throw std::runtime_error("make-tone-bundle failed: " + run.errorLine);
}

// A copy of the Supertonic3 tone bundle whose voice M1 asks for `seconds` of speech per text position.
void supertonicVoice(const Inputs& in, const std::string& name, double seconds) {
    fs::copy(in.path("supertonic3"), in.path(name), fs::copy_options::recursive);
    const fs::path style = in.path(name) / "supertonic3/voice_styles/M1.json";
    foundation::Json value = foundation::Json::parse(contents(style));
    value["style_dp"]["data"][0][0][0] = seconds;
    write(style, value.dump());
}

void writeInputs(const Inputs& in) {
    write(in.path("ref.rttm"), speakerLine("A", 0.0, 2.0));
    write(in.path("end-1e7.rttm"), speakerLine("A", 1e7, 1.0));
    write(in.path("start-1e9.rttm"), speakerLine("A", 1e9, 1.0));
    // The most the default step of 10 ms accepts: two speakers over just under 10^8 frames, 2 x 10^8 cells.
    write(in.path("largest.rttm"), speakerLine("A", 0.0, 500'000.0) + speakerLine("B", 500'000.0, 499'999.0));
    write(in.path("hour-ref.rttm"), hourOfTurns(false));
    write(in.path("hour-hyp.rttm"), hourOfTurns(true));
    // 100 speakers over almost 10^8 frames: 10^10 activity cells.
    std::string many;
    for (int s = 0; s < 100; ++s) many += speakerLine(numbered("S", s), s * 9'999.0, 9'999.0);
    write(in.path("speakers-100.rttm"), many);
    // 20,000 speakers of one second each: a 20,000 x 20,000 assignment.
    std::string labels;
    for (int s = 0; s < 20'000; ++s) labels += speakerLine(numbered("L", s), 0.0, 1.0);
    write(in.path("speakers-20000.rttm"), labels);

    std::vector<int> tones; // ten minutes of tone words, 240 ms bursts 180 ms apart
    for (int i = 0; i < 1430; ++i) tones.push_back((i * 5 + i / 6) % ondrel::test::utteranceToneCount);
    const auto wav = solvane::AudioWAV::data(ondrel::test::utteranceToneSpeech({.tones = tones}), 16000.0, false);
    write(in.path("ten-minutes.wav"), std::string(wav.begin(), wav.end()));

    for (const std::string family : {"vad", "sensevoice", "paraformer"})
        makeBundle(in, {"make-tone-bundle", "--family", family, in.path(family).string()});
    makeBundle(in, {"make-tone-bundle", "--family", "supertonic3", in.path("supertonic3").string(),
                    "--duration-scale", "0.05"});
    supertonicVoice(in, "supertonic3-at-cap", 0.95); // just under the cap of 1 s a character
    supertonicVoice(in, "supertonic3-2s", 2.0);      // over it, though far under the chunk's 120 s
    supertonicVoice(in, "supertonic3-300", 300.0);   // the style that once made 6,000 s
    makeBundle(in, {"make-tone-bundle", "--family", "kokoro", in.path("kokoro/solvane/Models").string()});
    makeBundle(in, {"make-tone-bundle", "--family", "offline-diarizer", in.path("offline-diarizer").string()});
    makeBundle(in, {"make-tone-bundle", "--family", "conversation", in.path("two-hours").string(), "--seconds",
                    "7200"});
}

// `count` tone words of the English tone bundle, or `count` digits.
std::string toneWords(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += i % 2 ? "re " : "do ";
    return text;
}
std::string digits(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += static_cast<char>('0' + (i * 7) % 10);
    return text;
}

// The inputs are written by a child process: a child's peak counts the memory it had when it was forked, so
// this process stays as small as it started rather than keeping the heap that writing them grew.
const Inputs& inputs() {
    static const Inputs made = [] {
        Inputs in;
        in.dir = std::make_unique<foundation::ScopedTemporaryDirectory>("bench-peak-memory");
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("cannot fork");
        if (pid == 0) {
            try {
                writeInputs(in);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "bench_CommandsPeakMemory: %s\n", e.what());
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) throw std::runtime_error("cannot wait for the inputs");
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the inputs could not be made");
        return in;
    }();
    return made;
}

struct Case {
    std::string name;
    std::vector<std::string> args; // "{}/" starts a path in the inputs' folder
    std::string bundle;            // the Supertonic3 runs' bundle, their cache folder too
    int expected;                  // exit status
    double ceilingMiB;
};

std::vector<Case> cases() {
    const std::vector<std::string> say = {"solvane-say", "--model", "supertonic3", "--text", "Hello world.",
                                          "--lang", "en", "--cpu-only", "--out", "{}/say.wav", "--models-dir"};
    const auto with = [](std::vector<std::string> a, const std::vector<std::string>& more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    return {
        // Item 5: solvane-der; its help first, for the memory any command run starts with.
        {"der/help", {"solvane-der", "--help"}, "", 0, 64},
        {"der/hour_of_turns", {"solvane-der", "{}/hour-ref.rttm", "{}/hour-hyp.rttm"}, "", 0, 64},
        {"der/end_1e7s", {"solvane-der", "{}/ref.rttm", "{}/end-1e7.rttm"}, "", 4, 64},
        {"der/step_1e-9", {"solvane-der", "--step", "1e-9", "{}/ref.rttm", "{}/ref.rttm"}, "", 2, 64},
        {"der/start_1e9s", {"solvane-der", "{}/ref.rttm", "{}/start-1e9.rttm"}, "", 4, 64},
        {"der/largest_accepted", {"solvane-der", "{}/largest.rttm", "{}/largest.rttm"}, "", 0, 512},
        {"der/100_speakers_1e6s", {"solvane-der", "{}/ref.rttm", "{}/speakers-100.rttm"}, "", 4, 64},
        {"der/20000_speakers", {"solvane-der", "{}/speakers-20000.rttm", "{}/speakers-20000.rttm"}, "", 4, 64},
        // Item 6 and the normal size: ten minutes of audio.
        {"vad/ten_minutes", {"solvane-vad", "--model-dir", "{}/vad", "{}/ten-minutes.wav"}, "", 0, 512},
        {"transcribe/sensevoice_ten_minutes",
         {"solvane-transcribe", "--family", "sensevoice", "--model-dir", "{}/sensevoice", "{}/ten-minutes.wav"}, "", 0, 512},
        {"transcribe/paraformer_ten_minutes",
         {"solvane-transcribe", "--family", "paraformer", "--model-dir", "{}/paraformer", "{}/ten-minutes.wav"}, "", 0, 512},
        // Offline diarization of two hours of 16 kHz audio: within 1.3 times the one copy of its samples
        // (115,200,000 floats, 439.5 MiB) and the tone models (0.2 MiB).
        {"diarize/offline_two_hours",
         {"solvane-diarize", "--model-dir", "{}/offline-diarizer", "--rttm", "{}/two-hours/conversation.wav"}, "", 0,
         572},
        // Item 4: Supertonic3 durations and steps.
        {"say/supertonic3_normal", with(say, {"{}/supertonic3"}), "supertonic3", 0, 512},
        {"say/supertonic3_at_duration_cap", with(say, {"{}/supertonic3-at-cap"}), "supertonic3-at-cap", 0, 512},
        {"say/supertonic3_2s_per_character", with(say, {"{}/supertonic3-2s"}), "supertonic3-2s", 1, 512},
        {"say/supertonic3_300s_per_character", with(say, {"{}/supertonic3-300"}), "supertonic3-300", 1, 512},
        {"say/supertonic3_steps_1e9", with(say, {"{}/supertonic3", "--steps", "1000000000"}), "supertonic3", 2, 512},
        // Texts and numbers that decide the work of make-tone-bundle and of Kokoro's Mandarin front end.
        {"make-tone-bundle/english_hour_of_words",
         {"make-tone-bundle", "{}/tones", "--wav", "{}/tones.wav", "--text", toneWords(5624)}, "", 0, 384},
        {"make-tone-bundle/english_20000_words",
         {"make-tone-bundle", "{}/tones", "--wav", "{}/tones.wav", "--text", toneWords(20000)}, "", 2, 64},
        {"make-tone-bundle/unified_1e9_seconds",
         {"make-tone-bundle", "{}/unified", "--family", "unified", "--wav", "{}/u.wav", "--seconds", "1e9"}, "", 2,
         64},
        {"say/kokoro_mandarin_16000_digits",
         {"solvane-say", "--model", "kokoro", "--variant", "mandarin", "--compute-units", "cpu-only",
          "--print-phonemes", digits(16000)},
         "kokoro", 0, 512},
        {"say/kokoro_mandarin_50000_digits",
         {"solvane-say", "--model", "kokoro", "--variant", "mandarin", "--compute-units", "cpu-only",
          "--print-phonemes", digits(50000)},
         "kokoro", 0, 512},
    };
}

void BM_CommandPeakMemory(benchmark::State& state, const Case& c) {
    const Inputs& in = inputs();
    std::vector<std::string> args;
    for (const auto& a : c.args)
        args.push_back(a.starts_with("{}/") ? in.path(a.substr(3)).string() : a);
    std::vector<std::string> environment = {"CI=true"};
    if (!c.bundle.empty()) environment.push_back("XDG_CACHE_HOME=" + in.path(c.bundle).string());
    ChildRun run;
    for (auto _ : state) {
        run = runChild(args, environment, in.path("command.err"));
        state.SetIterationTime(run.seconds);
    }
    state.counters["peak_MiB"] = run.peakMiB;
    state.counters["exit"] = run.status;
    state.counters["ceiling_MiB"] = c.ceilingMiB;
    std::string label;
    if (run.status != c.expected) label += "UNEXPECTED exit (expected " + std::to_string(c.expected) + ") ";
    if (run.peakMiB > c.ceilingMiB) label += "ABOVE CEILING ";
    label += run.errorLine.substr(0, 160);
    state.SetLabel(label);
}

[[maybe_unused]] const bool registered = [] {
    for (const Case& c : cases())
        benchmark::RegisterBenchmark(std::string("BM_CommandPeakMemory/").append(c.name).c_str(), BM_CommandPeakMemory, c)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    return true;
}();

} // namespace
