#include "OndrelNemotronCore/OndrelNemotronMain.hpp"

#include "OndrelNemotronCore/AudioPayload.hpp"
#include "OndrelNemotronCore/CommandLoop.hpp"
#include "OndrelNemotronCore/EngineError.hpp"
#include "OndrelNemotronCore/EventWriter.hpp"
#include "OndrelNemotronCore/LineReader.hpp"

#include <cerrno>
#include <string>
#include <unistd.h>
#include <vector>

namespace ondrel_nemotron::OndrelNemotronMain {

namespace {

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

std::string languageLine(const LanguageRequest& request) {
    switch (request.kind) {
    case LanguageRequest::Kind::english: return "[nemotron] language: en (English-only model)\n";
    case LanguageRequest::Kind::automatic: return "[nemotron] language: auto (multilingual model)\n";
    case LanguageRequest::Kind::specific: return "[nemotron] language: " + request.tag + " (multilingual model)\n";
    }
    return {};
}

// One recognizer pass over 0.56 s of silence, then a reset; a failure is reported and start-up goes on.
void warmUp(Engine& engine, EventWriter& events) {
    try {
        const std::vector<std::uint8_t> silence(warmPayloadBytes, 0);
        const auto buffer = audioBuffer(silence);
        engine.process(*buffer);
    } catch (...) {
        events.emit({{"type", "warm_error"}, {"error", currentErrorMessage()}});
        return;
    }
    engine.recognizer().reset();
}

} // namespace

int main(const Arguments& arguments, const RecognizerFactory& makeRecognizer, ProcessStreams streams) {
    EventWriter events(streams.output);
    const auto modelDir = modelDirectory(arguments);
    if (!modelDir) {
        events.emit({{"type", "fatal"}, {"error", "Missing --model-dir"}});
        return exitMissingModelDirectory;
    }
    const ComputeUnitChoice units = computeUnitChoice(arguments);
    const LanguageRequest request = languageRequest(arguments);
    const auto allowedRoots = allowedLanguageRoots(arguments);
    const Engine::Kind kind = request.usesMultilingualModel() ? Engine::Kind::multilingual : Engine::Kind::english;

    std::unique_ptr<Engine> engine;
    try {
        auto recognizer = makeRecognizer(kind, units);
        if (!recognizer) throw std::runtime_error("No recognizer for this language request");
        engine = std::make_unique<Engine>(kind, std::move(recognizer));
        engine->recognizer().loadModels(*modelDir);
    } catch (...) {
        events.emit({{"type", "fatal"}, {"error", currentErrorMessage()}});
        return exitModelLoadFailed;
    }
    if (engine->isMultilingual()) engine->recognizer().setLanguage(request.recognizerLanguage());
    writeDiagnostic(streams.error, languageLine(request));

    warmUp(*engine, events);
    events.emit({{"type", "ready"}, {"chunk_ms", readyChunkMs}, {"compute_units", units.label}});

    CommandLoop loop(*engine, request, allowedRoots, events);
    LineReader reader(streams.input);
    loop.run(reader);
    return 0;
}

} // namespace ondrel_nemotron::OndrelNemotronMain
