// OndrelNemotron: the dictation engine. A host starts it with pipes and drives it with one JSON
// command per line on standard input; it answers with one JSON event per line on standard output.
#include "OndrelNemotronCore/OndrelNemotronMain.hpp"
#include "OndrelNemotronCore/Recognizers.hpp"

#include <csignal>

int main(int argc, char** argv) {
    // A host that closes our standard output must not kill us mid-session: the write fails with EPIPE
    // instead and the engine ends cleanly.
    std::signal(SIGPIPE, SIG_IGN);
    const ondrel_nemotron::Arguments arguments(argv, argv + argc);
    return ondrel_nemotron::OndrelNemotronMain::main(arguments, ondrel_nemotron::makeRecognizer);
}
