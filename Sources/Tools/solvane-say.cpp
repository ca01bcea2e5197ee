// solvane-say: speaks a text into a WAV file with one of the package's speech synthesizers.
//
//   solvane-say --model NAME [the model's options] --out OUT.wav
//   solvane-say --list-models | --help
//
// Each synthesizer is one row of the model table below (name, one-line description, usage text, run
// function); --help and --list-models are printed from it. A row's run function reads its own options and
// returns the exit status: 0 done, 2 a bad invocation, 1 a failure (with one "solvane-say: " line on standard
// error).
#include "Solvane/Shared/AudioWAV.hpp"
#include "Solvane/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Solvane/TTS/StyleTTS2/StyleTTS2Manager.hpp"

#include <charconv>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace solvane;

// A bad invocation: printed with the model's usage, exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The options after --model NAME: "--name value" pairs and flags, each name at most once.
class Options {
  public:
    Options(const std::vector<std::string>& arguments, const std::set<std::string>& flags) {
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            const std::string& name = arguments[i];
            if (name.rfind("--", 0) != 0) throw UsageError("unexpected argument \"" + name + "\"");
            if (values_.count(name)) throw UsageError(name + " given twice");
            if (flags.count(name)) {
                values_[name] = "";
            } else if (i + 1 < arguments.size()) {
                values_[name] = arguments[++i];
            } else {
                throw UsageError(name + " needs a value");
            }
        }
    }
    std::optional<std::string> take(const std::string& name) {
        const auto found = values_.find(name);
        if (found == values_.end()) return std::nullopt;
        std::string value = found->second;
        values_.erase(found);
        return value;
    }
    bool flag(const std::string& name) { return take(name).has_value(); }
    std::string required(const std::string& name) {
        auto value = take(name);
        if (!value) throw UsageError(name + " is required");
        return *value;
    }
    template <typename T> std::optional<T> number(const std::string& name) {
        const auto text = take(name);
        if (!text) return std::nullopt;
        T value{};
        const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
        if (ec != std::errc() || end != text->data() + text->size())
            throw UsageError(name + " takes a number (got \"" + *text + "\")");
        return value;
    }
    void finish() const {
        if (!values_.empty()) throw UsageError("unknown option " + values_.begin()->first);
    }

  private:
    std::map<std::string, std::string> values_;
};

void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// ---- styletts2 -----------------------------------------------------------------------------------------

constexpr const char* styleTts2Usage =
    "  --model styletts2 (--text TEXT | --ipa PHONEMES) --ref REF.wav [--alpha 0.3] [--beta 0.7] [--seed N]\n"
    "                    [--models-dir DIR] [--cpu-only] --out OUT.wav\n"
    "    --text TEXT        English text to speak\n"
    "    --ipa PHONEMES     an IPA phoneme string to speak as it is (in place of --text)\n"
    "    --ref REF.wav      the reference recording whose voice and style are copied\n"
    "    --alpha A          weight of the predicted style in the timbre half (default 0.3)\n"
    "    --beta B           weight of the predicted style in the prosody half (default 0.7)\n"
    "    --seed N           seed of the diffusion noise (default 0: a fixed seed)\n"
    "    --models-dir DIR   models folder holding the StyleTTS2 repository folder (default: the package's models\n"
    "                       folder; what is missing is fetched)\n"
    "    --cpu-only         run every model on the CPU\n"
    "    --out OUT.wav      the WAV file written (16-bit, mono, 24 kHz)\n";

int runStyleTts2(const std::vector<std::string>& arguments) {
    Options options(arguments, {"--cpu-only"});
    const auto text = options.take("--text");
    const auto ipa = options.take("--ipa");
    if (text.has_value() == ipa.has_value()) throw UsageError("give one of --text and --ipa");
    const std::string reference = options.required("--ref");
    const std::string out = options.required("--out");
    const float alpha = options.number<float>("--alpha").value_or(StyleTTS2Constants::defaultAlpha);
    const float beta = options.number<float>("--beta").value_or(StyleTTS2Constants::defaultBeta);
    const auto seed = options.number<std::uint64_t>("--seed").value_or(0);
    std::optional<std::filesystem::path> modelsDir;
    if (auto dir = options.take("--models-dir")) modelsDir = *dir;
    const auto units = options.flag("--cpu-only") ? coreml::MLComputeUnits::cpuOnly : coreml::MLComputeUnits::all;
    options.finish();

    StyleTTS2Manager manager(modelsDir, units);
    manager.initialize();
    const std::vector<float> samples = text ? manager.synthesize(*text, reference, alpha, beta, seed)
                                            : manager.synthesizeIpa(*ipa, reference, alpha, beta, seed);
    writeFile(out, AudioWAV::data(samples, static_cast<double>(StyleTTS2Constants::sampleRate), false));
    std::printf("%s: %zu samples at %d Hz\n", out.c_str(), samples.size(), StyleTTS2Constants::sampleRate);
    return 0;
}

// ---- the model table ------------------------------------------------------------------------------------

struct SpeechModel {
    std::string_view name;
    std::string_view description;
    std::string_view usage;
    std::function<int(const std::vector<std::string>&)> run;
};

const std::vector<SpeechModel>& speechModels() {
    static const std::vector<SpeechModel> models{
        {"styletts2", "StyleTTS2: English at 24 kHz in the voice and style of a reference recording",
         styleTts2Usage, runStyleTts2},
    };
    return models;
}

void listModels(std::FILE* to) {
    for (const auto& model : speechModels())
        std::fprintf(to, "  %-12.*s %.*s\n", static_cast<int>(model.name.size()), model.name.data(),
                     static_cast<int>(model.description.size()), model.description.data());
}

int usage(int code) {
    std::FILE* to = code == 0 ? stdout : stderr;
    std::fputs("usage: solvane-say --model NAME [the model's options] --out OUT.wav\n"
               "       solvane-say --list-models\n"
               "\n"
               "Speaks a text into a WAV file with one of the speech synthesizers.\n"
               "\nModels:\n",
               to);
    listModels(to);
    for (const auto& model : speechModels()) {
        std::fputc('\n', to);
        std::fwrite(model.usage.data(), 1, model.usage.size(), to);
    }
    return code;
}

} // namespace

int main(int argc, char** argv) {
    std::optional<std::string> modelName;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") return usage(0);
        if (arg == "--list-models") {
            listModels(stdout);
            return 0;
        }
        if (arg == "--model") {
            if (i + 1 >= argc || modelName) return usage(2);
            modelName = argv[++i];
        } else {
            rest.emplace_back(arg);
        }
    }
    if (!modelName) return usage(2);
    const SpeechModel* model = nullptr;
    for (const auto& candidate : speechModels())
        if (candidate.name == *modelName) model = &candidate;
    if (model == nullptr) {
        std::fprintf(stderr, "solvane-say: no model \"%s\"; the models are:\n", modelName->c_str());
        listModels(stderr);
        return 2;
    }
    try {
        return model->run(rest);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "solvane-say: %s\nusage: solvane-say\n%.*s", e.what(), static_cast<int>(model->usage.size()),
                     model->usage.data());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "solvane-say: %s\n", e.what());
        return 1;
    }
}
