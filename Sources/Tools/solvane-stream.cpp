// solvane-stream: streams an audio file through a streaming recognizer, 20 ms at a time, as a live caller
// would, and prints what the recognizer reports as it happens.
//
//   solvane-stream [--chunk 160|320|1280] [--model-dir DIR | --download] [--commit] <audio file>
//   solvane-stream --variant NAME [--model-dir BASE | --download] [--commit] <audio file>
//   solvane-stream --sliding-window [--model-dir DIR] [--realtime] [--vocabulary FILE [--ctc ctc110m|ctc06b]] <audio>
//   solvane-stream --list
//
// Prints "partial T TEXT" for each new partial transcript (T: seconds of audio fed so far), "eou T TEXT" at
// a confirmed end of utterance (T: its stream time), "final TEXT" and the real-time factor. With --commit the
// new part of each partial (after the committed text) goes through the punctuation commit layer, and each
// step prints "commit COMMITTED | TENTATIVE". With --sliding-window the batch TDT models recognize overlapping
// windows, each printed as "confirmed C TEXT" or "volatile C TEXT" (C: the window's confidence). A folder given
// with --model-dir is used as it is: nothing is fetched into it, written or repaired.
#include "Platform/AVFAudio/AVAudioPCMBuffer.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyCtcTokens.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Solvane/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Solvane/ASR/Parakeet/Streaming/StreamingModelVariant.hpp"
#include "Solvane/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"
#include "Solvane/ASR/Shared/PunctuationCommitLayer.hpp"
#include "Solvane/Shared/Download/DownloadProgress.hpp"
#include "Tools/Support/Arguments.hpp"
#include "Tools/Support/AudioInput.hpp"
#include "Tools/Support/Command.hpp"
#include "Tools/Support/ExitStatus.hpp"
#include "Tools/Support/ModelFolder.hpp"
#include "Tools/Support/OutputFile.hpp"
#include "Tools/Support/ProgressBar.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

using namespace solvane;
using tools::ProgressBar;
namespace fs = std::filesystem;

// Usage text that usage() prints for --help and for any call without an audio file; keep its
// option list in step with the flags that runArguments accepts.
constexpr const char* kUsage =
    "usage: solvane-stream [--chunk 160|320|1280] [--model-dir DIR | --download] [--commit] <audio file>\n"
    "       solvane-stream --variant NAME [--model-dir BASE | --download] [--commit] <audio file>\n"
    "       solvane-stream --sliding-window [--model-dir DIR] [--realtime] [--vocabulary FILE [--ctc V]] <audio>\n"
    "       solvane-stream --list\n"
    "\n"
    "Streams an audio file (any format the audio front end reads; converted to 16 kHz mono) in 20 ms "
    "buffers\n"
    "through the end-of-utterance streaming recognizer and prints, as they happen:\n"
    "  partial T TEXT   each new partial transcript (T: seconds of audio fed so far)\n"
    "  eou T TEXT       a confirmed end of utterance (T: its stream time in seconds)\n"
    "  final TEXT       the final transcript\n"
    "  real-time factor processing time over audio duration\n"
    "Options:\n"
    "  --chunk N        window size in milliseconds: 160 (the default), 320 or 1280\n"
    "  --variant NAME   any streaming variant of --list instead (end-of-utterance, Nemotron, Parakeet\n"
    "                   unified; the offline unified variant prints its text at the end); --model-dir is\n"
    "                   then the base folder holding each repository's folder, as the models folder does\n"
    "  --list           print the streaming variants: name, display name, family\n"
    "  --model-dir DIR  the model folder (or a folder holding one per window size: 160ms, 320ms, 1280ms)\n"
    "  --download       use the package's models folder (the default without --model-dir): models missing\n"
    "                   or damaged there are fetched from the model hub\n"
    "  --commit         pass the new part of each partial through the punctuation commit layer (marks\n"
    "                   . ? !) and print \"commit COMMITTED | TENTATIVE\"; an end of utterance commits the "
    "rest\n"
    "Sliding window (the Parakeet TDT v3 models in overlapping windows of up to 15 s, default preset):\n"
    "  --sliding-window print each window as \"confirmed C TEXT\" or \"volatile C TEXT\" (C: its confidence),\n"
    "                   then \"final TEXT\"; --model-dir is the TDT model folder (default: the package's\n"
    "                   models folder, fetched when missing)\n"
    "  --realtime       feed the audio no faster than it plays\n"
    "  --vocabulary F   boost the terms of a vocabulary file (JSON or \"term: alias, alias\" lines, at\n"
    "                   most 16 MB) in confirmed windows, with the CTC models of their default folder\n"
    "  --ctc V          the CTC models for --vocabulary: ctc110m (the default) or ctc06b\n";

// Writes the usage text to stdout for a help request (code 0) and to stderr otherwise, then
// returns the code so that callers can end with "return usage(2)".
int usage(int code) {
    std::fputs(kUsage, code == 0 ? stdout : stderr);
    return code;
}

// Filled by runArguments and read by run or runSlidingWindow. A set variant sends opening through
// openVariant instead of the default end-of-utterance recognizer, and ctc is accepted only
// together with vocabulary.
struct Options {
    StreamingChunkSize chunk = StreamingChunkSize::ms160;
    std::optional<StreamingModelVariant> variant;
    std::optional<fs::path> modelDir;
    bool download = false;
    bool commit = false;
    bool slidingWindow = false;
    bool realtime = false;
    std::optional<fs::path> vocabulary;
    std::optional<CtcModelVariant> ctc;
    fs::path audio;
};

// A recognizer behind the streaming interface, with how to hear its ends of utterance (when it reports
// them). Another recognizer is one more branch here.
struct Opened {
    std::unique_ptr<StreamingAsrManager> recognizer;
    // Takes a callback and installs it on the recognizer. For recognizers that report no ends of
    // utterance it installs nothing, so the callback never fires.
    std::function<void(std::function<void(const std::string& text, double seconds)>)> onEndOfUtterance;
};

// Loads the variant's models through its family's own loading: below the folder (the package's models folder
// unless the user named one), fetched when missing and the folder allows it.
void loadVariant(StreamingAsrManager& recognizer, const tools::ModelFolder& folder) {
    // With no folder named by the user, base stays empty and each family's loader picks its own
    // default location under the package's models folder.
    const std::optional<fs::path> base = folder.userNamed ? std::optional<fs::path>(folder.path) : std::nullopt;
    ProgressBar progress;
    tools::loadModels(folder, [&] {
        // Each known family gets its base folder and a progress handler. A recognizer that matches
        // none of these casts falls back to the argument-less loadModels, which has no folder and
        // shows no progress.
        if (auto* eou = dynamic_cast<StreamingEouAsrManager*>(&recognizer)) {
            eou->loadModels(base, nullptr, progress.handler());
        } else if (auto* nemotron = dynamic_cast<StreamingNemotronAsrManager*>(&recognizer)) {
            nemotron->loadModels(base, nullptr, progress.handler());
        } else if (auto* streaming = dynamic_cast<StreamingUnifiedAsrManager*>(&recognizer)) {
            streaming->loadModels(base, nullptr, progress.handler());
        } else if (auto* offline = dynamic_cast<UnifiedAsrManager*>(&recognizer)) {
            offline->loadModels(base, nullptr, progress.handler());
        } else {
            recognizer.loadModels();
        }
    });
    // Closes the progress bar only after loadModels has returned.
    progress.finish();
}

Opened openVariant(const Options& options) {
    Opened opened;
    opened.recognizer = createManager(*options.variant);
    loadVariant(*opened.recognizer, tools::resolveModelFolder(options.modelDir, options.download, {}));
    // Null for every family but the end-of-utterance one. The lambda keeps this raw pointer, which
    // stays valid as long as opened.recognizer owns the object.
    auto* eou = dynamic_cast<StreamingEouAsrManager*>(opened.recognizer.get());
    opened.onEndOfUtterance = [eou](std::function<void(const std::string&, double)> callback) {
        if (!eou) return; // only the end-of-utterance recognizer reports ends of utterance
        eou->setEouCallback([eou, callback](const std::string& text) {
            const auto times = eou->getEouTimestampsMs();
            // Reports the latest end-of-utterance timestamp in seconds, for example 2350 ms
            // becomes 2.350. If no timestamp has been recorded it reports 0.0.
            callback(text, times.empty() ? 0.0 : static_cast<double>(times.back()) / 1000.0);
        });
    };
    return opened;
}

int listVariants() {
    // Prints one padded line per variant: raw name, display name and the raw name of its engine
    // family.
    for (const StreamingModelVariant variant : allStreamingModelVariants) {
        std::printf("%-30s %-44s %s\n", std::string(rawValue(variant)).c_str(),
                    std::string(displayName(variant)).c_str(), std::string(rawValue(engineFamily(variant))).c_str());
    }
    return 0;
}

Opened openRecognizer(const Options& options) {
    if (options.variant) return openVariant(options);
    // The default path when no --variant is given: the end-of-utterance recognizer at the chunk
    // size chosen with --chunk (ms160 unless changed).
    auto eou = std::make_unique<StreamingEouAsrManager>(nullptr, options.chunk, 1280, false);
    const tools::ModelFolder folder = tools::resolveModelFolder(options.modelDir, options.download, {});
    ProgressBar progress;
    tools::loadModels(folder, [&] {
        // The package's folder: loading goes through the recognizer's own lookup, with progress
        // shown.
        if (!folder.userNamed) return eou->loadModels(std::nullopt, nullptr, progress.handler());
        const fs::path nested = folder.path / modelSubdirectory(options.chunk);
        std::error_code ec;
        // A user folder is used directly when it holds streaming_encoder.mlmodelc itself, or when
        // it has no subfolder for this chunk size. Otherwise the per-chunk subfolder named by
        // modelSubdirectory is used. Filesystem errors go into ec, and then both tests come out
        // false, which picks the folder itself.
        const bool direct =
            fs::exists(folder.path / "streaming_encoder.mlmodelc", ec) || !fs::is_directory(nested, ec);
        eou->loadModels(direct ? folder.path : nested);
    });
    progress.finish();
    // The raw pointer is taken before the move below. Moving the unique_ptr does not relocate the
    // object, so the callbacks can keep using it.
    StreamingEouAsrManager* raw = eou.get();
    Opened opened;
    opened.onEndOfUtterance = [raw](std::function<void(const std::string&, double)> callback) {
        raw->setEouCallback([raw, callback](const std::string& text) {
            const auto times = raw->getEouTimestampsMs();
            callback(text, times.empty() ? 0.0 : static_cast<double>(times.back()) / 1000.0);
        });
    };
    opened.recognizer = std::move(eou);
    return opened;
}

// Feeds the commit layer the part of each cumulative transcript after what it has committed.
class CommitPrinter {
  public:
    // The layer commits at the marks . ? and !; the other two arguments are passed as shown.
    CommitPrinter() : layer_(PunctuationCommitLayer::make(1.0, {".", "?", "!"}, false)) {}

    // Only the text after what has already been committed goes to the layer, because the
    // transcripts arrive cumulative.
    void partial(const std::string& transcript) { print(layer_->processPartialText(rest(transcript))); }
    // Feeds the last tail, then lets processEOU commit whatever remains. consumed_ is then set
    // past the whole transcript, so the next partial starts after this utterance.
    void endOfUtterance(const std::string& transcript) {
        layer_->processPartialText(rest(transcript));
        print(layer_->processEOU());
        consumed_ = transcript.size();
    }

  private:
    // Returns the part of the transcript after consumed_ and records its length in pending_ for
    // print. A transcript shorter than consumed_ (for example one that started over) pulls
    // consumed_ back to its end. Leading spaces are skipped, so "hi. there" with consumed_ at 3
    // yields "there".
    std::string rest(const std::string& transcript) {
        if (consumed_ > transcript.size()) consumed_ = transcript.size();
        while (consumed_ < transcript.size() && transcript[consumed_] == ' ')
            ++consumed_;
        const std::string input = transcript.substr(consumed_);
        pending_ = input.size();
        return input;
    }
    void print(const CommitLayerUpdate& update) {
        // What the layer committed of the input is the input less its ghost.
        if (update.lastCommitReason && update.lastCommitReason->kind == CommitReason::Kind::punctuation) {
            // Only a punctuation commit moves consumed_. For example, with an input of 16
            // characters and a ghost of 4, consumed_ moves forward by 12, leaving the ghost to be
            // sent again with the next partial.
            consumed_ += pending_ - update.ghostText.size();
        }
        std::printf("commit %s | %s\n", update.committedText.c_str(), update.ghostText.c_str());
    }

    std::shared_ptr<PunctuationCommitLayer> layer_;
    // Offset into the current cumulative transcript up to which the layer has committed; rest()
    // and print() keep it updated.
    std::size_t consumed_ = 0;
    // Length of the input last passed to the layer. print() needs it to work out how much was
    // committed.
    std::size_t pending_ = 0;
};

// Both callbacks are installed before any audio is fed, so the first partial is not missed. The
// samples are 16 kHz mono, and every time in seconds divides by 16000.
int run(const Options& options) {
    const std::vector<float> samples = tools::readAudio(options.audio);
    Opened opened = openRecognizer(options);
    StreamingAsrManager& recognizer = *opened.recognizer;
    std::optional<CommitPrinter> commits;
    if (options.commit) commits.emplace();

    // Samples fed so far, counted before each appendAudio. A partial's time therefore includes the
    // current buffer; after 50 buffers fed is 16000, printed as 1.000.
    std::size_t fed = 0;
    recognizer.setPartialTranscriptCallback([&](const std::string& text) {
        std::printf("partial %.3f %s\n", static_cast<double>(fed) / 16000.0, text.c_str());
        if (commits) commits->partial(text);
        tools::flushStandardOutput(); // a failure is reported when the run ends
    });
    opened.onEndOfUtterance([&](const std::string& text, double seconds) {
        std::printf("eou %.3f %s\n", seconds, text.c_str());
        if (commits) commits->endOfUtterance(text);
        tools::flushStandardOutput();
    });

    const auto start = std::chrono::steady_clock::now();
    // 320 samples at 16 kHz is 20 ms. The last buffer can be shorter: 16,500 samples give 51 full
    // buffers and one of 180.
    constexpr std::size_t kBuffer = 320; // 20 ms
    for (std::size_t at = 0; at < samples.size(); at += kBuffer) {
        const std::size_t count = std::min(kBuffer, samples.size() - at);
        avf::AVAudioPCMBuffer buffer(avf::AVAudioFormat(16000.0, 1),
                                     static_cast<avf::AVAudioFrameCount>(count));
        std::copy(samples.begin() + static_cast<std::ptrdiff_t>(at),
                  samples.begin() + static_cast<std::ptrdiff_t>(at + count), buffer.floatChannelData()[0]);
        // The buffer is created with a capacity of count. Its frame length is set to the number of
        // samples actually copied in.
        buffer.setFrameLength(static_cast<avf::AVAudioFrameCount>(count));
        fed += count;
        recognizer.appendAudio(buffer);
        // Processing after every append is what lets partials and ends of utterance appear while
        // the audio is being fed.
        recognizer.processBufferedAudio();
    }
    // finish() flushes what is still buffered. Its time counts toward the elapsed time and so
    // toward the real-time factor.
    const std::string text = recognizer.finish();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("final %s\n", text.c_str());
    const double duration = static_cast<double>(samples.size()) / 16000.0;
    // For example, 2.5 s of processing for 10 s of audio prints 0.2500. Empty audio prints 0
    // instead of dividing by zero.
    std::printf("real-time factor %.4f\n", duration > 0 ? elapsed / duration : 0.0);
    return 0;
}

// The order is: vocabulary and CTC models first, then the TDT models, then streaming with a
// printer thread, then finish and join.
int runSlidingWindow(const Options& options) {
    const std::vector<float> samples = tools::readAudio(options.audio);
    const auto manager = SlidingWindowAsrManager::make(SlidingWindowAsrConfig::defaultPreset());
    if (options.vocabulary) {
        // A vocabulary that cannot be read is refused before the CTC models are fetched or loaded; those come
        // from the package's models folder.
        tools::readInputFile(*options.vocabulary,
                             [&] { return CustomVocabularyContext::loadVocabularyFile(*options.vocabulary); });
        // A term the CTC models cannot emit is the file's fault, not the models'.
        std::optional<std::string> refused;
        // The CTC models come from the default package folder whatever --model-dir says. A
        // VocabularyFileError is captured here so that it is reported as bad input with its own
        // message; other exceptions propagate.
        const auto loaded = tools::loadModels(tools::ModelFolder{}, [&]() -> std::optional<CustomVocabularyContext::WithCtcTokens> {
            try {
                return CustomVocabularyContext::loadWithCtcTokens(options.vocabulary->string(),
                                                                  options.ctc.value_or(CtcModelVariant::ctc110m));
            } catch (const VocabularyFileError& e) {
                refused = e.what();
                return std::nullopt;
            }
        });
        // Both a refused vocabulary and a loader that produced nothing end with the input exit
        // status. In the second case the message is empty.
        if (refused || !loaded) throw tools::ToolError(tools::ExitStatus::input, refused.value_or(""));
        // Boosting is set up on the manager before its own TDT models are loaded.
        manager->configureVocabularyBoosting(loaded->vocab, loaded->models);
    }
    // Passing false for download means a folder given with --model-dir is used as it is. Without
    // one, the package's folder is resolved.
    tools::ModelFolder folder = tools::resolveModelFolder(options.modelDir, false, {});
    folder.packageAssets = options.vocabulary.has_value(); // the CTC models come from the package's folder
    ProgressBar progress;
    tools::loadModels(folder, [&] {
        manager->loadModels(folder.userNamed ? std::optional<fs::path>(folder.path) : std::nullopt,
                            progress.handler());
    });
    progress.finish();

    // The update stream is taken before streaming starts. The printer thread below drains it.
    auto updates = manager->transcriptionUpdates();
    manager->startStreaming(AudioSource::microphone);
    // Prints window updates on its own thread while this thread feeds audio. next() returning
    // empty ends the loop, which happens after cancel().
    std::jthread printer([&updates] {
        while (const auto update = updates.next()) {
            std::printf("%s %.2f %s\n", update->isConfirmed ? "confirmed" : "volatile",
                        static_cast<double>(update->confidence), update->text.c_str());
            tools::flushStandardOutput();
        }
    });

    const auto start = std::chrono::steady_clock::now();
    constexpr std::size_t kBuffer = 320; // 20 ms
    for (std::size_t at = 0; at < samples.size(); at += kBuffer) {
        const std::size_t count = std::min(kBuffer, samples.size() - at);
        avf::AVAudioPCMBuffer buffer(avf::AVAudioFormat(16000.0, 1), static_cast<avf::AVAudioFrameCount>(count));
        std::copy(samples.begin() + static_cast<std::ptrdiff_t>(at),
                  samples.begin() + static_cast<std::ptrdiff_t>(at + count), buffer.floatChannelData()[0]);
        buffer.setFrameLength(static_cast<avf::AVAudioFrameCount>(count));
        manager->streamAudio(buffer);
        if (options.realtime) {
            // Sleeps until the wall-clock moment at which the fed audio would have finished
            // playing. After 32000 samples that is start plus 2,000,000 µs. The multiplication is
            // done in 64 bits before dividing, so no buffer's time is rounded away.
            std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<std::int64_t>(at + count) *
                                                                           1'000'000 / 16000));
        }
    }
    const std::string text = manager->finish();
    manager->cancel(); // ends the update stream once every update is out
    // Joining before the final line makes "final" print after every window line, and keeps
    // updates, which the thread references, alive until the thread ends.
    printer.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("final %s\n", text.c_str());
    const double duration = static_cast<double>(samples.size()) / 16000.0;
    std::printf("real-time factor %.4f\n", duration > 0 ? elapsed / duration : 0.0);
    return 0;
}

// Parses the arguments into Options. Usage errors return 2, and a missing --vocabulary or
// --model-dir value or an unknown argument throws through tools. A missing value for --variant,
// --ctc or --chunk becomes an empty view, which each of them rejects.
int runArguments(int argc, char** argv) {
    Options options;
    std::optional<std::string> audio;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") return usage(0);
        if (arg == "--list") return listVariants();
        if (arg == "--variant") {
            const std::string_view value = i + 1 < argc ? std::string_view(argv[++i]) : std::string_view();
            options.variant = StreamingModelVariantFromRawValue(value);
            if (!options.variant) {
                std::fprintf(stderr, "solvane-stream: unknown variant \"%.*s\"; --list prints the variants\n",
                             static_cast<int>(value.size()), value.data());
                return 2;
            }
        } else if (arg == "--download") {
            options.download = true;
        } else if (arg == "--commit") {
            options.commit = true;
        } else if (arg == "--sliding-window") {
            options.slidingWindow = true;
        } else if (arg == "--realtime") {
            options.realtime = true;
        } else if (arg == "--vocabulary") {
            if (i + 1 >= argc) throw tools::missingValue(arg);
            options.vocabulary = argv[++i];
        } else if (arg == "--ctc") {
            const std::string_view value = i + 1 < argc ? std::string_view(argv[++i]) : std::string_view();
            if (value == "ctc110m")
                options.ctc = CtcModelVariant::ctc110m;
            else if (value == "ctc06b")
                options.ctc = CtcModelVariant::ctc06b;
            else {
                std::fputs("solvane-stream: --ctc takes ctc110m or ctc06b\n", stderr);
                return 2;
            }
        } else if (arg == "--model-dir") {
            if (i + 1 >= argc) throw tools::missingValue(arg);
            options.modelDir = argv[++i];
        } else if (arg == "--chunk") {
            const std::string_view value = i + 1 < argc ? std::string_view(argv[++i]) : std::string_view();
            if (value == "160")
                options.chunk = StreamingChunkSize::ms160;
            else if (value == "320")
                options.chunk = StreamingChunkSize::ms320;
            else if (value == "1280")
                options.chunk = StreamingChunkSize::ms1280;
            else {
                std::fputs("solvane-stream: --chunk takes 160, 320 or 1280\n", stderr);
                return 2;
            }
        } else if (!arg.empty() && arg[0] != '-' && !audio) {
            audio = std::string(arg);
        } else {
            throw tools::unknownArgument(arg);
        }
    }
    if (!audio) return usage(2);
    // These three flags are meaningful only in sliding-window mode, and are refused before any
    // other mode check.
    const bool slidingOnly = options.realtime || options.vocabulary || options.ctc;
    if (slidingOnly && !options.slidingWindow) {
        std::fputs("solvane-stream: --realtime, --vocabulary and --ctc go with --sliding-window\n", stderr);
        return 2;
    }
    if (options.ctc && !options.vocabulary) {
        std::fputs("solvane-stream: --ctc goes with --vocabulary\n", stderr);
        return 2;
    }
    if (options.slidingWindow) {
        // Sliding-window mode loads its own TDT models and prints no partials, so it refuses the
        // options of the streaming recognizers.
        if (options.variant || options.commit || options.download) {
            std::fputs("solvane-stream: --sliding-window takes no --variant, --commit or --download\n", stderr);
            return 2;
        }
        options.audio = *audio;
        return runSlidingWindow(options);
    }
    // --download means the package's folder, so combining it with a named folder is refused rather
    // than one silently winning.
    if (options.download && options.modelDir) {
        std::fputs("solvane-stream: --download uses the package's models folder: give it or --model-dir DIR\n",
                   stderr);
        return 2;
    }
    options.audio = *audio;
    return run(options);
}

} // namespace

int main(int argc, char** argv) {
    // Set before runCommand so that the setting is in effect for the whole run.
    tools::commandOffersDownload = true;
    return tools::runCommand("solvane-stream", [&] { return runArguments(argc, argv); });
}
