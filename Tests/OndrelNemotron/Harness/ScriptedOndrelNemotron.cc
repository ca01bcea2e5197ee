// The engine program over the scripted recognizer (see ScriptedRecognizer.hpp): same start-up, same
// standard input and output handling as OndrelNemotron. The model folder must exist; a file
// "fail-warm" in it makes the warm-up fail, and a file "language" holds the tag the multilingual
// recognizer reports as detected.
#include "OndrelNemotron/Support/ScriptedRecognizer.hpp"
#include "OndrelNemotronCore/OndrelNemotronMain.hpp"

#include <csignal>
#include <fstream>

namespace {

class FolderScriptedRecognizer : public ondrel_nemotron::test::ScriptedRecognizer {
public:
    void loadModels(const std::filesystem::path& from) override {
        if (!std::filesystem::is_directory(from)) loadError = "Model folder not found: " + from.string();
        ScriptedRecognizer::loadModels(from);
        if (std::filesystem::exists(from / "fail-warm")) nextProcessError = "ASR processing failed: warm-up";
        if (std::ifstream language(from / "language"); language) {
            std::string tag;
            std::getline(language, tag);
            detected = tag;
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const ondrel_nemotron::Arguments arguments(argv, argv + argc);
    return ondrel_nemotron::OndrelNemotronMain::main(
        arguments, [](ondrel_nemotron::Engine::Kind, const ondrel_nemotron::ComputeUnitChoice&) {
            return std::make_unique<FolderScriptedRecognizer>();
        });
}
