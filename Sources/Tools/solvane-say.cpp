// solvane-say: speaks a text into a WAV file with one of the package's speech synthesizers.
//
//   solvane-say --model NAME [the model's options] --out OUT.wav
//   solvane-say --list-models | --help
//   solvane-say --model kokoro [--variant V] [--voice NAME] [--speed X] [--phonemes] --out OUT.wav TEXT
//
// Each synthesizer is one row of the model table below (name, one-line description, usage text, run
// function); --help and --list-models are printed from it. A row's run function reads its own options and
// returns the exit status: 0 done, 2 a bad invocation, 1 a failure (with one "solvane-say: " line on standard
// error).
#include "Platform/Foundation/BoundedFile.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Solvane/Shared/AudioWAV.hpp"
#include "Solvane/Shared/FiniteValues.hpp"
#include "Solvane/TTS/SSML/SSMLProcessor.hpp"
#include "Solvane/TTS/Shared/TtsChunkProgress.hpp"
#include "Solvane/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezError.hpp"
#include "Tools/Support/ExitStatus.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsLoadError.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsManager.hpp"
#include "Solvane/TTS/Shared/TtsComputeUnitPreset.hpp"
#include "Solvane/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Solvane/TTS/StyleTTS2/StyleTTS2Manager.hpp"
#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezComputeUnits.hpp"
#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezModelStore.hpp"
#include "Solvane/TTS/ZezedoVez/Manager/ZezedoVezManager.hpp"
#include "Solvane/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"
#include "Solvane/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3Voice.hpp"
#include "Tools/Support/Arguments.hpp"
#include "Tools/Support/AudioInput.hpp"
#include "Tools/Support/Command.hpp"
#include "Tools/Support/ModelFolder.hpp"
#include "Tools/Support/OptionBounds.hpp"
#include "Tools/Support/OutputFile.hpp"
#include "Tools/Support/ProgressBar.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace {

using namespace solvane;

// A bad invocation: one line naming what is wrong, exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The models folder: the one the user named with --models-dir (read only), else the package's.
tools::ModelFolder modelsFolder(const std::optional<std::filesystem::path>& named) {
    return tools::resolveModelFolder(named, false, {});
}

// The options after --model NAME: "--name value" pairs and flags, each name at most once. A name that is
// neither of the model's flags nor of its options taking a value is refused first, before any other
// complaint (a misspelt option is named, not the option it was meant to be).
class Options {
  public:
    // Arguments are read left to right, and a value is whatever word follows its name, even one
    // starting with "--": "--text --out" gives --text the value "--out". For one word the checks
    // run in this order: a word not starting with "--" is an unexpected argument, then an unknown
    // name, then a repeat. Flags are stored with an empty value so that they take part in the
    // repeat check and in finish().
    Options(const std::vector<std::string>& arguments, const std::set<std::string>& flags,
            const std::set<std::string>& valued) {
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            const std::string& name = arguments[i];
            if (name.rfind("--", 0) != 0) throw UsageError("unexpected argument \"" + name + "\"");
            if (!flags.count(name) && !valued.count(name)) throw UsageError("unknown option \"" + name + "\"");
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
    // Each read removes the entry, so finish() can report whatever the run function never read.
    // The value is copied out before the erase, because erasing the node frees the string that
    // found points into.
    std::optional<std::string> take(const std::string& name) {
        const auto found = values_.find(name);
        if (found == values_.end()) return std::nullopt;
        std::string value = found->second;
        values_.erase(found);
        return value;
    }
    // A flag is present when its name was stored, whatever its empty value; like take(), reading
    // it consumes it.
    bool flag(const std::string& name) { return take(name).has_value(); }
    std::string required(const std::string& name) {
        auto value = take(name);
        if (!value) throw UsageError(name + " is required");
        return *value;
    }
    // The whole text must parse: "12abc" stops early and is refused by the end check. For an
    // unsigned T, "-1" is refused by from_chars itself. An absent option gives nullopt, so the
    // caller's value_or default applies.
    template <typename T> std::optional<T> number(const std::string& name) {
        const auto text = take(name);
        if (!text) return std::nullopt;
        T value{};
        const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
        if (ec != std::errc() || end != text->data() + text->size())
            throw UsageError(name + " takes a number (got \"" + *text + "\")");
        return value;
    }
    // A number within [min, max] (finite), the bounds stated in --help; absent: none.
    template <typename T> std::optional<T> bounded(const std::string& name, T min, T max) {
        const auto text = take(name);
        if (!text) return std::nullopt;
        // The bound check belongs to the tool support and reports a ToolError; turning it into a
        // UsageError makes an out-of-range value exit with status 2, like any other bad
        // invocation.
        try {
            return tools::boundedNumber<T>(name, *text, min, max);
        } catch (const tools::ToolError& e) {
            throw UsageError(e.what());
        }
    }
    // The constructor already refused names the model does not know, so any entry left here is a
    // known option that this run path never reads. For example, with pocket-tts --clone a --text
    // is still stored when finish() is called, and it is reported as an unknown option.
    void finish() const {
        if (!values_.empty()) throw UsageError("unknown option \"" + values_.begin()->first + "\"");
    }

  private:
    std::map<std::string, std::string> values_;
};

// Where the line that describes what was written goes: standard output, unless the audio itself does ("-").
std::FILE* reportTo(const std::string& out) { return out == "-" ? stderr : stdout; }

// The file beside its target, renamed over it once complete (an earlier file survives a failure).
void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    tools::writeOutputFile(path, bytes);
}

// ---- the text spoken ------------------------------------------------------------------------------------

// The text to speak: with --ssml, the markup read through the SSML entry (sub, say-as and phoneme elements
// spoken, other tags dropped). Text that is empty, blank, or holds no letter and no digit (only emoji or
// symbols) is a bad invocation.
std::string spokenText(const std::string& given, bool ssml) {
    // The SSML pass runs before both checks, so markup whose elements speak nothing
    // ("<speak></speak>") is refused as empty even though the raw text is not.
    std::string spoken = ssml ? SSMLProcessor::speakableText(given) : given;
    if (foundation::text::trimmingWhitespace(spoken).empty()) throw UsageError("nothing to speak: the text is empty");
    if (!foundation::text::containsScalar(spoken, [](char32_t c) {
            return foundation::text::isLetter(c) || foundation::text::isNumber(c);
        }))
        throw UsageError("nothing to speak: the text holds no letter or digit");
    return spoken;
}

// The synthesizers' refusals of a text that leaves nothing to speak (only emoji, symbols, Latin words in
// Mandarin, words no English phonemizer could read): a bad invocation, like an empty text.
bool leavesNothingToSpeak(const std::exception& error) {
    // Kokoro is matched on kind and also on the start of its message, since the same
    // inputProcessingFailed kind can carry other failures; only these three messages count as
    // empty input.
    if (const auto* kokoro = dynamic_cast<const ZezedoVezError*>(&error))
        return kokoro->kind() == ZezedoVezError::Kind::inputProcessingFailed &&
               (kokoro->text() == "(empty input)" || kokoro->text().starts_with("nothing to speak") ||
                kokoro->text().starts_with("produced no phonemes"));
    if (const auto* style = dynamic_cast<const StyleTTS2Error*>(&error))
        return style->kind() == StyleTTS2Error::Kind::phonemizationFailed;
    if (const auto* supertonic = dynamic_cast<const Supertonic3Error*>(&error))
        return supertonic->kind() == Supertonic3Error::Kind::emptyText;
    return false;
}

// Phoneme text longer than the synthesizer takes in one piece (`--phonemes` is spoken whole): refused input.
bool phonemesTooLong(const std::exception& error) {
    // Only Kokoro reports this kind. run() gives it the input exit status instead of leaving it to
    // runCommand.
    const auto* kokoro = dynamic_cast<const ZezedoVezError*>(&error);
    return kokoro != nullptr && kokoro->kind() == ZezedoVezError::Kind::phonemeSequenceTooLong;
}

// Chunks done / total on standard error, as a progress line, when it is a terminal and the text has more
// than one chunk.
TtsChunkProgress chunkProgress() {
    // An empty TtsChunkProgress is returned when standard error is not a terminal, and
    // runPocketTts tests exactly that to decide whether to gather frames itself.
    if (isatty(STDERR_FILENO) == 0) return {};
    // The bar is shared so that every copy of the returned callback draws on the same bar.
    auto bar = std::make_shared<tools::ProgressBar>(1.0);
    return [bar](int done, int total) {
        // A text that fits in one chunk draws nothing. For total 3, the calls (1,3) and (2,3) draw
        // a third and two thirds, and (3,3) draws the full bar and finishes it.
        if (total <= 1) return;
        bar->draw(static_cast<double>(done) / total,
                  "chunk " + std::to_string(done) + "/" + std::to_string(total) + " spoken");
        if (done >= total) bar->finish();
    };
}

// ---- styletts2 -----------------------------------------------------------------------------------------

constexpr const char* styleTts2Usage =
    "  --model styletts2 (--text TEXT | --ipa PHONEMES) --ref REF.wav [--alpha 0.3] [--beta 0.7] [--seed N]\n"
    "                    [--ssml] [--models-dir DIR] [--cpu-only] --out OUT.wav\n"
    "    --text TEXT        English text to speak\n"
    "    --ssml             TEXT is SSML: sub, say-as and phoneme elements are spoken, other tags dropped\n"
    "    --ipa PHONEMES     an IPA phoneme string to speak as it is (in place of --text)\n"
    "    --ref REF.wav      the reference recording whose voice and style are copied\n"
    "    --alpha A          weight of the predicted style in the timbre half, 0 to 1 (default 0.3)\n"
    "    --beta B           weight of the predicted style in the prosody half, 0 to 1 (default 0.7)\n"
    "    --seed N           seed of the diffusion noise (default 0: a fixed seed)\n"
    "    --models-dir DIR   models folder holding the StyleTTS2 repository folder (default: the speech\n"
    "                       cache's Models folder; what is missing is fetched)\n"
    "    --cpu-only         run every model on the CPU\n"
    "    --out OUT.wav      the WAV file written (16-bit, mono, 24 kHz)\n";

// Every option is read and checked, and finish() runs, before the reference file is checked or any
// model is touched, so a bad invocation fails without loading anything.
int runStyleTts2(const std::vector<std::string>& arguments) {
    Options options(arguments, {"--cpu-only", "--ssml"},
                    {"--text", "--ipa", "--ref", "--out", "--alpha", "--beta", "--seed", "--models-dir"});
    const bool ssml = options.flag("--ssml");
    auto text = options.take("--text");
    const auto ipa = options.take("--ipa");
    // This equality is true when both options or neither are given, and either way it is refused.
    if (text.has_value() == ipa.has_value()) throw UsageError("give one of --text and --ipa");
    if (ssml && !text) throw UsageError("--ssml goes with --text");
    // Only --text goes through spokenText; --ipa phoneme strings get just the blank check below,
    // since they hold symbols that the letter test was not made for.
    if (text) text = spokenText(*text, ssml);
    if (ipa && foundation::text::trimmingWhitespace(*ipa).empty())
        throw UsageError("nothing to speak: the phonemes are empty");
    const std::string reference = options.required("--ref");
    const std::string out = options.required("--out");
    const float alpha = options.bounded("--alpha", 0.0f, 1.0f).value_or(StyleTTS2Constants::defaultAlpha);
    const float beta = options.bounded("--beta", 0.0f, 1.0f).value_or(StyleTTS2Constants::defaultBeta);
    // The unsigned parse refuses a negative seed. When no seed is given, 0 is used.
    const auto seed = options.number<std::uint64_t>("--seed").value_or(0);
    std::optional<std::filesystem::path> modelsDir;
    if (auto dir = options.take("--models-dir")) modelsDir = *dir;
    const auto units = options.flag("--cpu-only") ? coreml::MLComputeUnits::cpuOnly : coreml::MLComputeUnits::all;
    options.finish();

    // The reference recording is checked before the models folder is resolved or anything loads,
    // so a missing or unreadable file is named first.
    tools::checkAudioFile(reference);
    const tools::ModelFolder folder = modelsFolder(modelsDir);
    // The access object lives until the function returns, covering synthesize() as well as the
    // initial load.
    const tools::ModelAccess access(folder); // for whatever loads on first use too
    StyleTTS2Manager manager(modelsDir, units);
    // Loading goes through loadModels with the folder, so that failures while initializing are
    // attributed to the models.
    tools::loadModels(folder, [&] { manager.initialize(); });
    manager.setChunkProgress(chunkProgress());
    // The same alpha, beta and seed go to both paths; only the input form differs.
    const std::vector<float> samples = text ? manager.synthesize(*text, reference, alpha, beta, seed)
                                            : manager.synthesizeIpa(*ipa, reference, alpha, beta, seed);
    writeFile(out, AudioWAV::data(samples, static_cast<double>(StyleTTS2Constants::sampleRate), false));
    std::fprintf(reportTo(out), "%s: %zu samples at %d Hz\n", out.c_str(), samples.size(),
                 StyleTTS2Constants::sampleRate);
    return 0;
}

// ---- kokoro ---------------------------------------------------------------------------------------------

constexpr const char* kokoroUsage =
    "  --model kokoro [--variant english|mandarin|japanese] [--voice NAME] [--speed X] [--phonemes | --ssml]\n"
    "                 [--models-dir DIR] [--compute-units PRESET] --out OUT.wav TEXT\n"
    "  --model kokoro --print-phonemes [--variant V] [--models-dir DIR] TEXT\n"
    "    TEXT               English or Mandarin text (the words after the options), or phoneme text with\n"
    "                       --phonemes (at most 510 characters); japanese takes phoneme text only\n"
    "    --ssml             TEXT is SSML: sub, say-as and phoneme elements are spoken, other tags dropped\n"
    "    --variant V        english (default), mandarin or japanese\n"
    "    --voice NAME       voice pack (default af_heart, zf_001 or jf_alpha by variant; fetched if "
    "missing)\n"
    "    --speed X          speaking-rate factor, 0.25 to 4 (default 1; 2 speaks twice as fast)\n"
    "    --models-dir DIR   models folder holding the variant's model folder (default: the speech cache's\n"
    "                       Models folder; what is missing is fetched); the English G2P model and lexicon\n"
    "                       always come from the speech cache\n"
    "    --compute-units P  default, all-ane, cpu-and-gpu, cpu-only or ane-tail-gpu\n"
    "    --print-phonemes   print the phoneme text of TEXT on standard output and stop\n"
    "    --out OUT.wav      the WAV file written (16-bit, mono, 24 kHz); standard error shows the phoneme\n"
    "                       text, each stage's time and the real-time factor\n";

// Options taken out as they are read; the words left are the text.
class TextArguments {
  public:
    explicit TextArguments(std::vector<std::string> list) : list_(std::move(list)) {}

    // Every occurrence of the flag is removed, so a repeated flag counts once and leaves nothing
    // behind in text().
    bool flag(std::string_view name) { return std::erase(list_, name) > 0; }
    // Unlike Options, a repeat is accepted here. Every name and value pair is removed and the last
    // one wins: "--voice a --voice b" gives "b". As in Options, the next word is taken even if it
    // is an option.
    std::optional<std::string> value(std::string_view name) {
        std::optional<std::string> found;
        for (auto at = list_.begin(); at != list_.end();) {
            if (*at != name) {
                ++at;
                continue;
            }
            // A name as the last word has no value; the words before it have already been scanned.
            if (at + 1 == list_.end()) throw UsageError(std::string(name) + " needs a value");
            found = *(at + 1);
            at = list_.erase(at, at + 2);
        }
        return found;
    }
    // The remaining words joined by blanks; an unknown option is a usage error.
    std::string text() const {
        std::string joined;
        for (const std::string& word : list_) {
            // Only words longer than "--" are treated as options, so a lone "--" or "-" stays in
            // the text. Names that were never read by flag() or value() are still in the list and
            // are refused here.
            if (word.size() > 2 && word.starts_with("--")) throw UsageError("unknown option \"" + word + "\"");
            if (!joined.empty()) joined += ' ';
            joined += word;
        }
        return joined;
    }

  private:
    std::vector<std::string> list_;
};

// Option words may appear anywhere among the text's words. Each one is removed as it is read, so
// text() sees only the spoken words plus any option that was never read.
int runKokoro(const std::vector<std::string>& arguments) {
    TextArguments args(arguments);
    const std::string variantName = args.value("--variant").value_or("english");
    // An unknown variant name yields no variant and is refused by name; the default "english"
    // applies only when --variant is absent.
    const std::optional<ZezedoVezVariant> variant = ZezedoVezVariantFromRawValue(variantName);
    if (!variant)
        throw UsageError("--variant takes english, mandarin or japanese, not \"" + variantName + "\"");
    ZezedoVezManager::Options options;
    options.directory = args.value("--models-dir");
    if (const auto units = args.value("--compute-units")) {
        const auto preset = TtsComputeUnitPresetFromCliValue(*units);
        if (!preset)
            throw UsageError("--compute-units takes default, all-ane, cpu-and-gpu, cpu-only or ane-tail-gpu");
        options.computeUnits = ZezedoVezComputeUnits::fromPreset(*preset);
    }
    const std::optional<std::string> voice = args.value("--voice");
    float speed = ZezedoVezConstants::defaultSpeed;
    if (const auto text = args.value("--speed")) {
        try {
            // The exception is converted so that an out-of-range speed such as 5 exits as a usage
            // error (status 2), like the Options::bounded path.
            speed = tools::boundedNumber("--speed", *text, 0.25f, 4.0f);
        } catch (const tools::ToolError& e) {
            throw UsageError(e.what());
        }
    }
    const bool phonemeInput = args.flag("--phonemes");
    const bool ssml = args.flag("--ssml");
    const bool printOnly = args.flag("--print-phonemes");
    const std::optional<std::string> out = args.value("--out");
    // Both the flags and --out are read before these checks, so they are taken out of the list and
    // do not end up in the text.
    if (phonemeInput && ssml) throw UsageError("--phonemes and --ssml do not go together");
    // Phoneme text is the only input accepted for Japanese, so text without --phonemes is refused
    // before anything loads.
    if (*variant == ZezedoVezVariant::japanese && !phonemeInput)
        throw UsageError("--variant japanese speaks phoneme text only: give it with --phonemes");
    // spokenText also checks phoneme input (ssml is false then), so phoneme text must hold a
    // letter or digit too.
    const std::string input = spokenText(args.text(), ssml);
    // --print-phonemes writes nothing to a file, so --out is needed only when audio is written.
    if (!printOnly && !out) throw UsageError("--out is required");

    // The English G2P model and lexicon come from the package's speech cache, which may be fetched. Voice packs
    // load on first use: the folder's access holds for the whole run.
    tools::ModelFolder folder = modelsFolder(options.directory);
    // The English G2P model and lexicon are always read from the package's speech cache, even when
    // --models-dir names another folder, so the access covers package assets as well.
    folder.packageAssets = true;
    const tools::ModelAccess access(folder);
    // options is moved into the manager here, so options.directory was read for the folder above,
    // before the move.
    ZezedoVezManager manager(*variant, std::move(options));
    // The callback is set before any synthesis call; it draws only when standard error is a
    // terminal.
    manager.setChunkProgress(chunkProgress());
    // The models load first, so that what is missing is fetched and any failure is the models': for text with
    // its front end's (English: the G2P model and lexicon), for phoneme text without.
    if (!(phonemeInput && printOnly))
        tools::loadModels(folder, [&] {
            // When only printing, no voice pack is requested, since none is used.
            const std::set<std::string> voices =
                voice && !printOnly ? std::set<std::string>{*voice} : std::set<std::string>{};
            // With text input, initialize() loads the front end with the models. With phoneme
            // input only the store and the requested voice packs are loaded, since no G2P is
            // needed.
            if (!phonemeInput) return manager.initialize(voices);
            manager.store()->loadIfNeeded();
            for (const std::string& name : voices)
                manager.store()->voicePack(name);
        });
    // With phoneme input, the text is used as given. Otherwise the front end converts it, and that
    // conversion can drop every word, which the check below catches.
    const std::string phonemes = phonemeInput ? input : manager.phonemes(input);
    // Phoneme text of punctuation alone (every word of the text dropped) would be silence.
    if (!foundation::text::containsScalar(phonemes, foundation::text::isLetter))
        throw UsageError("nothing to speak in the text");
    // Printing stops here, before any synthesis and before --out is used.
    if (printOnly) {
        std::printf("%s\n", phonemes.c_str());
        return 0;
    }
    std::fprintf(stderr, "phonemes: %s\n", phonemes.c_str());
    // Only the synthesis call is timed; writing the file and the earlier model load fall outside
    // seconds.
    const auto start = std::chrono::steady_clock::now();
    // Phoneme input goes to the phoneme path as given. Text input passes the phonemes already
    // computed above, so the front end does not run twice.
    const ZezedoVezSynthesisResult result = phonemeInput
                                                ? manager.synthesizeFromPhonemesDetailed(input, voice, speed)
                                                : manager.synthesizePhonemeText(phonemes, voice, speed);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    writeFile(*out, manager.wavData(result));

    const ZezedoVezStageTimings& t = result.timings;
    // These seven stage timings are printed in milliseconds, one line each, on standard error,
    // where they cannot mix with audio written to standard output.
    const std::array<std::pair<const char*, double>, 7> stages{{{"albert", t.albert},
                                                                {"postAlbert", t.postAlbert},
                                                                {"alignment", t.alignment},
                                                                {"prosody", t.prosody},
                                                                {"noise", t.noise},
                                                                {"vocoder", t.vocoder},
                                                                {"tail", t.tail}}};
    for (const auto& [name, ms] : stages)
        std::fprintf(stderr, "  %-10s %9.1f ms\n", name, ms);
    const double audio = result.durationSeconds();
    // The real-time factor is compute seconds over audio seconds: 0.5 s to make 2 s of audio gives
    // 0.250. Zero audio prints 0 instead of dividing by zero.
    std::fprintf(stderr, "%d tokens, %d frames, %.3f s of audio in %.3f s: real-time factor %.3f\n",
                 result.encoderTokens, result.acousticFrames, audio, seconds,
                 audio > 0 ? seconds / audio : 0.0);
    std::fprintf(stderr, "wrote %s\n", out->c_str());
    return 0;
}

// ---- supertonic3 ---------------------------------------------------------------------------------------

constexpr const char* supertonic3Usage =
    "  --model supertonic3 --text TEXT --lang CODE [--voice M1] [--steps 8] [--speed 1.05] [--silence 0.05]\n"
    "                      [--variant ane-int4|dyn-int8|fp16] [--ssml] [--models-dir DIR] [--cpu-only]\n"
    "                      --out OUT.wav\n"
    "    --text TEXT        the text to speak\n"
    "    --ssml             TEXT is SSML: sub, say-as and phoneme elements are spoken, other tags dropped\n"
    "    --lang CODE        its language: en ko ja ar bg cs da de el es et fi fr hi hr hu id it lt lv\n"
    "                       nl pl pt ro ru sk sl sv tr uk vi na\n"
    "    --voice NAME       F1 to F5 or M1 to M5 (default M1)\n"
    "    --steps N          denoising steps, 0 to 100 (default 8)\n"
    "    --speed X          speaking rate, 0.5 to 3 (default 1.05)\n"
    "    --silence S        seconds of silence between chunks, 0 to 10 (default 0.05)\n"
    "    --variant V        vector estimator: ane-<q> (fixed-length buckets), dyn-<q> (any length),\n"
    "                       q one of int8 int6 int4, or fp16 (default ane-int4)\n"
    "    --models-dir DIR   models folder holding the Supertonic3 repository folder (default: the speech\n"
    "                       cache's Models folder; what is missing is fetched)\n"
    "    --cpu-only         run every model on the CPU\n"
    "    --out OUT.wav      the WAV file written (16-bit, mono, at the model's rate: 44.1 kHz)\n";

// "ane-" and "dyn-" are both four characters, so substr(4) is the quantization: "dyn-int6" gives
// dynamic(int6). "ane-" alone is too short, and "xyz-int8" has a valid quantization but no known
// prefix, so both are refused.
Supertonic3VectorEstimator supertonic3Variant(const std::string& text) {
    if (text == "fp16") return Supertonic3VectorEstimator::fp16Dynamic();
    if (text.size() > 4) {
        const auto quantization = supertonic3Quantization(std::string_view(text).substr(4));
        if (quantization && text.rfind("ane-", 0) == 0)
            return Supertonic3VectorEstimator::aneBucketed(*quantization);
        if (quantization && text.rfind("dyn-", 0) == 0)
            return Supertonic3VectorEstimator::dynamic(*quantization);
    }
    throw UsageError(
        "--variant takes ane-int8, ane-int6, ane-int4, dyn-int8, dyn-int6, dyn-int4 or fp16 (got \"" + text +
        "\")");
}

// Every option is read, and finish() is called, before the models folder is resolved, so usage
// errors come before any loading.
int runSupertonic3(const std::vector<std::string>& arguments) {
    Options options(arguments, {"--cpu-only", "--ssml"},
                    {"--text", "--lang", "--out", "--voice", "--steps", "--speed", "--silence", "--variant",
                     "--models-dir"});
    const bool ssml = options.flag("--ssml");
    const std::string text = spokenText(options.required("--text"), ssml);
    const std::string lang = options.required("--lang");
    const std::string out = options.required("--out");
    const std::string voiceName = options.take("--voice").value_or("M1");
    // The name is matched exactly as given; anything other than F1 to F5 and M1 to M5 is refused.
    const auto voice = supertonic3Voice(voiceName);
    if (!voice) throw UsageError("--voice takes F1 to F5 or M1 to M5 (got \"" + voiceName + "\")");
    // The steps are parsed as an int, since the bounds 0 and 100 are ints; a fractional value such
    // as 2.5 is refused.
    const int steps = options.bounded("--steps", 0, 100).value_or(Supertonic3Constants::defaultTotalSteps);
    const float speed = options.bounded("--speed", 0.5f, 3.0f).value_or(Supertonic3Constants::defaultSpeed);
    const float silence =
        options.bounded("--silence", 0.0f, 10.0f).value_or(Supertonic3Constants::defaultSilenceDuration);
    // The default "ane-int4" goes through the same parser as a given value.
    const auto variant = supertonic3Variant(options.take("--variant").value_or("ane-int4"));
    std::optional<std::filesystem::path> modelsDir;
    if (auto dir = options.take("--models-dir")) modelsDir = *dir;
    const auto units =
        options.flag("--cpu-only") ? coreml::MLComputeUnits::cpuOnly : coreml::MLComputeUnits::all;
    options.finish();

    const tools::ModelFolder folder = modelsFolder(modelsDir);
    const tools::ModelAccess access(folder); // the estimator's buckets load on first use
    Supertonic3Manager manager(modelsDir, units, variant);
    // The voice style is loaded inside loadModels as well, so failing to fetch or read it counts
    // as a model failure, like failing to initialize.
    const Supertonic3VoiceStyle style = tools::loadModels(folder, [&] {
        manager.initialize();
        return Supertonic3ResourceDownloader::loadVoiceStyle(*voice, modelsDir);
    });
    manager.setChunkProgress(chunkProgress());
    const Supertonic3SynthesisResult result = manager.synthesize(text, lang, style, steps, speed, silence);
    // The rate is read from the loaded model's configuration, not from a constant, and the same
    // value goes into the WAV header and the report.
    const int sampleRate = manager.store()->config().ae.sampleRate;
    writeFile(out, AudioWAV::data(result.samples, static_cast<double>(sampleRate), false));
    std::fprintf(reportTo(out), "%s: %zu samples at %d Hz, %.3f s of speech\n", out.c_str(), result.samples.size(),
                 sampleRate, static_cast<double>(result.duration));
    return 0;
}

// ---- pocket-tts ----------------------------------------------------------------------------------------

constexpr const char* pocketTtsUsage =
    "  --model pocket-tts --text TEXT [--voice NAME | --voice-file V.bin] [--language english]\n"
    "                     [--placement gpu|ane|ane-state] [--precision fp16|int8] [--models-dir DIR]\n"
    "                     [--seed N] [--temperature T] [--no-deess] [--stream] [--ssml] --out OUT.wav\n"
    "  --model pocket-tts --session [the same options but --text and --stream] --out OUT.wav < LINES\n"
    "  --model pocket-tts --clone REF.wav [--models-dir DIR] --out V.bin\n"
    "    --text TEXT        the text to speak\n"
    "    --ssml             TEXT (or each line) is SSML: sub, say-as and phoneme elements are spoken, other\n"
    "                       tags dropped\n"
    "    --voice NAME       a voice of the language pack (default alba; fetched if missing)\n"
    "    --voice-file V.bin a cloned voice written by --clone\n"
    "    --language NAME    the language pack (default english)\n"
    "    --placement P      gpu (default), ane, or ane-state (the stateful model, placed by hand)\n"
    "    --precision P      fp16 (default) or int8\n"
    "    --models-dir DIR   folder holding Models/ with the PocketTTS repository folder (default: the speech\n"
    "                       cache; what is missing is fetched from the hub, REGISTRY_URL may name another)\n"
    "    --seed N           seed of the noise (default: a new one each run)\n"
    "    --temperature T    noise temperature, 0 to 2 (default 0.7; 0 gives no noise)\n"
    "    --no-deess         leave out the rumble and de-essing filters\n"
    "    --stream           write the WAV as frames arrive (not normalised, not filtered; a file is put in\n"
    "                       place at the end, a pipe gets them as they come); standard error shows the time\n"
    "                       to the first frame and, on a terminal, the progress\n"
    "    --session          speak each line of standard input (at most 1 MB) as one utterance of one\n"
    "                       session\n"
    "    --clone REF.wav    clone the voice of a recording (1 to 10 s) into --out\n"
    "    --out FILE         the WAV file written (16-bit, mono, 24 kHz), or the voice file of --clone\n";

// A line of --session input holds at most this much (an utterance; command-line text holds far less).
constexpr std::size_t kMaxSessionLineBytes = 1024 * 1024;

// The next line of standard input without its line feed, or none at the end. A line longer than the bound (an
// endless one, /dev/zero) is refused input rather than read on.
std::optional<std::string> nextSessionLine(std::vector<char>& buffer, int number) {
    // The buffer holds the bound plus one byte for the terminator that getline stores. After the
    // first call, resize changes nothing.
    buffer.resize(kMaxSessionLineBytes + 1);
    // getline stores up to buffer.size()-1 bytes and sets failbit when that many are stored before
    // a line feed; that is how an over-long line is detected below.
    std::cin.getline(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // A stream error (badbit) is a read failure, not a long line, and gets its own message.
    if (std::cin.bad()) throw tools::ToolError(tools::ExitStatus::input, "standard input: cannot read");
    const auto got = static_cast<std::size_t>(std::cin.gcount());
    // failbit without eof means the buffer filled before a line feed. A last line that ends at end
    // of input without a line feed sets eof and is still returned.
    if (std::cin.fail() && !std::cin.eof())
        throw tools::ToolError(tools::ExitStatus::input,
                               "standard input: line " + std::to_string(number) + " is longer than " +
                                   foundation::byteCountText(kMaxSessionLineBytes));
    // Nothing read at end of input means no more lines. An empty line ("\n") reads one byte and is
    // returned as an empty string.
    if (got == 0 && std::cin.eof()) return std::nullopt;
    // gcount counts the line feed getline took but did not store: "hi\n" gives 3, and 2 bytes are
    // kept. At end of input no line feed was taken, so all got bytes are kept.
    return std::string(buffer.data(), std::cin.eof() ? got : got - 1); // without the line feed getline took
}

// A --voice-file that cannot be read or is no cloned voice is refused input, named; values in it that are not
// finite fail as those of every voice do.
PocketTtsVoiceData readClonedVoice(const std::filesystem::path& file) {
    // The catch clauses are tried in order, so a non-finite value error is rethrown as it is
    // before the general std::exception clause can turn it into refused input; run() then gives it
    // the models' status.
    try {
        return PocketTtsManager::loadClonedVoice(file);
    } catch (const solvane::NonFiniteValueError&) {
        throw;
    } catch (const std::filesystem::filesystem_error& e) {
        // A filesystem error is reported with its error code's message, next to the file's name.
        throw tools::ToolError(tools::ExitStatus::input, file, e.code().message());
    } catch (const std::exception& e) {
        throw tools::ToolError(tools::ExitStatus::input, file, e.what());
    }
}

// --out, the models folder, language, placement and precision are read and the manager is built
// before the --clone branch, because cloning uses them too; the speech-only options are read only
// after that branch.
int runPocketTts(const std::vector<std::string>& arguments) {
    Options options(arguments, {"--no-deess", "--stream", "--session", "--ssml"},
                    {"--out", "--models-dir", "--language", "--placement", "--precision", "--clone", "--text",
                     "--voice", "--voice-file", "--seed", "--temperature"});
    // --out is required on every path: a WAV file when speaking, a voice file when cloning.
    const std::string out = options.required("--out");
    std::optional<std::filesystem::path> modelsDir;
    if (auto dir = options.take("--models-dir")) modelsDir = *dir;
    const auto languageName = options.take("--language").value_or("english");
    const auto language = PocketTtsLanguageFromRawValue(languageName);
    if (!language) throw UsageError("--language takes a PocketTTS language pack, not \"" + languageName + "\"");
    const auto placementName = options.take("--placement").value_or("gpu");
    const std::map<std::string, PocketTtsModelPlacement> placements{{"gpu", PocketTtsModelPlacement::gpu},
                                                                    {"ane", PocketTtsModelPlacement::ane},
                                                                    {"ane-state", PocketTtsModelPlacement::aneState}};
    // Only the three names in the map are accepted; placements.at below is reached only after this
    // check.
    if (!placements.count(placementName)) throw UsageError("--placement takes gpu, ane or ane-state");
    const auto precisionName = options.take("--precision").value_or("fp16");
    if (precisionName != "fp16" && precisionName != "int8") throw UsageError("--precision takes fp16 or int8");
    const auto precision = precisionName == "int8" ? PocketTtsPrecision::int8 : PocketTtsPrecision::fp16;
    const tools::ModelFolder folder = modelsFolder(modelsDir);
    const tools::ModelAccess access(folder); // voices load on first use, and --clone loads the encoder
    // The manager starts with the package's default voice; --voice or --voice-file chooses per
    // call below.
    PocketTtsManager manager(std::string(PocketTtsConstants::defaultVoice), *language, modelsDir, precision,
                             placements.at(placementName));

    if (const auto reference = options.take("--clone")) {
        // finish() is called right after --clone, so any speech option given with it (--text,
        // --voice, --seed and so on) is still stored and is refused as unknown.
        options.finish();
        // The recording is read at the model's rate, so samples.size() / rate is its length in
        // seconds: 12000 samples at 24000 Hz is 0.50 s.
        const std::vector<float> samples = tools::readAudio(*reference, PocketTtsConstants::audioSampleRate);
        // A clip too short to clone from is refused input, like audio that cannot be read.
        const double seconds = static_cast<double>(samples.size()) / PocketTtsConstants::audioSampleRate;
        if (seconds < PocketTtsVoiceCloner::minDurationSeconds) {
            // The message is at most 96 bytes; snprintf cuts anything longer.
            char text[96];
            std::snprintf(text, sizeof text, "%.2f s of audio is too short to clone a voice from (at least %.0f s)",
                          seconds, PocketTtsVoiceCloner::minDurationSeconds);
            throw tools::ToolError(tools::ExitStatus::input, *reference, text);
        }
        const PocketTtsVoiceData voice = manager.cloneVoice(samples);
        // Every value is checked before anything is written, so a non-finite prompt leaves no
        // voice file behind.
        if (!std::all_of(voice.audioPrompt.begin(), voice.audioPrompt.end(), [](float x) { return std::isfinite(x); }))
            throw std::runtime_error("the voice encoder produced values that are not finite numbers from " +
                                     *reference + "; nothing was written");
        // The file holds the prompt's floats as raw bytes in memory order, sizeof(float) bytes
        // each, with no header.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(voice.audioPrompt.data());
        tools::writeOutputFile(out, std::span(bytes, voice.audioPrompt.size() * sizeof(float)));
        std::fprintf(reportTo(out), "%s: a voice of %d frames\n", out.c_str(), voice.promptLength);
        return 0;
    }
    const bool session = options.flag("--session");
    const bool stream = options.flag("--stream");
    const bool ssml = options.flag("--ssml");
    // The SSML pass and the empty-text check run before the --session test; session lines are
    // processed one at a time below.
    auto text = options.take("--text");
    if (text) text = spokenText(*text, ssml);
    // This equality is true when both or neither of --session and --text are given, and either way
    // it is refused.
    if (session == text.has_value()) throw UsageError("give --text, or --session with lines on standard input");
    if (session && stream) throw UsageError("--stream and --session do not go together");
    const auto voiceName = options.take("--voice");
    const auto voiceFile = options.take("--voice-file");
    if (voiceName && voiceFile) throw UsageError("give one of --voice and --voice-file");
    // No --seed gives nullopt, which is passed on as it is.
    const auto seed = options.number<std::uint64_t>("--seed");
    const float temperature =
        options.bounded("--temperature", 0.0f, 2.0f).value_or(PocketTtsConstants::temperature);
    const bool deEss = !options.flag("--no-deess");
    options.finish();

    // Models load only after every option has been checked. The cloned voice file is read after
    // the load, so a bad voice file is reported after any model failure.
    tools::loadModels(folder, [&] { manager.initialize(); });
    std::optional<PocketTtsVoiceData> voiceData;
    if (voiceFile) voiceData = readClonedVoice(*voiceFile);
    const int limit = PocketTtsConstants::maxTokensPerChunk;

    if (stream) {
        const auto start = std::chrono::steady_clock::now();
        // Each call passes the cloned voice when a file was given, otherwise the voice name, which
        // may be absent.
        auto frames = voiceData ? manager.synthesizeStreaming(*text, *voiceData, temperature, limit, seed)
                                : manager.synthesizeStreaming(*text, voiceName, temperature, limit, seed);
        // The WAV writer takes samples as they arrive; what it writes before close() depends on
        // whether --out is a file or a pipe.
        tools::StreamedWav wav(out, PocketTtsConstants::audioSampleRate);
        tools::ProgressBar bar(1.0);
        int count = 0;
        while (auto frame = frames.next()) {
            if (count == 0)
                std::fprintf(stderr, "first frame after %.3f s\n",
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            // chunkIndex is zero-based, as the +1 in the label shows. max(…, 1) keeps a chunkCount
            // of 0 from dividing by zero.
            bar.draw(static_cast<double>(frame->chunkIndex) / std::max(frame->chunkCount, 1),
                     "chunk " + std::to_string(frame->chunkIndex + 1) + "/" + std::to_string(frame->chunkCount) +
                         " frame " + std::to_string(frame->frameIndex));
            wav.append(frame->samples);
            ++count;
        }
        bar.finish();
        wav.close();
        // The sample count is count times samplesPerFrame, computed from the number of frames
        // rather than counted.
        std::fprintf(reportTo(out), "%s: %d frames, %d samples at %d Hz\n", out.c_str(), count,
                     count * PocketTtsConstants::samplesPerFrame, PocketTtsConstants::audioSampleRate);
        return 0;
    }
    if (session) {
        // Both the cloned-voice and the named-voice forms take the same temperature and seed.
        auto speaker = voiceData ? manager.makeSession(*voiceData, temperature, seed)
                                 : manager.makeSession(voiceName, temperature, seed);
        // The frame sequence is taken before any line is queued, and it is drained only after
        // finish().
        auto frames = speaker->frames();
        int lines = 0;
        std::vector<char> buffer;
        // Line numbers in error messages start at 1; lines counts the lines already read.
        while (const auto line = nextSessionLine(buffer, lines + 1)) {
            // Each line gets the SSML pass when --ssml is set, but not spokenText's empty check,
            // so blank lines are queued as they are.
            speaker->enqueue(ssml ? SSMLProcessor::speakableText(*line) : *line);
            ++lines;
        }
        // finish() comes after the last line, so the draining loop below can reach the end of the
        // frames.
        speaker->finish();
        std::vector<float> samples;
        int count = 0;
        while (auto frame = frames.next()) {
            samples.insert(samples.end(), frame->samples.begin(), frame->samples.end());
            ++count;
        }
        // The filter runs on the joined audio of all lines, after every frame is in.
        if (deEss) PocketTtsSynthesizer::deEssSynthesized(samples);
        writeFile(out, AudioWAV::data(samples, PocketTtsConstants::audioSampleRate, true));
        std::fprintf(reportTo(out), "%s: %d lines, %d frames, %zu samples at %d Hz\n", out.c_str(), lines, count,
                     samples.size(), PocketTtsConstants::audioSampleRate);
        return 0;
    }
    if (const TtsChunkProgress progress = chunkProgress()) {
        // On a terminal the frames are gathered here, so that each chunk can be reported as it ends; the
        // audio is what synthesize() makes of the same frames.
        auto frames = voiceData ? manager.synthesizeStreaming(*text, *voiceData, temperature, limit, seed)
                                : manager.synthesizeStreaming(*text, voiceName, temperature, limit, seed);
        std::vector<float> samples;
        int done = 0, total = 0;
        // chunkIndex is zero-based. When the first frame of chunk k arrives, chunks up to k
        // (one-based) are reported done. For 3 chunks: chunk 0 reports nothing, chunk 1 reports
        // (1,3), chunk 2 reports (2,3).
        while (auto frame = frames.next()) {
            total = frame->chunkCount;
            for (; done < frame->chunkIndex; ++done)
                progress(done + 1, total);
            samples.insert(samples.end(), frame->samples.begin(), frame->samples.end());
        }
        // The last chunk never sees a later frame, so it is reported here: (3,3) finishes the bar.
        // With no frames, total stays 0 and nothing is reported.
        for (; done < total; ++done)
            progress(done + 1, total);
        if (deEss) PocketTtsSynthesizer::deEssSynthesized(samples);
        writeFile(out, AudioWAV::data(samples, PocketTtsConstants::audioSampleRate, true));
        std::fprintf(reportTo(out), "%s: %zu samples at %d Hz\n", out.c_str(), samples.size(),
                     PocketTtsConstants::audioSampleRate);
        return 0;
    }
    // When standard error is not a terminal, this path returns WAV bytes ready to write, with
    // de-essing already applied or not according to deEss.
    const auto wavBytes = voiceData ? manager.synthesize(*text, *voiceData, temperature, deEss, limit, seed)
                                    : manager.synthesize(*text, voiceName, temperature, deEss, limit, seed);
    writeFile(out, wavBytes);
    // The count subtracts a 44-byte header and divides by two bytes per 16-bit sample: 48044 bytes
    // gives 24000 samples.
    std::fprintf(reportTo(out), "%s: %zu samples at %d Hz\n", out.c_str(), (wavBytes.size() - 44) / 2,
                 PocketTtsConstants::audioSampleRate);
    return 0;
}

// ---- the model table ------------------------------------------------------------------------------------

struct SpeechModel {
    // The name --model is matched against, exactly.
    std::string_view name;
    std::string_view description;
    std::string_view usage;
    // The model's run function; its exit status is returned from run().
    std::function<int(const std::vector<std::string>&)> run;
};

const std::vector<SpeechModel>& speechModels() {
    // The table is built once, on first use, and its order is the order of --list-models and
    // --help.
    static const std::vector<SpeechModel> models{
        {"styletts2", "StyleTTS2: English at 24 kHz in the voice and style of a reference recording",
         styleTts2Usage, runStyleTts2},
        {"kokoro",
         "Kokoro: seven-stage model chain; English and Mandarin text, phoneme text of every variant",
         kokoroUsage, runKokoro},
        {"supertonic3", "Supertonic3: 32 languages at 44.1 kHz from text and a voice style", supertonic3Usage,
         runSupertonic3},
        {"pocket-tts", "PocketTTS: ten language packs at 24 kHz, frame by frame; streams, sessions, cloned voices",
         pocketTtsUsage, runPocketTts},
    };
    return models;
}

void listModels(std::FILE* to) {
    for (const auto& model : speechModels())
        std::fprintf(to, "  %-12.*s %.*s\n", static_cast<int>(model.name.size()), model.name.data(),
                     static_cast<int>(model.description.size()), model.description.data());
}

int usage(int code) {
    // Help that was asked for goes to standard output with status 0; any other code prints to
    // standard error, as after a missing --model.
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
        // Each model's usage text is written with its exact length, after a blank line.
        std::fwrite(model.usage.data(), 1, model.usage.size(), to);
    }
    return code;
}

// Every word is checked for help and --list-models before a model is chosen: "--model kokoro
// --help" prints the help. --model and its name are taken out; every other word keeps its order
// for the model's run function.
int run(int argc, char** argv) {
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
            // A --model with no name after it is refused here, before any model is looked up.
            if (i + 1 >= argc) throw tools::missingValue(arg);
            if (modelName) throw tools::usageError("--model given twice");
            modelName = argv[++i];
        } else {
            rest.emplace_back(arg);
        }
    }
    // Without --model, the full help goes to standard error with status 2.
    if (!modelName) return usage(2);
    const SpeechModel* model = nullptr;
    for (const auto& candidate : speechModels())
        if (candidate.name == *modelName) model = &candidate;
    if (model == nullptr) {
        std::fprintf(stderr, "solvane-say: no model \"%s\"; the models are:\n", modelName->c_str());
        listModels(stderr);
        return 2;
    }
    // An output that cannot be written is named before any model loads or speaks.
    const auto out = std::find(rest.begin(), rest.end(), "--out");
    // Only the first --out that has a word after it is checked here; a --out at the end is left
    // for the model's own option reading to refuse.
    if (out != rest.end() && out + 1 != rest.end()) tools::checkOutputTarget(*(out + 1));
    try {
        return model->run(rest);
    } catch (const UsageError& e) {
        // A model's usage error is rethrown in the tools' form, so runCommand reports it and gives
        // it the usage status.
        throw tools::usageError(e.what());
    } catch (const tools::ToolError& e) {
        std::fprintf(stderr, "solvane-say: %s\n", e.what());
        return e.exitCode();
    } catch (const NonFiniteValueError& e) {
        std::fprintf(stderr, "solvane-say: %s\n", e.what());
        return tools::code(tools::ExitStatus::models);
    } catch (const PocketTtsLoadError& e) {
        // A file of the pack found damaged when it is first used (a voice): the models' fault.
        std::fprintf(stderr, "solvane-say: %s\n", e.what());
        return tools::code(tools::ExitStatus::models);
    } catch (const std::exception& e) {
        // Catch clauses are tried in order, so this clause sees only exceptions the earlier ones
        // did not match.
        if (phonemesTooLong(e)) {
            std::fprintf(stderr, "solvane-say: %s\n", e.what());
            return tools::code(tools::ExitStatus::input);
        }
        // Anything else goes to runCommand: status 3 for models that are missing or damaged, else 1.
        if (!leavesNothingToSpeak(e)) throw;
        // A refused text is reported with the usage status, as spokenText reports an empty text.
        std::fprintf(stderr, "solvane-say: nothing to speak: %s\n", e.what());
        return tools::code(tools::ExitStatus::usage);
    }
}

} // namespace

int main(int argc, char** argv) {
    // runCommand calls run under the tool's name and turns what run throws into a message and an
    // exit status.
    return tools::runCommand("solvane-say", [&] { return run(argc, argv); });
}
