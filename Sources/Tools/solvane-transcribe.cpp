// solvane-transcribe: transcribes audio files with one of the package's batch speech recognizers.
//
//   solvane-transcribe [--family tdt] [--model-dir DIR | --download] [--version V] [--int4] [--language CODE]
//                      [--concurrency N] [--dual-decode] [--no-mel-context] [--timings] [--json] FILE...
//   solvane-transcribe --family cohere --model-dir DIR [--language CODE] [cohere options] <audio file>
//   solvane-transcribe --family sensevoice|paraformer [--precision P] [--model-dir DIR] <audio file>
//
// Each model family is one function (`tdtMain`, `cohereMain`, ...) behind the --family switch that reads its
// own options. Exit statuses: 0 done, 1 transcription failed, 2 bad arguments, 3 models missing or
// unloadable, 4 audio unreadable.
#include "Platform/AVFAudio/AVAudioFormat.hpp"
#include "Solvane/ASR/Cohere/CoherePipeline.hpp"
#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Solvane/ASR/Paraformer/ParaformerManager.hpp"
#include "Solvane/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "Solvane/Shared/AudioSourceFactory.hpp"
#include "Solvane/Shared/Download/DownloadProgress.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Solvane/Shared/NumberFormat.hpp"
#include "Tools/Support/Arguments.hpp"
#include "Tools/Support/AudioInput.hpp"
#include "Tools/Support/Command.hpp"
#include "Tools/Support/JsonText.hpp"
#include "Tools/Support/ExitStatus.hpp"
#include "Tools/Support/JsonTimes.hpp"
#include "Tools/Support/ModelFolder.hpp"
#include "Tools/Support/OptionBounds.hpp"
#include "Tools/Support/OutputFile.hpp"
#include "Tools/Support/ProgressBar.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace solvane;
using tools::ProgressBar;
namespace fs = std::filesystem;

// One help text serves all four families, and usage() prints all of it whatever --family was
// given. It has to be kept in step with the options each *Main function accepts and with the
// bounds that transcribeCohere checks.
constexpr const char* kUsage =
    "usage: solvane-transcribe [--family tdt] [--model-dir DIR | --download] [--version V] [--int4]\n"
    "                          [--language CODE] [--concurrency N] [--dual-decode] [--no-mel-context]\n"
    "                          [--timings] [--json] FILE...\n"
    "       solvane-transcribe --family cohere --model-dir DIR [--language CODE] [cohere options] <audio file>\n"
    "       solvane-transcribe --family sensevoice|paraformer [--precision P] [--model-dir DIR]\n"
    "                          <audio file>\n"
    "\n"
    "Transcribes audio files (WAV, FLAC, Ogg or MP3; converted to 16 kHz mono).\n"
    "  --family F        model family: tdt (the default), cohere, sensevoice or paraformer\n"
    "tdt (Parakeet TDT; prints for each file the text, confidence, duration, processing time and real-time\n"
    "factor; files longer than 15 s are chunked and decoded on several threads):\n"
    "  --model-dir DIR   the version's repository folder, or a models folder holding it (default: the\n"
    "                    package's models folder, fetched from the model hub when models are missing)\n"
    "  --download        with --model-dir: fetch missing or damaged models into DIR from the model hub\n"
    "                    ($REGISTRY_URL, else the public hub)\n"
    "  --version V       v2, v3 (the default), tdt-ctc-110m or tdt-ja\n"
    "  --int4            v3: the 4-bit encoder\n"
    "  --language CODE   v3: keep tokens in this language's script (en, de, fr, ru, ...)\n"
    "  --concurrency N   long audio: chunks decoded at once (default 4)\n"
    "  --dual-decode     v3 with --no-mel-context: choose the chunk layout by probing three\n"
    "  --no-mel-context  long audio: chunks without the frame of audio before their start\n"
    "  --timings         also print token and word timings\n"
    "  --json            print each result as one line of JSON instead: {\"file\": FILE, \"result\": {...}}\n"
    "                    (with --timings the result holds tokenTimings and wordTimings)\n"
    "  Exit status: 0 done, 1 transcription failed, 2 bad arguments, 3 models missing or unloadable,\n"
    "  4 audio unreadable.\n"
    "cohere (\"cohere_encoder.mlmodelc\", a decoder and \"vocab.json\" in DIR; audio of any length, in 35 s\n"
    "windows every 30 s; languages en fr de es it pt nl pl el ar ja zh vi ko; prints the text):\n"
    "  --model-dir DIR         folder holding the models (required)\n"
    "  --language CODE         the language spoken (default en)\n"
    "  --decoder V             v2 (static self-attention mask, the default) or v1\n"
    "  --max-new-tokens N      tokens generated per window at most, -10 or more (default 98: every decoder\n"
    "                          position)\n"
    "  --repetition-penalty P  divides the scores of tokens already seen, at least 1 (default 1: off)\n"
    "  --no-repeat-ngram N     bans repeating any N-gram, 0 or more (default 0: off)\n"
    "  --win-length N          mel analysis window in samples, 257 to 512 (default 400)\n"
    "  --mag-power P           exponent of the spectral magnitude, above 0 (default 2.0)\n"
    "  --log-guard G           added to each mel value before the logarithm, above 0 (default 2^-24)\n"
    "  --cmvn-epsilon E        added to each mel bin's standard deviation, above 0 (default 1e-5)\n"
    "  Exit status: 0 done, 1 transcription failed, 2 bad arguments, 3 models missing or unloadable,\n"
    "  4 audio unreadable.\n"
    "sensevoice (SenseVoice Small) and paraformer (Paraformer large, Chinese); audio of any length, in\n"
    "consecutive windows of at most 100 s (sensevoice) or 29.5 s (paraformer) cut at the quietest 60 ms\n"
    "near the limit; print the text:\n"
    "  --precision P     sensevoice: fp16 (the default), int8 or fp32; paraformer: fp16 (the default) or\n"
    "                    int8\n"
    "  --model-dir DIR   the model folder, loaded as it is (default: the family's folder in the package's\n"
    "                    models folder, fetched from the model hub when models are missing)\n"
    "  Exit status: 0 done, 1 transcription failed, 2 bad arguments, 3 models missing or unloadable,\n"
    "  4 audio unreadable.\n";

// The help flag reaches this with 0, so the text goes to standard output. A missing audio file
// reaches it with 2, so the text goes to standard error. The code is returned unchanged, so
// callers can write `return usage(2)`.
int usage(int code) {
    std::fputs(kUsage, code == 0 ? stdout : stderr);
    return code;
}

// Writes one error line to standard error, prefixed with the command name. It returns the given
// status so callers can either return it directly or fold it into a running status with std::max.
int fail(int code, const std::string& message) {
    std::fprintf(stderr, "solvane-transcribe: %s\n", message.c_str());
    return code;
}

// Status 2 is the bad-arguments exit status listed in the usage text.
int badArgument(const std::string& message) { return fail(2, message); }

// "-" where an audio file is named: no family reads standard input.
int standardInputRefused() {
    return badArgument("\"-\": audio is read from files only, not from standard input; save it to a file and "
                       "name that");
}

// Parses the whole string. from_chars must succeed and consume every character, so "12x", "" and "
// 12" all give nullopt rather than a partial value. Out-of-range input gives nullopt too. For
// float, from_chars also accepts "inf" and "nan", so callers screen those themselves.
template <typename T> std::optional<T> parse(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// --- Parakeet TDT ------------------------------------------------------------------------------------------

struct TdtOptions {
    // When unset, transcribeTdt passes the version's default cache directory to resolveModelFolder
    // instead.
    std::optional<fs::path> modelDir;
    bool download = false;
    // Kept as text here and checked only in transcribeTdt through tdtVersion. An unknown version
    // is therefore reported only after every argument has been read.
    std::string version = "v3";
    bool int4 = false;
    // Set only through LanguageInfo::fromRawValue; nullopt is passed on to transcribe as it is.
    std::optional<Language> language;
    // tdtMain bounds this to 1..64 before it is passed into ASRConfig.
    int concurrency = 4;
    bool dualDecode = false;
    // Cleared by --no-mel-context; passed into ASRConfig next to dualDecode.
    bool melContext = true;
    bool timings = false;
    bool json = false;
    // Every argument not starting with '-', in command-line order; files are transcribed and
    // reported in this order.
    std::vector<fs::path> files;
};

// One result: with --json one line {"file", "result"} whatever the number of files (the result's token and
// word timings only with --timings); else the text and its figures, with "== FILE" before each of several.
// Times are given to the millisecond.
void printResult(const fs::path& file, const ASRResult& result, const TdtOptions& options, bool several) {
    // Word timings are built once from the token timings and used by both output forms. They stay
    // empty when --timings is off or the result carries no token timings.
    const std::vector<WordTiming> words =
        options.timings && result.tokenTimings ? buildWordTimings(*result.tokenTimings) : std::vector<WordTiming>{};
    if (options.json) {
        nlohmann::ordered_json json;
        // to_json gives the result's own fields. tokenTimings is then dropped without --timings,
        // and wordTimings is added only when there are token timings to build it from.
        to_json(json, result);
        if (!options.timings) {
            json.erase("tokenTimings");
        } else if (result.tokenTimings) {
            auto& list = json["wordTimings"] = nlohmann::ordered_json::array();
            for (const WordTiming& word : words)
                list.push_back(word);
        }
        // Only the field names listed here are rounded. A time field added to ASRResult must be
        // named here too before it is rounded in the JSON output.
        tools::roundTimes(json, {"duration", "processingTime", "startTime", "endTime", "preprocessorTime",
                                 "encoderTime", "decoderTime", "totalProcessingTime"});
        // ordered_json keeps "file" before "result" in the printed line. The result object is
        // moved in rather than copied.
        const nlohmann::ordered_json line{{"file", file.string()}, {"result", std::move(json)}};
        std::printf("%s\n", tools::jsonText(line).c_str());
        return;
    }
    // The "== FILE" header is printed only when more than one file was named, so output for a
    // single file is just the text and its figures.
    if (several) std::printf("== %s\n", file.string().c_str());
    std::printf("%s\n", result.text.c_str());
    // The real-time factor is duration divided by processing time. For example, 60 s of audio
    // processed in 2 s prints 30.0x. A zero processing time prints 0.0x instead of dividing by
    // zero.
    std::printf("confidence %.3f, duration %s s, processing %s s, %.1fx real time\n",
                static_cast<double>(result.confidence), formatSeconds(result.duration).c_str(),
                formatSeconds(result.processingTime).c_str(),
                result.processingTime > 0 ? result.duration / result.processingTime : 0.0);
    // The token and word lists need both --timings and token timings in the result; without
    // either, only the text and figures are printed.
    if (!options.timings || !result.tokenTimings) return;
    std::printf("tokens:\n");
    for (const TokenTiming& token : *result.tokenTimings)
        std::printf("  %8s %8s %5.3f %s\n", formatSeconds(token.startTime).c_str(),
                    formatSeconds(token.endTime).c_str(), static_cast<double>(token.confidence),
                    token.token.c_str());
    std::printf("words:\n");
    for (const WordTiming& word : words)
        std::printf("  %8s %8s %s\n", formatSeconds(word.startTime).c_str(), formatSeconds(word.endTime).c_str(),
                    word.word.c_str());
}

// The audio checked by the commands' reader; its length in 16 kHz samples as the recognizer estimates it.
double checkedSamples(const fs::path& file) {
    // transcribeTdt catches tools::ToolError around this call, reports the file and moves on to
    // the next one.
    const tools::AudioFileInfo info = tools::checkAudioFile(file);
    // Frames are scaled from the file's rate to 16 kHz and rounded up. For example, 441,000 frames
    // at 44,100 Hz give 160,000 samples, and 10 frames give ceil(3.63) = 4.
    return std::ceil(16000.0 / info.sampleRate * static_cast<double>(info.frames));
}

// Matches --version text exactly and case-sensitively; anything else gives nullopt, which
// transcribeTdt reports with status 2.
std::optional<AsrModelVersion> tdtVersion(std::string_view text) {
    if (text == "v2") return AsrModelVersion::v2;
    if (text == "v3") return AsrModelVersion::v3;
    if (text == "tdt-ctc-110m") return AsrModelVersion::tdtCtc110m;
    if (text == "tdt-ja") return AsrModelVersion::tdtJa;
    return std::nullopt;
}

// Checks the version options, loads the models once and builds one manager. It then transcribes
// each file in turn. A failing file does not stop the rest, and the returned status is the highest
// seen, so 4 (unreadable audio) outranks 1.
int transcribeTdt(const TdtOptions& options) {
    const auto version = tdtVersion(options.version);
    if (!version) return fail(2, "--version takes v2, v3, tdt-ctc-110m or tdt-ja, not \"" + options.version + "\"");
    // Checked after the version is known, so --int4 with v2, tdt-ctc-110m or tdt-ja gives status 2
    // before any model is touched.
    if (options.int4 && *version != AsrModelVersion::v3) return fail(2, "--int4 is for v3 only");
    const auto precision = options.int4 ? ParakeetEncoderPrecision::int4 : ParakeetEncoderPrecision::int8;
    // The repository folder name for this version; the loader below appends it to the model path
    // when the path does not already end in it.
    const std::string repoFolder = folderName(repo(*version));

    // --download and the version's default cache directory go to resolveModelFolder. Its userNamed
    // flag decides below whether models are fetched.
    const tools::ModelFolder source =
        tools::resolveModelFolder(options.modelDir, options.download, AsrModels::defaultCacheDirectory(*version));
    ProgressBar bar;
    // The loading step is handed to tools::loadModels as a callback; the bar passed to
    // downloadAndLoad receives the download progress.
    const AsrModels models = tools::loadModels(source, [&] {
        // A trailing separator leaves filename() empty, so the parent is taken first. For example,
        // "models/" becomes "models" and then "models/<repository folder>". This lets --model-dir
        // name either the repository itself or a models folder holding it.
        fs::path folder = source.path;
        if (folder.filename().empty()) folder = folder.parent_path();
        if (folder.filename() != repoFolder) folder /= repoFolder;
        // The package's folder, as every command's, is filled from the hub when first used.
        if (options.download || !source.userNamed)
            return AsrModels::downloadAndLoad(folder, nullptr, *version, precision, std::nullopt, bar.handler());
        // A folder named by the user without --download is only loaded; nothing is fetched into
        // it.
        return AsrModels::load(folder, nullptr, *version, precision);
    });
    // Closes the loading bar before any transcription output is printed.
    bar.finish();

    // ASRConfig is rebuilt from a default instance, so every field the command line does not set
    // keeps its default. Only concurrency, mel context and dual decode come from the options. The
    // argument order must follow ASRConfig's constructor.
    ASRConfig config;
    config = ASRConfig(config.sampleRate, config.tdtConfig, config.encoderHiddenSize, options.concurrency,
                       config.streamingEnabled, config.streamingThreshold, options.melContext, options.dualDecode);
    // One manager serves every file; only the decoder state is made anew per file.
    const auto manager = AsrManager::make(config, models);
    int status = 0;
    for (const fs::path& file : options.files) {
        double estimate = 0.0;
        try {
            // The estimate only decides whether a progress bar is drawn; transcribe reads the file
            // itself.
            estimate = checkedSamples(file);
        } catch (const tools::ToolError& e) {
            // A file that fails the check raises the running status and is skipped; the remaining
            // files are still transcribed.
            status = std::max(status, fail(e.exitCode(), e.what()));
            continue;
        }
        // Long input reports on the progress stream; the transcription ends the stream either way. Input
        // within a second of one window is left without a bar, so that the bar never waits for a stream
        // that a single-window transcription leaves open.
        ProgressBar bar;
        std::jthread progress;
        if (estimate > static_cast<double>(AsrManager::singleWindowSamples) + 16000.0) {
            // The progress stream is fetched on this thread before transcribe starts. The drawing
            // thread then reads it until next() returns empty.
            progress = std::jthread([&bar, stream = manager->transcriptionProgressStream()] {
                try {
                    while (const auto value = stream->next())
                        bar.draw(*value);
                } catch (...) {
                    // The transcription reports its own error.
                }
            });
        }
        try {
            // A fresh state per file, sized by the model's decoder layer count, so no decoder
            // context carries over from the previous file.
            TdtDecoderState state(manager->decoderLayerCount());
            const ASRResult result = manager->transcribe(file, state, options.language);
            // The progress thread is joined before the bar is finished and the result printed, so
            // no drawing interleaves with the output. Each catch below repeats the join and the
            // finish.
            if (progress.joinable()) progress.join();
            bar.finish();
            printResult(file, result, options, options.files.size() > 1);
        } catch (const AudioSourceError& e) {
            if (progress.joinable()) progress.join();
            bar.finish();
            status = std::max(status, fail(4, file.string() + ": " + e.what()));
        } catch (const avf::AVAudioError& e) {
            if (progress.joinable()) progress.join();
            bar.finish();
            status = std::max(status, fail(4, file.string() + ": " + e.what()));
        } catch (const std::exception& e) {
            if (progress.joinable()) progress.join();
            bar.finish();
            // Audio too short for the model is input the command refuses, like audio it cannot read.
            const auto* refused = dynamic_cast<const ASRError*>(&e);
            const bool input = refused && refused->kind() == ASRError::Kind::invalidAudioData;
            // Any other failure maps to status 1 unless it is an ASRError of kind
            // invalidAudioData. The message carries the file name.
            status = std::max(status, fail(input ? 4 : 1, file.string() + ": " + e.what()));
        }
    }
    // Called once, after the last file, whatever statuses were collected.
    tools::finishStandardOutput();
    return status;
}

// The tdt family's arguments (everything but --family).
int tdtMain(const std::vector<std::string>& args) {
    TdtOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Consumes the next argument whatever it looks like, so "--model-dir --json" takes
        // "--json" as the folder. At the last argument it returns nullopt and does not advance i.
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (arg == "--model-dir") {
            const auto v = value();
            // Options without their value are thrown as tools::missingValue, out of tdtMain and
            // run to the command runner.
            if (!v) throw tools::missingValue(arg);
            options.modelDir = *v;
        } else if (arg == "--download") {
            options.download = true;
        } else if (arg == "--version") {
            const auto v = value();
            if (!v) throw tools::missingValue(arg);
            options.version = *v;
        } else if (arg == "--int4") {
            options.int4 = true;
        } else if (arg == "--language") {
            const auto v = value();
            if (!v) throw tools::missingValue(arg);
            options.language = LanguageInfo::fromRawValue(*v);
            // An unrecognized language code gives status 2 at once; the remaining arguments are
            // not read.
            if (!options.language) return fail(2, "unknown language code \"" + *v + "\"");
        } else if (arg == "--concurrency") {
            const auto v = value();
            if (!v) throw tools::missingValue(arg);
            // tools::boundedNumber checks the value against 1..64.
            options.concurrency = tools::boundedNumber(arg, *v, 1, 64);
        } else if (arg == "--dual-decode") {
            options.dualDecode = true;
        } else if (arg == "--no-mel-context") {
            options.melContext = false;
        } else if (arg == "--timings") {
            options.timings = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "-") {
            // "-" would otherwise fall into the unknown-argument branch. Here it gets a message
            // saying that standard input is not read.
            return standardInputRefused();
        } else if (!arg.empty() && arg[0] != '-') {
            options.files.emplace_back(arg);
        } else {
            throw tools::unknownArgument(arg);
        }
    }
    // Options with no file print the usage on standard error with status 2, even when every option
    // was valid.
    if (options.files.empty()) return usage(2);
    return transcribeTdt(options);
}

// --- Cohere ------------------------------------------------------------------------------------------------

// The cohere options; `rest` holds the options no shared option took, as name and value.
struct CohereOptions {
    // Required: cohereMain refuses to run without it, and nothing is fetched into it.
    std::optional<fs::path> modelDir;
    std::string language = "en";
    // The single audio file; cohereMain rejects a second positional argument as unknown.
    std::optional<fs::path> audio;
    std::vector<std::string> rest;
};

// The options of the cohere family's own, each taking a value.
constexpr std::string_view kCohereOptions[] = {"--decoder",    "--max-new-tokens", "--repetition-penalty",
                                               "--no-repeat-ngram", "--win-length", "--mag-power",
                                               "--log-guard",  "--cmvn-epsilon"};

// The family options, in order, as (name, value) pairs; false when an option lacks its value.
bool optionPairs(const std::vector<std::string>& rest,
                 std::vector<std::pair<std::string, std::string>>& pairs) {
    // Pairs `rest` two at a time. cohereMain pushes a name and then its value when one follows, so
    // an odd length means the last name had no value. For example, {"--decoder", "v1",
    // "--win-length"} returns false.
    for (std::size_t i = 0; i < rest.size(); i += 2) {
        if (i + 1 >= rest.size()) return false;
        pairs.emplace_back(rest[i], rest[i + 1]);
    }
    return true;
}

// Checks the language, builds the mel and decoding settings from defaults overridden by the family
// options, then loads models, reads the audio and transcribes. Options are checked before models
// load, so a bad value gives 2 without touching the folder.
int transcribeCohere(const CohereOptions& options) {
    const std::optional<CohereAsrConfig::Language> language =
        CohereAsrConfig::languageFromRawValue(options.language);
    if (!language) return badArgument("cohere does not know the language \"" + options.language + "\"");
    // These defaults match the usage text. Only winLength, magPower, logZeroGuard and cmvnEpsilon
    // can be changed from the command line.
    CohereMelSpectrogram::Config mel{.sampleRate = CohereAsrConfig::sampleRate,
                                     .winLength = 400,
                                     .hopLength = CohereAsrConfig::MelSpec::hopLength,
                                     .nMels = CohereAsrConfig::MelSpec::nMels,
                                     .fMin = CohereAsrConfig::MelSpec::fMin,
                                     .fMax = CohereAsrConfig::MelSpec::fMax,
                                     .preemph = CohereAsrConfig::MelSpec::preemphasis,
                                     .magPower = 2.0f,
                                     .logZeroGuard = std::ldexp(1.0f, -24),
                                     .cmvnEpsilon = 1e-5f};
    CoherePipeline::DecoderVariant variant = CoherePipeline::DecoderVariant::v2;
    // Defaults from the usage text: 98 tokens and no n-gram ban.
    int maxNewTokens = 98, noRepeatNgram = 0;
    float repetitionPenalty = 1.0f;

    std::vector<std::pair<std::string, std::string>> pairs;
    // rest has an odd length here, so its last element is the option name lacking a value.
    if (!optionPairs(options.rest, pairs)) return badArgument(options.rest.back() + " needs a value");
    for (const auto& [name, value] : pairs) {
        // Accepts only finite values above zero. "0", "-1", "nan" and "inf" are rejected, while
        // "1e-6" is accepted. NaN fails because every comparison with it is false. `out` is
        // written only on success.
        const auto positive = [&](float& out) {
            const auto read = parse<float>(value);
            if (!read || !(*read > 0.0f) || !std::isfinite(*read)) return false;
            out = *read;
            return true;
        };
        bool ok = true;
        if (name == "--decoder") {
            // Both steps always run, but any text other than "v1" or "v2" sets ok to false, so the
            // fallback to v2 is never used.
            ok = value == "v2" || value == "v1";
            variant = value == "v1" ? CoherePipeline::DecoderVariant::v1 : CoherePipeline::DecoderVariant::v2;
        } else if (name == "--max-new-tokens") {
            const auto read = parse<int>(value);
            // Whole integers from -10 upward are accepted; "98.5" fails because parse must consume
            // all the text.
            ok = read && *read >= -10;
            if (ok) maxNewTokens = *read;
        } else if (name == "--repetition-penalty") {
            // A penalty must be positive and at least 1, so "0.5" is refused even though it is
            // positive.
            ok = positive(repetitionPenalty) && repetitionPenalty >= 1.0f;
        } else if (name == "--no-repeat-ngram") {
            const auto read = parse<int>(value);
            ok = read && *read >= 0;
            if (ok) noRepeatNgram = *read;
        } else if (name == "--win-length") {
            const auto read = parse<int>(value);
            // The analysis window is bounded to 257..512 samples; 400 is kept when the option is
            // absent.
            ok = read && *read >= 257 && *read <= 512;
            if (ok) mel.winLength = *read;
        } else if (name == "--mag-power") {
            ok = positive(mel.magPower);
        } else if (name == "--log-guard") {
            ok = positive(mel.logZeroGuard);
        } else if (name == "--cmvn-epsilon") {
            ok = positive(mel.cmvnEpsilon);
        } else {
            throw tools::unknownArgument(name);
        }
        // The first bad value stops parsing with status 2; later options are not checked.
        if (!ok) return badArgument("bad value \"" + value + "\" for " + name + " (see --help)");
    }

    // The pipeline is built on the mel configuration above; the models come next.
    CoherePipeline pipeline(std::make_shared<CohereMelSpectrogram>(mel));
    // No download for cohere: the folder named by --model-dir must already hold every model.
    const tools::ModelFolder source = tools::resolveModelFolder(options.modelDir, false, {});
    const CoherePipeline::LoadedModels models = tools::loadModels(source, [&] {
        // The same folder is given for each of the three model paths, with every compute unit
        // allowed.
        return CoherePipeline::loadModels(source.path, source.path, source.path, variant,
                                          coreml::MLComputeUnits::all);
    });
    // ToolError from reading the audio, as from model loading, is caught in cohereMain and becomes
    // that error's exit status.
    const std::vector<float> samples = tools::readAudio(*options.audio);
    const CoherePipeline::TranscriptionResult result =
        pipeline.transcribeLong(samples, models, *language, maxNewTokens, repetitionPenalty, noRepeatNgram);
    std::printf("%s\n", result.text.c_str());
    return 0;
}

// The cohere family's arguments (everything but --family).
int cohereMain(const std::vector<std::string>& args) {
    CohereOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Computed before the branches, so a family option without a following value is still
        // stored and left for optionPairs to report.
        const bool hasValue = i + 1 < args.size();
        if (arg == "--model-dir" || arg == "--language") {
            if (!hasValue) return badArgument(std::string(arg) + " needs a value");
            const std::string value = args[++i];
            if (arg == "--model-dir")
                options.modelDir = value;
            else
                options.language = value;
        } else if (arg.starts_with("--")) {
            // Refused here, before a missing --model-dir or audio could be named instead.
            if (std::find(std::begin(kCohereOptions), std::end(kCohereOptions), arg) == std::end(kCohereOptions))
                return fail(2, tools::unknownArgument(arg).what());
            options.rest.emplace_back(arg);
            // A value is taken whenever one follows, even one starting with "--"; "--decoder
            // --win-length 300" stores "--win-length" as the decoder and "300" as the audio file.
            if (hasValue) options.rest.emplace_back(args[++i]);
        } else if (arg == "-") {
            return standardInputRefused();
        } else if (!options.audio) {
            options.audio = fs::path(arg);
        } else {
            return fail(2, tools::unknownArgument(arg).what());
        }
    }
    // The audio is checked before the model folder, so an empty command prints the usage rather
    // than the --model-dir message.
    if (!options.audio) return usage(2);
    if (!options.modelDir)
        return badArgument("--model-dir is required: cohere reads its models from the folder it names");
    // ToolError from loading or reading becomes its own exit status, printed with the command
    // prefix.
    try {
        return transcribeCohere(options);
    } catch (const tools::ToolError& e) {
        return fail(e.exitCode(), e.what());
    }
}

// --- SenseVoice and Paraformer -----------------------------------------------------------------------------

// The longest audio each model takes at once is 1,800 feature frames (SenseVoice) or 512 (Paraformer) of
// 60 ms: 108 s and 30.7 s. Windows stay below, with room for the feature front end's padding.
constexpr double kSenseVoiceWindowSeconds = 100.0;
// 29.5 s is 472,000 samples at 16 kHz, below the 30.7 s the Paraformer model takes at once.
constexpr double kParaformerWindowSeconds = 29.5;

// Shared by sensevoice and paraformer. Precision stays text until the family's own parser checks
// it, and fp16 is used when it is unset.
struct UtteranceOptions {
    std::optional<std::string> precision;
    std::optional<fs::path> modelDir;
    std::optional<fs::path> audio;
};

// The family's arguments (everything but --family); false after reporting a bad one.
bool utteranceOptions(const std::vector<std::string>& args, UtteranceOptions& options, int& status) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--precision" || arg == "--model-dir") {
            if (i + 1 >= args.size()) {
                status = badArgument(std::string(arg) + " needs a value");
                return false;
            }
            const std::string value = args[++i];
            if (arg == "--precision")
                options.precision = value;
            else
                options.modelDir = value;
        } else if (arg == "-") {
            status = standardInputRefused();
            return false;
        } else if (!arg.starts_with("-") && !options.audio) {
            options.audio = fs::path(arg);
        } else {
            status = fail(2, tools::unknownArgument(arg).what());
            return false;
        }
    }
    // Without audio the usage is printed with status 2 and false is returned, so the caller
    // returns that status.
    if (!options.audio) status = usage(2);
    return options.audio.has_value();
}

// Consecutive windows [begin, end) of at most `limit` samples covering all of `samples`. A window that does
// not reach the end is cut at the start of the quietest 60 ms (the least energy) of its last `search` samples,
// so that a cut falls between words rather than in one. Cuts lie on the 60 ms grid of the models' feature
// frames, so every window sees the frames a run over the whole recording would.
std::vector<std::pair<std::size_t, std::size_t>> utteranceWindows(std::span<const float> samples, std::size_t limit,
                                                                  std::size_t search) {
    // 960 samples is 60 ms at 16 kHz, one feature frame of the models.
    constexpr std::size_t frame = 960;
    std::vector<std::pair<std::size_t, std::size_t>> windows;
    for (std::size_t begin = 0; begin < samples.size();) {
        std::size_t end = samples.size();
        if (end - begin > limit) {
            // With begin 0 and a limit of 1,600,000 samples (100 s), last = 1,600,000 / 960 × 960
            // = 1,599,360. Because begin is always on the grid, so is last.
            const std::size_t last = (begin + limit) / frame * frame; // on the grid, within the limit
            end = last;
            double quietest = std::numeric_limits<double>::infinity();
            // The search span is capped at half the limit and rounded down to whole frames. With
            // search 64,000 it becomes 63,360, so the 66 frames from last − 63,360 up to last −
            // 960 are candidates.
            for (std::size_t at = last - std::min(search, limit / 2) / frame * frame; at + frame <= last; at += frame) {
                double energy = 0.0;
                for (std::size_t i = at; i < at + frame; ++i) energy += double(samples[i]) * samples[i];
                // `at > begin` keeps every window non-empty. Only strictly lower energy replaces
                // the choice, so ties keep the earlier frame. With no candidate, end stays at
                // last.
                if (energy < quietest && at > begin) {
                    quietest = energy;
                    end = at;
                }
            }
        }
        windows.emplace_back(begin, end);
        // The next window starts exactly at the cut, so windows neither overlap nor leave gaps.
        begin = end;
    }
    return windows;
}

// Whether the UTF-8 character whose lead byte is `lead` is U+2E80 or above (CJK scripts and their
// punctuation, written without spaces between words).
bool wideScript(char lead) { return static_cast<unsigned char>(lead) >= 0xE2; }

// The lead byte of the last character of `text` (not empty).
char lastLead(const std::string& text) {
    // text must not be empty; appendText calls this only after checking that. The loop steps back
    // over continuation bytes (10xxxxxx) to the lead byte.
    std::size_t at = text.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return text[at];
}

// Texts of consecutive windows joined in order, with a space between them unless either side is CJK.
void appendText(std::string& text, const std::string& piece) {
    // Empty pieces are skipped, so a silent window adds neither text nor a stray space.
    if (piece.empty()) return;
    // "hello" and "world" join as "hello world". When either the last character of the text or the
    // first of the piece has a lead byte of 0xE2 or above, the two are joined without a space.
    if (!text.empty() && !wideScript(lastLead(text)) && !wideScript(piece.front())) text += ' ';
    text += piece;
}

// Loads the recognizer (`fromFolder` with --model-dir, else the family's `load`, which fetches missing models
// into the package's models folder) and prints the text of the whole file, transcribed in consecutive windows
// of at most `windowSeconds` (each model takes a bounded length at once).
template <typename Manager, typename Precision, typename FromFolder>
int transcribeUtterance(const UtteranceOptions& options, Precision precision, FromFolder fromFolder,
                        double windowSeconds) {
    // Nothing is fetched into a named folder here; only the family's own load fetches.
    const tools::ModelFolder source = tools::resolveModelFolder(options.modelDir, false, {});
    ProgressBar bar;
    const std::unique_ptr<Manager> manager = tools::loadModels(source, [&]() -> std::unique_ptr<Manager> {
        // A named folder goes to fromFolder and is loaded as it is. Otherwise Manager::load takes
        // the precision and reports progress to the bar.
        if (source.userNamed) return fromFolder(source.path);
        return Manager::load(precision, bar.handler());
    });
    // The loading bar is closed before reading audio, so errors print on a clean line.
    bar.finish();
    std::vector<float> samples;
    try {
        // Reading errors return their own exit status before any window is transcribed.
        samples = tools::readAudio(*options.audio);
    } catch (const tools::ToolError& e) {
        return fail(e.exitCode(), e.what());
    }
    try {
        // 100 s gives 1,600,000 samples and 29.5 s gives 472,000.
        const auto limit = static_cast<std::size_t>(windowSeconds * 16000.0);
        std::string text;
        // The 4 s search (64,000 samples) is below half of either family's limit, so it is used
        // unchanged.
        for (const auto& [begin, end] : utteranceWindows(samples, limit, 4 * 16000))
            appendText(text, manager->transcribe(std::span<const float>(samples).subspan(begin, end - begin)));
        // The text is printed only after every window has succeeded; a failure in any window
        // prints only the error.
        std::printf("%s\n", text.c_str());
    } catch (const tools::ToolError& e) {
        return fail(e.exitCode(), e.what());
    } catch (const std::exception& e) {
        // Any other failure gives status 1, prefixed with the audio file's name.
        return fail(1, options.audio->string() + ": " + e.what());
    }
    return 0;
}

int senseVoiceMain(const std::vector<std::string>& args) {
    UtteranceOptions options;
    int status = 0;
    if (!utteranceOptions(args, options, status)) return status;
    // Arguments are read first, so argument errors come before precision errors; an unset
    // precision is read as "fp16".
    const auto precision = SenseVoiceEncoderPrecisionFromRawValue(options.precision.value_or("fp16"));
    if (!precision)
        return badArgument("--precision takes fp16, int8 or fp32 for sensevoice, not \"" + *options.precision +
                           "\"");
    // A named folder builds the manager directly with the default language and text normalization.
    // The lambda captures the parsed precision by reference and is used only within this call.
    return transcribeUtterance<SenseVoiceManager>(options, *precision, [&](const fs::path& folder) {
        return std::make_unique<SenseVoiceManager>(SenseVoiceModels::load(folder, *precision),
                                                   SenseVoiceConfig::defaultLanguage,
                                                   SenseVoiceConfig::defaultTextNorm);
    }, kSenseVoiceWindowSeconds);
}

int paraformerMain(const std::vector<std::string>& args) {
    UtteranceOptions options;
    int status = 0;
    if (!utteranceOptions(args, options, status)) return status;
    // An unset precision is read as "fp16"; int8 is the only other value the usage text lists.
    const auto precision = ParaformerPrecisionFromRawValue(options.precision.value_or("fp16"));
    if (!precision)
        return badArgument("--precision takes fp16 or int8 for paraformer, not \"" + *options.precision +
                           "\"");
    // A named folder is loaded with the same precision; unlike SenseVoice, no language or
    // normalization is passed.
    return transcribeUtterance<ParaformerManager>(options, *precision, [&](const fs::path& folder) {
        return std::make_unique<ParaformerManager>(ParaformerModels::load(folder, *precision));
    }, kParaformerWindowSeconds);
}

// Takes --help and --family out of argv wherever they appear, so --family may follow the family's
// own options. Everything else passes to the family in order. -h anywhere prints the help, even
// after other bad arguments, and a repeated --family keeps the last value.
int run(int argc, char** argv) {
    std::string family = "tdt";
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") return usage(0);
        if (arg == "--family") {
            // --family as the last argument gives status 2 before any family is chosen.
            if (i + 1 >= argc) return badArgument("--family needs a value");
            family = argv[++i];
        } else {
            args.emplace_back(arg);
        }
    }
    // Each family parses its own arguments; an unknown family name gives status 2 and lists the
    // known ones.
    if (family == "tdt") return tdtMain(args);
    if (family == "cohere") return cohereMain(args);
    if (family == "sensevoice") return senseVoiceMain(args);
    if (family == "paraformer") return paraformerMain(args);
    return badArgument("unknown model family \"" + family +
                       "\" (known: tdt, cohere, sensevoice, paraformer)");
}

} // namespace

int main(int argc, char** argv) {
    // Set before run starts, then run is handed to runCommand under the command's name. Exceptions
    // thrown out of the family functions, such as tools::missingValue from tdtMain, propagate out
    // of run into runCommand.
    tools::commandOffersDownload = true;
    return tools::runCommand("solvane-transcribe", [&] { return run(argc, argv); });
}
