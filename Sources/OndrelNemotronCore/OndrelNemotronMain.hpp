// The whole engine program: start-up (command line, the one recognizer, model loading, the language
// line on standard error, warm-up, "ready"), then the command loop until the end of input, "shutdown"
// or a closed standard output. Returns the process's exit status: 0, 1 (events could not be written), 2 (no
// --model-dir, or an unknown argument) or 3 (the models could not be loaded). The recognizer comes from a factory so that tests can run the program
// in-process over pipes with a scripted recognizer.
#pragma once

#include "OndrelNemotronCore/CommandLine.hpp"
#include "OndrelNemotronCore/DictationRecognizer.hpp"
#include "OndrelNemotronCore/Engine.hpp"

#include <functional>
#include <memory>

namespace ondrel_nemotron {

// Creates the unloaded recognizer of the given kind with a model configuration of the chosen compute
// units (English: requested chunk size 560 ms). May throw when that kind is not available.
using RecognizerFactory =
    std::function<std::unique_ptr<DictationRecognizer>(Engine::Kind kind, const ComputeUnitChoice& units)>;

struct ProcessStreams {
    int input = 0;
    int output = 1;
    int error = 2;
};

namespace OndrelNemotronMain {

inline constexpr int exitOutputFailed = 1;
inline constexpr int exitMissingModelDirectory = 2;
inline constexpr int exitUsage = 2; // an argument that is not an option of the engine
inline constexpr int exitModelLoadFailed = 3;
inline constexpr int readyChunkMs = 560;

int main(const Arguments& arguments, const RecognizerFactory& makeRecognizer, ProcessStreams streams = {});

} // namespace OndrelNemotronMain

} // namespace ondrel_nemotron
