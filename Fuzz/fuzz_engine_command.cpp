// One line on the engine's standard input, handled by the command loop over a scripted recognizer in automatic
// language mode: every line is answered, nothing escapes the loop. Lines are split at line feeds, so one input
// can also play a short conversation.
#include "OndrelNemotron/Support/ScriptedRecognizer.hpp"
#include "OndrelNemotronCore/CommandLoop.hpp"

#include <fcntl.h>
#include <memory>
#include <string_view>
#include <unistd.h>

using namespace ondrel_nemotron;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto* recognizer = new test::ScriptedRecognizer;
    recognizer->loaded = true;
    const auto request = LanguageRequest::automatic();
    Engine engine(Engine::Kind::multilingual, std::unique_ptr<DictationRecognizer>(recognizer));
    EventWriter events(sink);
    CommandLoop loop(engine, request, {"en", "de", "fr"}, events);
    std::string_view input(reinterpret_cast<const char*>(data), size);
    for (int lines = 0; lines < 16 && !input.empty(); ++lines) {
        const auto feed = input.find('\n');
        if (loop.handleLine(input.substr(0, feed)) == CommandLoop::Next::stop) break;
        input = feed == std::string_view::npos ? std::string_view() : input.substr(feed + 1);
    }
    loop.endOfInput();
    return 0;
}
