// solvane-transcribe: prints the transcript of an audio file with one of the package's batch recognizers.
//
//   solvane-transcribe --family cohere --model-dir DIR [--language CODE] [family options] <audio file>
//
// Each family is one function (`transcribeCohere`, ...) behind the --family switch that reads its own
// options. Exit statuses: 0 done, 1 transcription failed, 2 bad arguments.
#include "Solvane/ASR/Cohere/CoherePipeline.hpp"
#include "Solvane/Shared/AudioConverter.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace solvane;
namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: solvane-transcribe --family F --model-dir DIR [--language CODE] [family options] <audio file>\n"
    "\n"
    "Transcribes an audio file (WAV, FLAC, Ogg or MP3; converted to 16 kHz mono) and prints its text.\n"
    "  --family F         model family: cohere\n"
    "  --model-dir DIR    folder holding the family's models\n"
    "  --language CODE    the language spoken (default en)\n"
    "cohere (\"cohere_encoder.mlmodelc\", a decoder and \"vocab.json\" in DIR; audio of any length, in 35 s\n"
    "windows every 30 s; languages en fr de es it pt nl pl el ar ja zh vi ko):\n"
    "  --decoder V             v2 (static self-attention mask, the default) or v1\n"
    "  --max-new-tokens N      tokens generated per window at most, -10 or more (default 98: every decoder\n"
    "                          position)\n"
    "  --repetition-penalty P  divides the scores of tokens already seen, at least 1 (default 1: off)\n"
    "  --no-repeat-ngram N     bans repeating any N-gram, 0 or more (default 0: off)\n"
    "  --win-length N          mel analysis window in samples, 257 to 512 (default 400)\n"
    "  --mag-power P           exponent of the spectral magnitude, above 0 (default 2.0)\n"
    "  --log-guard G           added to each mel value before the logarithm, above 0 (default 2^-24)\n"
    "  --cmvn-epsilon E        added to each mel bin's standard deviation, above 0 (default 1e-5)\n"
    "Exit status: 0 done, 1 transcription failed, 2 bad arguments.\n";

int usage(int code) {
    std::fputs(kUsage, code == 0 ? stdout : stderr);
    return code;
}

int badArgument(const std::string& message) {
    std::fprintf(stderr, "solvane-transcribe: %s\n", message.c_str());
    return 2;
}

template <typename T> std::optional<T> parse(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// What every family shares; `rest` holds the options no shared option took, for the family to read.
struct Options {
    std::string family;
    std::optional<fs::path> modelDir;
    std::string language = "en";
    std::optional<fs::path> audio;
    std::vector<std::string> rest;
};

// The family options, in order, as (name, value) pairs; false when an option lacks its value.
bool optionPairs(const std::vector<std::string>& rest,
                 std::vector<std::pair<std::string, std::string>>& pairs) {
    for (std::size_t i = 0; i < rest.size(); i += 2) {
        if (i + 1 >= rest.size()) return false;
        pairs.emplace_back(rest[i], rest[i + 1]);
    }
    return true;
}

// --- Cohere ------------------------------------------------------------------------------------------------

int transcribeCohere(const Options& options) {
    const std::optional<CohereAsrConfig::Language> language =
        CohereAsrConfig::languageFromRawValue(options.language);
    if (!language) return badArgument("cohere does not know the language \"" + options.language + "\"");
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
    int maxNewTokens = 98, noRepeatNgram = 0;
    float repetitionPenalty = 1.0f;

    std::vector<std::pair<std::string, std::string>> pairs;
    if (!optionPairs(options.rest, pairs)) return badArgument(options.rest.back() + " needs a value");
    for (const auto& [name, value] : pairs) {
        const auto positive = [&](float& out) {
            const auto read = parse<float>(value);
            if (!read || !(*read > 0.0f) || !std::isfinite(*read)) return false;
            out = *read;
            return true;
        };
        bool ok = true;
        if (name == "--decoder") {
            ok = value == "v2" || value == "v1";
            variant = value == "v1" ? CoherePipeline::DecoderVariant::v1 : CoherePipeline::DecoderVariant::v2;
        } else if (name == "--max-new-tokens") {
            const auto read = parse<int>(value);
            ok = read && *read >= -10;
            if (ok) maxNewTokens = *read;
        } else if (name == "--repetition-penalty") {
            ok = positive(repetitionPenalty) && repetitionPenalty >= 1.0f;
        } else if (name == "--no-repeat-ngram") {
            const auto read = parse<int>(value);
            ok = read && *read >= 0;
            if (ok) noRepeatNgram = *read;
        } else if (name == "--win-length") {
            const auto read = parse<int>(value);
            ok = read && *read >= 257 && *read <= 512;
            if (ok) mel.winLength = *read;
        } else if (name == "--mag-power") {
            ok = positive(mel.magPower);
        } else if (name == "--log-guard") {
            ok = positive(mel.logZeroGuard);
        } else if (name == "--cmvn-epsilon") {
            ok = positive(mel.cmvnEpsilon);
        } else {
            return badArgument("cohere has no option " + name);
        }
        if (!ok) return badArgument("bad value \"" + value + "\" for " + name + " (see --help)");
    }

    CoherePipeline pipeline(std::make_shared<CohereMelSpectrogram>(mel));
    const CoherePipeline::LoadedModels models = CoherePipeline::loadModels(
        *options.modelDir, *options.modelDir, *options.modelDir, variant, coreml::MLComputeUnits::all);
    const std::vector<float> samples = AudioConverter().resampleAudioFile(*options.audio);
    const CoherePipeline::TranscriptionResult result =
        pipeline.transcribeLong(samples, models, *language, maxNewTokens, repetitionPenalty, noRepeatNgram);
    std::printf("%s\n", result.text.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "-h" || arg == "--help") return usage(0);
        if (arg == "--family" || arg == "--model-dir" || arg == "--language") {
            if (!hasValue) return badArgument(std::string(arg) + " needs a value");
            const std::string value = argv[++i];
            if (arg == "--family")
                options.family = value;
            else if (arg == "--model-dir")
                options.modelDir = value;
            else
                options.language = value;
        } else if (arg.starts_with("--")) {
            options.rest.emplace_back(arg);
            if (hasValue) options.rest.emplace_back(argv[++i]);
        } else if (!options.audio) {
            options.audio = fs::path(arg);
        } else {
            return usage(2);
        }
    }
    if (options.family.empty() || !options.audio) return usage(2);
    if (!options.modelDir) return badArgument("--model-dir names the folder of the models");

    try {
        if (options.family == "cohere") return transcribeCohere(options);
        return badArgument("unknown family \"" + options.family + "\"");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "solvane-transcribe: %s\n", e.what());
        return 1;
    }
}
