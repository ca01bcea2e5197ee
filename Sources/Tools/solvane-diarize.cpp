// solvane-diarize: who speaks when in an audio file, with one of the package's diarizers.
//
//   solvane-diarize [--method M] [--model-dir DIR] [--threshold T] [--speakers known.json]
//                   [--save-speakers out.json] [--num-speakers N | --min-speakers N --max-speakers N]
//                   [--reembed] [--chunk-embeddings] [--export-embeddings FILE] [--rttm] <audio file>
//   solvane-diarize --method sortformer|sortformer-offline [--preset NAME] [--model PATH]
//                   [--piece-ms N | --whole] [--enroll NAME=clip.wav]... <audio file>
//   solvane-diarize --method lseend [--variant V] [--step S] [--model PATH]
//                   [--piece-ms N | --whole] [--enroll NAME=clip.wav]... <audio file>
//
// Prints one line per speaker segment ("start end speaker", seconds, plus the diarizer's own columns), or
// with --rttm the segments as RTTM lines whose file id is the audio file's name without its extension.
// Each diarizer is one row of the method table below: its name, its help text and the function that runs it.
#include "Solvane/Diarizer/Clustering/Speaker.hpp"
#include "Solvane/Diarizer/Clustering/SpeakerManager.hpp"
#include "Platform/Foundation/JsonFile.hpp"
#include "Solvane/Diarizer/Core/DiarizerManager.hpp"
#include "Solvane/Diarizer/Core/DiarizerModels.hpp"
#include "Solvane/Diarizer/Core/RTTM.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Solvane/Diarizer/LS-EEND/LSEENDDiarizer.hpp"
#include "Solvane/Diarizer/Sortformer/Offline/OfflineSortformerDiarizer.hpp"
#include "Solvane/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/FiniteValues.hpp"
#include "Solvane/Shared/Download/DownloadProgress.hpp"

#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Tools/Support/Arguments.hpp"
#include "Tools/Support/AudioInput.hpp"
#include "Tools/Support/Command.hpp"
#include "Tools/Support/JsonText.hpp"
#include "Tools/Support/ExitStatus.hpp"
#include "Tools/Support/Interrupt.hpp"
#include "Tools/Support/JsonTimes.hpp"
#include "Tools/Support/ModelFolder.hpp"
#include "Tools/Support/OutputFile.hpp"
#include "Tools/Support/ProgressBar.hpp"
#include "Tools/Support/ScratchFolder.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace solvane;
using tools::ProgressBar;

// Everything parsed from the command line. An empty optional means the method's own default
// applies, and `checkOptionsFit` refuses the fields that belong to a method other than the one
// chosen.
struct Options {
    std::string audio;
    std::optional<std::string> modelDir;
    std::optional<float> threshold;
    std::optional<std::string> speakers;
    std::optional<std::string> saveSpeakers;
    // Sortformer: preset, model path, piece length or the whole file at once, and speakers to enrol.
    std::optional<std::string> preset;
    std::optional<std::string> model;
    // Milliseconds per piece fed to a streaming diarizer; it becomes 16 samples per millisecond of
    // the 16 kHz audio.
    std::optional<std::int64_t> pieceMs;
    bool whole = false;
    // (name, clip path) pairs, kept in the order given, and enrolled in that order.
    std::vector<std::pair<std::string, std::string>> enroll;
    // Offline: speaker counts, chunk embeddings and the embedding export.
    std::optional<std::int64_t> numSpeakers;
    std::optional<std::int64_t> minSpeakers;
    std::optional<std::int64_t> maxSpeakers;
    bool chunkEmbeddings = false;
    std::optional<std::string> exportEmbeddings;
    bool reembed = false;
    bool rttm = false;
    // LS-EEND: the catalogue's variant and step.
    std::optional<std::string> variant;
    // Kept as text and matched against the catalogue's step descriptions in `runLSEEND`.
    std::optional<std::string> step;
};

// One printed segment: start, end, speaker, then the diarizer's extra columns.
struct Line {
    double start = 0.0;
    double end = 0.0;
    std::string speaker;
    // Printed with three decimals after the speaker; the timeline-based methods leave it empty.
    std::vector<double> extra;
};

// A wrong option or value. Thrown during parsing, and by a method for an unknown preset, variant
// or step; either way `run` ends with status 2.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A speakers file that cannot be read or holds a bad record is refused input; the message names the file and
// the record. An embedding of another length than the diarizer's is a bad record too: enrolment would skip it
// and the run would go on without that speaker.
std::vector<Speaker> readSpeakers(const std::string& path) {
    std::vector<Speaker> speakers;
    try {
        // The JSON is read with a 64 MiB cap, and any failure, of reading or of the records,
        // becomes an input error that keeps the original message.
        speakers = Speaker::listFromJson(foundation::json::parseBoundedFile(path, 64 * 1024 * 1024), path);
    } catch (const std::exception& e) {
        throw tools::ToolError(tools::ExitStatus::input, e.what());
    }
    for (std::size_t i = 0; i < speakers.size(); ++i) {
        // Records are numbered from 1 in the message, with the total, so the one at fault can be
        // found in the file.
        const std::size_t length = speakers[i].currentEmbedding.size();
        if (length != SpeakerManager::embeddingSize)
            throw tools::ToolError(tools::ExitStatus::input,
                                   path + ": speaker record " + std::to_string(i + 1) + " of " +
                                       std::to_string(speakers.size()) + " (id \"" + speakers[i].id +
                                       "\"): \"currentEmbedding\" holds " + std::to_string(length) +
                                       " values, not the diarizer's " +
                                       std::to_string(SpeakerManager::embeddingSize));
    }
    return speakers;
}

void saveSpeakers(const std::string& path, const std::vector<Speaker>& speakers) {
    // Records are written in the speaker manager's list order, with times rounded under the listed
    // keys, as 2-space-indented JSON with a closing newline.
    foundation::OrderedJson records = foundation::OrderedJson::array();
    for (const Speaker& speaker : speakers)
        records.push_back(speaker.toJson());
    tools::roundTimes(records, {"duration", "createdAt", "updatedAt", "timestamp"});
    tools::writeOutputFile(path, tools::jsonText(records, 2) + "\n");
}

// The models folder: the one the user named (read only), else the package's.
tools::ModelFolder modelFolder(const Options& options) {
    // An empty optional selects the package's folder; the folder is used read only (false), with
    // no extra requirements.
    return tools::resolveModelFolder(
        options.modelDir ? std::optional<std::filesystem::path>(*options.modelDir) : std::nullopt, false, {});
}

// The model the user named with --model (read only).
tools::ModelFolder modelFile(const Options& options) {
    return tools::resolveModel(*options.model);
}

// The base folder a family's catalogue load takes: none for the package's folder.
std::optional<std::filesystem::path> baseOf(const tools::ModelFolder& folder) {
    // Only a user-named folder is passed on as the base; for the package's folder the catalogue
    // load is given none.
    return folder.userNamed ? std::optional<std::filesystem::path>(folder.path) : std::nullopt;
}

std::vector<Line> runStreaming(const Options& options, const std::vector<float>& samples) {
    DiarizerConfig config;
    // Only an explicit `--threshold` replaces the configuration's clustering threshold.
    if (options.threshold) config.clusteringThreshold = *options.threshold;
    ProgressBar bar;
    const tools::ModelFolder folder = modelFolder(options);
    DiarizerModels models = tools::loadModels(folder, [&] {
        // From a user-named folder, the models are fetched into its diarizer repository subfolder;
        // otherwise they come from the package's folder. Both paths report progress to the bar.
        return folder.userNamed ? DiarizerModels::download(folder.path / folderName(Repo::diarizer), nullptr,
                                                           bar.handler())
                                : DiarizerModels::load(std::nullopt, nullptr, bar.handler());
    });
    // The bar is closed before diarization so that later standard-error output starts on its own
    // line.
    bar.finish();

    DiarizerManager manager(config);
    manager.initialize(std::move(models));
    // Known speakers go into the manager after `initialize`, ahead of the diarization that matches
    // voices against them.
    if (options.speakers) manager.initializeKnownSpeakers(readSpeakers(*options.speakers));
    const DiarizationResult result = manager.performCompleteDiarization(samples);
    // The list is taken after diarization, so it holds the speakers found in this run as well as
    // any enrolled ones.
    if (options.saveSpeakers) saveSpeakers(*options.saveSpeakers, manager.speakerManager.getSpeakerList());

    std::vector<Line> lines;
    for (const TimedSpeakerSegment& s : result.segments)
        lines.push_back({s.startTimeSeconds, s.endTimeSeconds, s.speakerId, {s.qualityScore}});
    return lines;
}

// Printed after the segments: what part of the file the diarizer left out.
std::optional<std::string> coverageNote;

void noteCoverage(double coveredSeconds, std::size_t samples) {
    // The divisor is 16000 samples per second: 480000 samples with 29.2 s covered give "not
    // covered: 0.800 s at the end of 30.000 s". `max` turns an overshoot into 0.
    const double total = static_cast<double>(samples) / 16000.0;
    char note[96];
    std::snprintf(note, sizeof note, "not covered: %.3f s at the end of %.3f s",
                  std::max(0.0, total - coveredSeconds), total);
    coverageNote = note;
}

// Looked up by `--preset` and searched again by `checkPresetFits` to suggest the presets whose
// settings match a model.
const std::pair<std::string_view, const SortformerConfig*> kSortformerPresets[] = {
    {"default", &SortformerConfig::default_},
    {"fastV2", &SortformerConfig::fastV2},
    {"fastV2_1", &SortformerConfig::fastV2_1},
    {"balancedV2", &SortformerConfig::balancedV2},
    {"balancedV2_1", &SortformerConfig::balancedV2_1},
    {"highContextV2", &SortformerConfig::highContextV2},
    {"highContextV2_1", &SortformerConfig::highContextV2_1},
    {"efficientV2_1", &SortformerConfig::efficientV2_1},
};

SortformerConfig sortformerPreset(const Options& options) {
    const std::string name = options.preset.value_or("default");
    for (const auto& [presetName, config] : kSortformerPresets)
        if (presetName == name) return *config;
    // An unknown name becomes a usage error, raised before any model is loaded because the preset
    // is resolved first.
    throw UsageError("unknown preset \"" + name + "\"");
}

// A model exported for another streaming geometry would run, wrongly: that is a model that does not fit
// (status 3), said once, naming the model's settings and the preset that has them.
void checkPresetFits(const SortformerModels& models, const SortformerConfig& config, const Options& options,
                     const std::filesystem::path& model) {
    const auto embedded = models.embeddedConfig();
    const auto settings = [](const SortformerModels::EmbeddedConfig& c) {
        return "chunkLen=" + std::to_string(c.chunkLen) + ", leftCtx=" + std::to_string(c.chunkLeftContext) +
               ", rightCtx=" + std::to_string(c.chunkRightContext) +
               ", fifoLen=" + std::to_string(c.fifoLen) + ", spkcacheLen=" + std::to_string(c.spkcacheLen);
    };
    const auto of = [](const SortformerConfig& c) {
        return SortformerModels::EmbeddedConfig{c.chunkLen, c.chunkLeftContext, c.chunkRightContext,
                                                c.fifoLen, c.spkcacheLen};
    };
    // A model that carries no settings, or carries exactly the preset's five, is accepted.
    if (!embedded || *embedded == of(config)) return;
    std::string fitting;
    // Every preset with equal settings is named, giving text such as "--preset a or b"; with none,
    // the message says so.
    for (const auto& [name, preset] : kSortformerPresets)
        if (of(*preset) == *embedded) fitting += (fitting.empty() ? "--preset " : " or ") + std::string(name);
    throw tools::ToolError(tools::ExitStatus::models,
                           model.string() + ": the model was made for " + settings(*embedded) +
                               ", not for --preset " + options.preset.value_or("default") + " (" +
                               settings(of(config)) + "); " +
                               (fitting.empty() ? "no preset has its settings" : "give " + fitting));
}

// Segments of every speaker in time order, under the speaker's name or "Speaker <slot>".
std::vector<Line> timelineLines(const DiarizerTimeline& timeline) {
    std::vector<Line> lines;
    // Each speaker is labelled by its name when enrolled with one, otherwise by its slot: slot 2
    // gives "Speaker 2".
    for (const auto& [index, speaker] : timeline.speakers()) {
        const std::string label = speaker->name().value_or("Speaker " + std::to_string(index));
        for (const DiarizerSegment& s : speaker->finalizedSegments())
            lines.push_back({s.startTime(), s.endTime(), label, {}});
    }
    // Segments are sorted by start only. The stable sort keeps equal starts in the order they were
    // collected: by speaker, then by each speaker's own order.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const Line& a, const Line& b) { return a.start < b.start; });
    return lines;
}

std::vector<Line> runSortformer(const Options& options, const std::vector<float>& samples) {
    // The preset is settled before any model loads, and the same configuration is given to the
    // diarizer, the model load and the fit check.
    const SortformerConfig config = sortformerPreset(options);
    SortformerDiarizer diarizer(config);
    if (options.model) {
        // A model named with `--model` is loaded with the preset's configuration and then checked
        // against it under its own path.
        auto models = tools::loadModels(
            modelFile(options), [&] { return SortformerModels::load(config, *options.model, std::nullopt); });
        checkPresetFits(models, config, options, *options.model);
        diarizer.initialize(std::move(models));
    } else {
        ProgressBar bar;
        const tools::ModelFolder folder = modelFolder(options);
        auto models = tools::loadModels(folder, [&] {
            // A catalogue load, based in the user's folder when one was named, with download
            // progress shown on the bar.
            return SortformerModels::loadFromHuggingFace(config, baseOf(folder), std::nullopt, bar.handler());
        });
        bar.finish();
        checkPresetFits(models, config, options, folder.path);
        diarizer.initialize(std::move(models));
    }
    // Every enrolment happens before any audio is fed, so the named speakers hold their slots from
    // the first chunk.
    for (const auto& [name, clip] : options.enroll) {
        const auto speaker =
            diarizer.enrollSpeaker(tools::readAudio(clip), std::nullopt, name, false);
        if (!speaker)
            throw std::runtime_error("could not enrol " + name + " from " + clip + ": " +
                                     diarizer.lastEnrollmentFailure());
        // The slot goes to standard error, keeping standard output for the segments.
        std::fprintf(stderr, "enrolled %s as speaker %lld\n", name.c_str(),
                     static_cast<long long>(speaker->index()));
    }
    if (options.whole) {
        diarizer.processComplete(samples, std::nullopt, std::nullopt, true, {});
    } else {
        // The piece size is `pieceMs` × 16 samples: the default 20 ms gives 320. `max` keeps it at
        // least 1.
        const auto piece =
            static_cast<std::size_t>(std::max<std::int64_t>(1, options.pieceMs.value_or(20) * 16));
        // The last piece is what remains: 1000 samples in 320-sample pieces give 320, 320, 320 and
        // 40.
        for (std::size_t at = 0; at < samples.size(); at += piece)
            diarizer.process(std::span(samples).subspan(at, std::min(piece, samples.size() - at)),
                             std::nullopt);
        // Closes the session once the last piece is in, before the timeline is read.
        diarizer.finalizeSession();
    }
    // Only whole chunks with their right context are diarized: the end of the file may be left out.
    noteCoverage(static_cast<double>(diarizer.numFramesProcessed()) * config.frameDurationSeconds(),
                 samples.size());
    return timelineLines(*diarizer.timeline());
}

std::vector<Line> runSortformerOffline(const Options& options, const std::vector<float>& samples) {
    // The offline Sortformer has no enrolment, so `--enroll` is refused rather than ignored.
    if (!options.enroll.empty()) throw UsageError("--enroll needs --method sortformer");
    OfflineSortformerDiarizer diarizer;
    if (options.model) {
        // With `--model`, the diarizer is initialized straight from the path inside `loadModels`,
        // and nothing is returned.
        tools::loadModels(modelFile(options),
                          [&] { diarizer.initialize(*options.model, coreml::MLComputeUnits::all); });
    } else {
        ProgressBar bar;
        const tools::ModelFolder folder = modelFolder(options);
        auto models = tools::loadModels(folder, [&] {
            return OfflineSortformerModels::loadFromHuggingFace(diarizer.config(), baseOf(folder),
                                                                coreml::MLComputeUnits::all, bar.handler());
        });
        bar.finish();
        diarizer.initialize(std::move(models));
    }
    // The whole file is processed in one call, which returns the timeline read below.
    const auto timeline = diarizer.processComplete(samples);
    // The diarizer keeps whole model frames only: a partial frame at the end is left out.
    noteCoverage(static_cast<double>(timeline->numFrames()) * diarizer.config().frameDurationSeconds(),
                 samples.size());
    return timelineLines(*timeline);
}

// The whole recording at once: concurrent segmentation and embedding stages, then clustering. Progress
// (windows segmented of the estimate) and the stage timings go to standard error.
std::vector<Line> runOffline(const Options& options, const std::vector<float>& samples) {
    OfflineDiarizerConfig config;
    if (options.threshold) config.clustering.threshold = *options.threshold;
    // Speaker counts pass as they were parsed; an absent count stays absent in the configuration.
    config.clustering.numSpeakers = options.numSpeakers;
    config.clustering.minSpeakers = options.minSpeakers;
    config.clustering.maxSpeakers = options.maxSpeakers;
    config.exposeChunkEmbeddings = options.chunkEmbeddings;
    // The export is made in a scratch folder of this run's own and then written beside its target and renamed
    // over it, as every output of the commands is.
    std::optional<tools::ScratchFolder> exportFolder;
    if (options.exportEmbeddings) {
        // The scratch folder is kept in an optional so it exists only when an export was asked for
        // and lasts until the export is copied out below.
        exportFolder.emplace("solvane-diarize-export");
        config.exportSection.embeddingsPath = (exportFolder->path() / "embeddings.json").string();
    }
    config.zeroVoteReembed.enabled = options.reembed;
    // The configuration is validated before any model is prepared.
    config.validate();

    OfflineDiarizerManager manager(config);
    const tools::ModelFolder folder = modelFolder(options);
    tools::loadModels(folder, [&] { manager.prepareModels(baseOf(folder)); });
    ProgressBar bar;
    DiarizationResult result;
    try {
        // Progress is the windows done over the estimate, so 12 of 48 draws 25%. Nothing is drawn
        // while the estimate is still 0, which avoids dividing by it.
        result = manager.process(samples, [&](std::int64_t done, std::int64_t estimate) {
            if (estimate > 0)
                bar.draw(static_cast<double>(done) / static_cast<double>(estimate),
                         "segmented " + std::to_string(done) + " of " + std::to_string(estimate) + " windows");
        });
    } catch (const OfflineDiarizationError& e) {
        // A recording in which nobody speaks was processed all the same: no segment, as in the other
        // methods, and an export of no embeddings.
        if (e.kind() != OfflineDiarizationError::Kind::noSpeechDetected) throw;
        bar.finish();
        // The literal "[]" is written straight to the target, so the export still exists and holds
        // an empty array.
        if (options.exportEmbeddings) tools::writeOutputFile(*options.exportEmbeddings, std::string_view("[]"));
        return {};
    }
    bar.finish();
    if (exportFolder) {
        // The file the manager wrote at the scratch path. A stream that failed for any reason
        // other than reaching the end is refused.
        std::ifstream made(*config.exportSection.embeddingsPath, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(made), std::istreambuf_iterator<char>()};
        if (!made.good() && !made.eof()) throw std::runtime_error("cannot read the embeddings made for the export");
        nlohmann::ordered_json exported = nlohmann::ordered_json::parse(bytes);
        // Only `startTime` and `endTime` are rounded before the JSON is written to the target.
        tools::roundTimes(exported, {"startTime", "endTime"});
        tools::writeOutputFile(*options.exportEmbeddings, tools::jsonText(exported));
    }

    // Timings are printed only when the result carries them, on standard error.
    if (result.timings) {
        const PipelineTimings& t = *result.timings;
        std::fprintf(stderr,
                     "timings (s): compilation %.3f, audio loading %.3f, segmentation %.3f, embedding %.3f, "
                     "clustering %.3f, post-processing %.3f, total %.3f; bottleneck: %s\n",
                     t.modelCompilationSeconds, t.audioLoadingSeconds, t.segmentationSeconds,
                     t.embeddingExtractionSeconds, t.speakerClusteringSeconds, t.postProcessingSeconds,
                     t.totalProcessingSeconds, t.bottleneckStage().c_str());
    }
    // Present only when `--chunk-embeddings` set `exposeChunkEmbeddings`; each line gives the
    // chunk, slot, time span and speaker.
    if (result.chunkEmbeddings) {
        for (const ChunkEmbedding& c : *result.chunkEmbeddings)
            std::fprintf(stderr, "chunk %lld slot %lld %.3f-%.3f %s\n", static_cast<long long>(c.chunkIndex),
                         static_cast<long long>(c.speakerIndex), c.startTimeSeconds, c.endTimeSeconds,
                         c.speakerId.c_str());
    }

    std::vector<Line> lines;
    for (const TimedSpeakerSegment& s : result.segments)
        lines.push_back({s.startTimeSeconds, s.endTimeSeconds, s.speakerId, {s.qualityScore}});
    return lines;
}

std::vector<Line> runLSEEND(const Options& options, const std::vector<float>& samples) {
    using namespace ModelNames::LSEEND;
    // The names accepted by `--variant`; anything else is a usage error.
    const std::pair<std::string_view, Variant> variants[] = {
        {"ami", Variant::ami}, {"callhome", Variant::callhome}, {"dihard2", Variant::dihard2},
        {"dihard3", Variant::dihard3}};
    Variant variant = defaultVariant;
    if (options.variant) {
        const auto found = std::find_if(std::begin(variants), std::end(variants),
                                        [&](const auto& v) { return v.first == *options.variant; });
        if (found == std::end(variants)) throw UsageError("unknown variant \"" + *options.variant + "\"");
        variant = found->second;
    }
    StepSize step = defaultStep;
    if (options.step) {
        // The step is matched by its description text, such as "200ms", against every step the
        // catalogue lists.
        const auto found = std::find_if(allStepSizes.begin(), allStepSizes.end(),
                                        [&](StepSize s) { return description(s) == *options.step; });
        if (found == allStepSizes.end()) throw UsageError("unknown step \"" + *options.step + "\"");
        step = *found;
    }
    // `--model` excludes `--variant` and `--step` (`parseArguments` refuses the pairs), so the
    // model is either that path or the catalogue's variant and step.
    const tools::ModelFolder folder = options.model ? modelFile(options) : modelFolder(options);
    const auto model = tools::loadModels(folder, [&] {
        return options.model ? std::make_shared<LSEENDModel>(folder.path)
                             : LSEENDModel::loadFromHuggingFace(variant, step, baseOf(folder));
    });
    LSEENDDiarizer diarizer(model);
    for (const auto& [name, clip] : options.enroll) {
        // Enrolment clips are read at the model's own target rate. The main audio, by contrast,
        // stays at 16 kHz and is converted as it is fed.
        const double rate = diarizer.session()->converter().targetFormat().sampleRate();
        const auto speaker = diarizer.enrollSpeaker(tools::readAudio(clip, rate), std::nullopt, name, false);
        if (!speaker)
            throw std::runtime_error("could not enrol " + name + " from " + clip + ": " +
                                     diarizer.lastEnrollmentFailure());
        std::fprintf(stderr, "enrolled %s as speaker %lld\n", name.c_str(),
                     static_cast<long long>(speaker->index()));
    }
    // The samples are 16 kHz; the provider converts them to the model's rate.
    if (options.whole) {
        // 16000.0 tells the diarizer the rate of the samples given.
        diarizer.processComplete(samples, 16000.0, std::nullopt, true, {});
    } else {
        const auto piece =
            static_cast<std::size_t>(std::max<std::int64_t>(1, options.pieceMs.value_or(20) * 16));
        for (std::size_t at = 0; at < samples.size(); at += piece)
            diarizer.process(std::span(samples).subspan(at, std::min(piece, samples.size() - at)), 16000.0);
        diarizer.finalizeSession();
    }
    return timelineLines(*diarizer.timeline());
}

// One diarizer: `name` is matched against `--method`, `help` is printed in the usage, and `run` is
// called with the options and the 16 kHz samples.
struct Method {
    std::string_view name;
    std::string_view help;
    std::vector<Line> (*run)(const Options&, const std::vector<float>&);
};

// Table order is the order the usage lists the methods.
const std::array kMethods{
    Method{"streaming", "10 s chunks, speaker ids matched across chunks; fourth column: segment quality",
           runStreaming},
    Method{"sortformer", "end-to-end streaming model, four speaker slots, enrolment by name", runSortformer},
    Method{"sortformer-offline", "end-to-end model over 30 s windows, four speaker slots",
           runSortformerOffline},
    Method{"offline", "whole recording, clustered at once; fourth column: segment quality", runOffline},
    Method{"lseend", "end-to-end recurrent streaming model, enrolment by name", runLSEEND},
};

constexpr std::string_view kDefaultMethod = "offline";

void usage(std::FILE* to) {
    std::fputs(
        "usage: solvane-diarize [--method M] [--model-dir DIR] [--threshold T] [--speakers known.json]\n"
        "                       [--save-speakers out.json] [--num-speakers N | --min-speakers N\n"
        "                       --max-speakers N] [--reembed] [--chunk-embeddings]\n"
        "                       [--export-embeddings FILE] [--rttm] <audio file>\n"
        "\n"
        "Finds who speaks when in an audio file (any format the audio front end reads; converted to\n"
        "16 kHz mono). Prints one line per segment: start and end in seconds, the speaker, and the\n"
        "method's own columns.\n"
        "  --method M              the diarizer (default offline):\n",
        to);
    // One line per method, its name padded to 10 columns, between the fixed parts of the usage
    // text.
    for (const Method& method : kMethods)
        std::fprintf(to, "                            %-10s %s\n", std::string(method.name).c_str(),
                     std::string(method.help).c_str());
    std::fputs(
        "  --model-dir DIR         models folder holding the diarizer's repository folder, used as it is\n"
        "                          (default: the package's models folder, fetching missing models)\n"
        "  --threshold T           streaming: cosine distance within which voices are the same speaker,\n"
        "                          at most 2 (default 0.7); offline: distance of unit embeddings at\n"
        "                          which clusters stop merging, at most 1.414 (default 0.6)\n"
        "  --speakers FILE         streaming: enrol known speakers from a JSON array of speaker records\n"
        "  --save-speakers FILE    streaming: write the speaker database as a JSON array of records\n"
        "  --rttm                  print RTTM lines instead\n"
        "Offline method:\n"
        "  --num-speakers N        exactly N speakers (more than the recording has embeddings:\n"
        "                          capped, with a warning)\n"
        "  --min-speakers N        at least N speakers\n"
        "  --max-speakers N        at most N speakers\n"
        "  --reembed               give a stretch that clustering left without a speaker (a short\n"
        "                          turn between others) to the speaker whose voice a fresh embedding\n"
        "                          of it is closest to; for conversations with short turns\n"
        "  --chunk-embeddings      list every window's speaker embeddings on standard error\n"
        "  --export-embeddings FILE  write every embedding with its speaker as a JSON array\n"
        "Sortformer methods (then a last line says how much of the end no chunk covered):\n"
        "  --preset NAME           streaming geometry: default, fastV2, fastV2_1, balancedV2, balancedV2_1,\n"
        "                          highContextV2, highContextV2_1, efficientV2_1\n"
        "  --model PATH            the model (.mlmodelc as it is, else compiled); default: through the\n"
        "                          catalogue from --model-dir, or fetched into the package's models folder\n"
        "  --piece-ms N            feed the file in pieces of N ms (default 20)\n"
        "  --whole                 diarize the file in one batch run instead\n"
        "  --enroll NAME=clip.wav  enrol a named speaker from a clip of that voice alone first "
        "(repeatable)\n"
        "LS-EEND (with --model, --piece-ms, --whole and --enroll as above):\n"
        "  --variant V             ami, callhome, dihard2 or dihard3 (default dihard3)\n"
        "  --step S                100ms, 200ms, 300ms, 400ms or 500ms (default 100ms)\n",
        to);
}

std::int64_t count(const std::string& text, std::string_view name) {
    std::int64_t n = 0;
    // `from_chars` must use up the whole text, and the number must be at least 1: "3x", "+3", " 3"
    // and "0" are all refused.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < 1)
        throw UsageError(std::string(name) + " takes a whole number of at least 1");
    return n;
}

// Fills `Options` and writes `--method` to `method`. Options may come in any order, because their
// cross-checks run only after the loop.
Options parseArguments(int argc, char** argv, std::string& method) {
    Options options;
    std::optional<std::string> audio;
    // Advances `i` past the value it returns, so the loop does not see the value as an argument.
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
            // `from_chars` accepts "inf" and "nan", and the finiteness check refuses them.
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), threshold);
            if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(threshold))
                throw UsageError("--threshold takes a number");
            options.threshold = threshold;
        } else if (arg == "--speakers") {
            options.speakers = value(i, arg);
        } else if (arg == "--save-speakers") {
            options.saveSpeakers = value(i, arg);
        } else if (arg == "--preset") {
            options.preset = value(i, arg);
        } else if (arg == "--model") {
            options.model = value(i, arg);
        } else if (arg == "--piece-ms") {
            const std::string text = value(i, arg);
            std::int64_t ms = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
            if (ec != std::errc() || end != text.data() + text.size() || ms < 1)
                throw UsageError("--piece-ms takes a whole number of milliseconds above 0");
            options.pieceMs = ms;
        } else if (arg == "--variant") {
            options.variant = value(i, arg);
        } else if (arg == "--step") {
            options.step = value(i, arg);
        } else if (arg == "--whole") {
            options.whole = true;
        } else if (arg == "--enroll") {
            const std::string text = value(i, arg);
            const auto eq = text.find('=');
            // Splits at the first '=' and needs both sides non-empty: "a=b=c" enrolls "a" from
            // clip "b=c", while "=x" and "a=" are refused.
            if (eq == std::string::npos || eq == 0 || eq + 1 == text.size())
                throw UsageError("--enroll takes NAME=clip.wav");
            options.enroll.emplace_back(text.substr(0, eq), text.substr(eq + 1));
        } else if (arg == "--num-speakers") {
            options.numSpeakers = count(value(i, arg), arg);
        } else if (arg == "--min-speakers") {
            options.minSpeakers = count(value(i, arg), arg);
        } else if (arg == "--max-speakers") {
            options.maxSpeakers = count(value(i, arg), arg);
        } else if (arg == "--reembed") {
            options.reembed = true;
        } else if (arg == "--chunk-embeddings") {
            options.chunkEmbeddings = true;
        } else if (arg == "--export-embeddings") {
            options.exportEmbeddings = value(i, arg);
        } else if (arg == "--rttm") {
            options.rttm = true;
        } else if (!arg.empty() && arg[0] != '-' && !audio) {
            audio = std::string(arg);
        } else {
            throw tools::unknownArgument(arg);
        }
    }
    if (!audio) throw UsageError("no audio file given");
    if (options.whole && options.pieceMs) throw UsageError("--piece-ms and --whole exclude each other");
    // The variant and step pick a catalogue model; the model named with --model is the one that runs.
    if (options.model && options.variant) throw UsageError("--variant and --model exclude each other");
    if (options.model && options.step) throw UsageError("--step and --model exclude each other");
    if (options.numSpeakers && (options.minSpeakers || options.maxSpeakers))
        throw UsageError("--num-speakers excludes --min-speakers and --max-speakers");
    // A range with nothing in it, such as `--min-speakers 5 --max-speakers 3`, is refused.
    if (options.minSpeakers && options.maxSpeakers && *options.minSpeakers > *options.maxSpeakers)
        throw UsageError("--min-speakers " + std::to_string(*options.minSpeakers) + " is more than --max-speakers " +
                         std::to_string(*options.maxSpeakers));
    options.audio = *audio;
    return options;
}

// Options another method would ignore are refused, and the threshold is held to the range of the method's
// configuration, so a mistake shows before any model is loaded.
void checkOptionsFit(const Options& options, std::string_view method) {
    const bool offline = method == "offline", streaming = method == "streaming";
    // Refuses an option that was given when the chosen method does not use it.
    const auto only = [](bool given, std::string_view option, bool fits, std::string_view methods) {
        if (given && !fits)
            throw UsageError(std::string(option) + " applies to --method " + std::string(methods) + " only");
    };
    only(options.numSpeakers.has_value(), "--num-speakers", offline, "offline");
    only(options.minSpeakers.has_value(), "--min-speakers", offline, "offline");
    only(options.maxSpeakers.has_value(), "--max-speakers", offline, "offline");
    only(options.reembed, "--reembed", offline, "offline");
    only(options.chunkEmbeddings, "--chunk-embeddings", offline, "offline");
    only(options.exportEmbeddings.has_value(), "--export-embeddings", offline, "offline");
    only(options.speakers.has_value(), "--speakers", streaming, "streaming");
    only(options.saveSpeakers.has_value(), "--save-speakers", streaming, "streaming");
    only(options.threshold.has_value(), "--threshold", offline || streaming, "streaming or offline");
    if (!options.threshold) return;
    // Offline: a distance between unit vectors, at most sqrt(2) (the configuration's own bound).
    const float limit = offline ? 1.4142135f : 2.0f;
    // The accepted range is above 0 and up to the limit: 1.5 passes for streaming and is refused
    // for offline.
    if (!(*options.threshold > 0.0f && *options.threshold <= limit))
        throw UsageError(std::string("--threshold for --method ") + std::string(method) +
                         " takes a distance above 0 and at most " + (offline ? "1.414" : "2"));
}

int run(int argc, char** argv) {
    // Help is looked for before parsing, so `--help` wins even on a line that would fail to parse.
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
        checkOptionsFit(options, methodName);
    } catch (const UsageError& e) {
        // Parse and fit errors become the tool's usage error before any file is touched.
        throw tools::usageError(e.what());
    }

    // What the outputs need is settled before the work: the files can be written there, and the RTTM file id
    // is the audio's name as one word ("my meeting.wav" gives "my_meeting"), as speaker names are.
    for (const auto& output : {options.saveSpeakers, options.exportEmbeddings})
        if (output) tools::checkOutputTarget(*output);
    const std::string fileId = RTTM::token(std::filesystem::path(options.audio).stem().string());
    try {
        // The audio is read before the method loads models, so an unreadable file fails first.
        const std::vector<float> samples = tools::readAudio(options.audio);
        const std::vector<Line> lines = method->run(options, samples);
        if (options.rttm) {
            std::vector<DERSpeakerSegment> segments;
            for (const Line& line : lines) // "Speaker 0" becomes "Speaker_0"
                segments.push_back({RTTM::token(line.speaker), line.start, line.end});
            // The segments go out as RTTM under the file id worked out above.
            std::fputs(RTTM::format(segments, fileId).c_str(), stdout);
            // With `--rttm`, the coverage note goes to standard error, so standard output holds
            // only RTTM lines.
            if (coverageNote) std::fprintf(stderr, "%s\n", coverageNote->c_str());
            return 0;
        }
        for (const Line& line : lines) {
            std::printf("%.3f %.3f %s", line.start, line.end, line.speaker.c_str());
            for (const double extra : line.extra)
                std::printf(" %.3f", extra);
            std::printf("\n");
        }
        if (coverageNote) std::printf("%s\n", coverageNote->c_str());
    } catch (const UsageError& e) {
        std::fprintf(stderr, "solvane-diarize: %s\n", e.what());
        return 2;
    } catch (const tools::ToolError& e) {
        std::fprintf(stderr, "solvane-diarize: %s\n", e.what());
        return e.exitCode();
    } catch (const NonFiniteValueError& e) {
        std::fprintf(stderr, "solvane-diarize: %s\n", e.what());
        // A non-finite value from a model ends with the models exit status.
        return tools::code(tools::ExitStatus::models);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return tools::runCommand("solvane-diarize", [&] { return run(argc, argv); });
}
