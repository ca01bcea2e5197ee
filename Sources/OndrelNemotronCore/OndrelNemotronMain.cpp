/*
 * Runs the engine process: it checks the arguments, builds the recognizer the language request
 * needs, loads its models, warms it up and then hands standard input and output to the command
 * loop. Start-up failures become a "fatal" event plus a distinct exit status, and human-readable
 * notes go to standard error. The EventWriter exists before any fatal event, and its write error
 * after the loop decides between status 0 and the output-failure status.
 */
#include "OndrelNemotronCore/OndrelNemotronMain.hpp"

#include "OndrelNemotronCore/AudioPayload.hpp"
#include "OndrelNemotronCore/CommandLoop.hpp"
#include "OndrelNemotronCore/EngineError.hpp"
#include "OndrelNemotronCore/EventWriter.hpp"
#include "OndrelNemotronCore/LineReader.hpp"
#include "Solvane/ModelNames.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace ondrel_nemotron::OndrelNemotronMain {

namespace {

// Writes diagnostics on a best-effort basis: it retries interruptions and partial writes and gives
// up silently on an error or a zero-byte write, since there is nowhere left to report it.
void writeDiagnostic(int fd, const std::string& line) {
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

// A folder with the English model's encoder and none of the multilingual model's.
bool holdsEnglishModelOnly(const std::filesystem::path& folder) {
    namespace names = solvane::ModelNames;
    // The error_code overload keeps exists from throwing, and it returns false on error, so an
    // unreadable folder is never called English-only.
    std::error_code ec;
    return std::filesystem::exists(folder / names::NemotronStreaming::encoderInt8File, ec) &&
           !std::filesystem::exists(folder / names::NemotronMultilingualStreaming::encoderFile, ec) &&
           !std::filesystem::exists(folder / names::NemotronMultilingualStreaming::encoderPackage, ec);
}

std::string languageLine(const LanguageRequest& request) {
    switch (request.kind) {
    case LanguageRequest::Kind::english: return "[nemotron] language: en (English-only model)\n";
    case LanguageRequest::Kind::automatic: return "[nemotron] language: auto (multilingual model)\n";
    case LanguageRequest::Kind::specific: return "[nemotron] language: " + request.tag + " (multilingual model)\n";
    }
    // Reached only for a Kind value outside the enumerators; the empty line then writes nothing.
    return {};
}

constexpr const char* usage = R"(Usage: OndrelNemotron --model-dir <folder> [options]

The dictation engine. It reads one JSON command per line on standard input and writes one JSON event
per line on standard output (docs/PROTOCOL.md). Diagnostics go to standard error.

Options:
  --model-dir <folder>        the model bundle to load (required)
  --compute-units <ane|gpu>   ane: CPU and Neural Engine; anything else: CPU and GPU (default gpu)
  --language <en|auto|tag>    en (default): the English-only model; auto: the multilingual model with
                              automatic language identification; a tag such as hi-IN: the multilingual
                              model fixed to that language
  --allowed-languages <list>  comma-separated roots out of en and hi that an automatic session may end
                              in (default en); a final text in another language is emptied
  -h, --help                  print this help and exit

Commands: start, audio, finish, cancel, warm, ping, shutdown.

Environment (multilingual model):
  SOLVANE_ENCODER_CU, SOLVANE_DECODER_CU, SOLVANE_JOINT_CU, SOLVANE_DECODERJOINT_CU,
  SOLVANE_JOINT_BATCHED_CU            compute units of one model: CPU_ONLY, CPU_AND_GPU, CPU_AND_NE, ALL
  SOLVANE_ENABLE_SMART_SPECULATIVE    0, false or no turns speculative joint decoding off
  SOLVANE_VAD_RMS_THRESHOLD           root mean square (0 to 1) under which a chunk counts as silence
  SOLVANE_VAD_HANGOVER_CHUNKS         silent chunks still decoded after speech
  SOLVANE_DISABLE_TRIPLE_STAGE        set: no encoder prefetch of the next chunk
  SOLVANE_DISABLE_TOKEN_PREALLOC      set: no preallocated token buffers

Exit status:
  0  after "shutdown", at the end of input (or when the host closed standard output), or after --help
  1  events could not be written to standard output (a full disk, an I/O error); standard error says why
  2  no --model-dir, or an argument that is not one of the options above (standard error names it)
  3  the model folder is missing, empty or damaged, or its models could not be loaded (the "fatal" event
     names the file)
)";

// One recognizer pass over 0.56 s of silence, then a reset; a failure is reported and start-up goes on.
void warmUp(Engine& engine, EventWriter& events) {
    // Any failure while building or processing the silent buffer becomes a warm_error event and
    // skips the reset; start-up goes on to ready either way.
    try {
        // Every byte is zero, so every sample is 0.0 whatever its width.
        const std::vector<std::uint8_t> silence(warmPayloadBytes, 0);
        const auto buffer = audioBuffer(silence);
        engine.process(*buffer);
    } catch (...) {
        events.emit({{"type", "warm_error"}, {"error", currentErrorMessage()}});
        return;
    }
    // The reset clears what the warm pass left, so the first real session starts empty.
    engine.recognizer().reset();
}

} // namespace

int main(const Arguments& arguments, const RecognizerFactory& makeRecognizer, ProcessStreams streams) {
    if (helpRequested(arguments)) {
        // Help goes to standard output before the EventWriter exists, so no event line comes with
        // it.
        writeDiagnostic(streams.output, usage);
        return 0;
    }
    EventWriter events(streams.output);
    if (const auto refused = refusedArgument(arguments)) {
        // Refused before anything starts: a mistyped option never leaves the engine running without it.
        writeDiagnostic(streams.error, "OndrelNemotron: " + *refused + " (see --help)\n");
        // The fatal event follows the standard-error note, so a host that reads only standard
        // output still learns why the process stops.
        events.emit({{"type", "fatal"}, {"error", "Refused argument: " + *refused}});
        return exitUsage;
    }
    const auto modelDir = modelDirectory(arguments);
    if (!modelDir) {
        events.emit({{"type", "fatal"}, {"error", "Missing --model-dir"}});
        return exitMissingModelDirectory;
    }
    const ComputeUnitChoice units = computeUnitChoice(arguments);
    const LanguageRequest request = languageRequest(arguments);
    const auto allowedRoots = allowedLanguageRoots(arguments);
    // Only a request that does not use the multilingual model gets the English recognizer.
    const Engine::Kind kind = request.usesMultilingualModel() ? Engine::Kind::multilingual : Engine::Kind::english;

    std::unique_ptr<Engine> engine;
    try {
        auto recognizer = makeRecognizer(kind, units);
        // A factory that returns null is turned into an exception, so it takes the same fatal path
        // as a failed load.
        if (!recognizer) throw std::runtime_error("No recognizer for this language request");
        engine = std::make_unique<Engine>(kind, std::move(recognizer));
        engine->recognizer().loadModels(*modelDir);
    } catch (...) {
        std::string error = currentErrorMessage();
        // This is checked only when a multilingual load fails. A folder with the English int8
        // encoder but neither multilingual encoder file nor package gets a message naming the
        // mismatch, with the original error kept in parentheses.
        if (kind == Engine::Kind::multilingual && holdsEnglishModelOnly(*modelDir))
            error = *modelDir + " holds the English-only model, not a multilingual one: --language " +
                    request.tagOrAuto() + " needs a multilingual bundle (" + error + ")";
        events.emit({{"type", "fatal"}, {"error", error}});
        return exitModelLoadFailed;
    }
    // The language is set after loading and only on the multilingual engine.
    if (engine->isMultilingual()) engine->recognizer().setLanguage(request.recognizerLanguage());
    writeDiagnostic(streams.error, languageLine(request));
    // A fixed tag the bundle has no prompt for is not refused; it only draws a warning on standard
    // error.
    if (request.kind == LanguageRequest::Kind::specific && !engine->recognizer().knowsLanguage(request.tag))
        writeDiagnostic(streams.error, "[nemotron] --language \"" + request.tag +
                                           "\" is not a language of this bundle: it runs on its default prompt\n");
    for (const std::string& line : ignoredValues(arguments))
        writeDiagnostic(streams.error, "[nemotron] " + line + "\n");

    // Warm-up runs before ready, so the host's first command meets a recognizer that has already
    // processed once.
    warmUp(*engine, events);
    events.emit({{"type", "ready"}, {"chunk_ms", readyChunkMs}, {"compute_units", units.label}});

    CommandLoop loop(*engine, request, allowedRoots, events);
    LineReader reader(streams.input);
    loop.run(reader);
    // A closed pipe leaves writeError at 0, so a host that went away still sees status 0; only
    // other write failures return exitOutputFailed.
    if (events.writeError() != 0) {
        // Events the host expected were lost: no success to report.
        writeDiagnostic(streams.error, std::string("[nemotron] cannot write events to standard output: ") +
                                           std::strerror(events.writeError()) + "\n");
        return exitOutputFailed;
    }
    return 0;
}

} // namespace ondrel_nemotron::OndrelNemotronMain
