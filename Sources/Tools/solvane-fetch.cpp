// solvane-fetch: downloads a repository of the model catalogue into the models folder, with a progress
// bar on standard error. The hub is $REGISTRY_URL (or $MODEL_REGISTRY_URL), else the public hub.
//
//   solvane-fetch <repository> [--variant V] [--model NAME]... [--models-dir DIR]
//   solvane-fetch --list
//
// <repository> is a raw value ("Kelvaro/..."), a repository name without the owner, or a cache folder
// name. Ctrl-C stops the transfer and keeps the partial file, so the next run resumes. Exit status: 0 every
// file is there, 1 the fetch failed (the message names the hub and the file), 2 a bad invocation, 130 (143)
// interrupted by SIGINT (SIGTERM).
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/Download/DownloadError.hpp"
#include "Solvane/Shared/Download/FetchSource.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Tools/Support/Arguments.hpp"
#include "Tools/Support/Command.hpp"
#include "Tools/Support/Interrupt.hpp"
#include "Tools/Support/ModelFolder.hpp"
#include "Tools/Support/ProgressBar.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace solvane;
using tools::ProgressBar;

namespace {

constexpr const char* kUsage =
    "usage: solvane-fetch <repository> [--variant V] [--model NAME]... [--models-dir DIR]\n"
    "       solvane-fetch --list\n";

constexpr const char* kHelp =
    "\n"
    "Downloads a repository of the model catalogue into the models folder, with a progress bar on standard\n"
    "error when it is a terminal. The hub is $REGISTRY_URL (or $MODEL_REGISTRY_URL), else the public hub.\n"
    "  <repository>      a repository as --list names it (\"Owner/name\"), its name without the owner, or\n"
    "                    its folder name\n"
    "  --variant V       the repository's variant to fetch, where it has several\n"
    "  --model NAME      a further model of the repository to fetch (may be given more than once)\n"
    "  --models-dir DIR  the models folder fetched into (default: the one the commands read the repository from:\n"
    "                    the speech cache's, $XDG_CACHE_HOME/solvane/Models, for the speech synthesizers, else\n"
    "                    the package's, $XDG_DATA_HOME/Solvane/Models)\n"
    "  --list            print each repository and its folder name\n"
    "Ctrl-C stops the transfer and keeps the partial files, so that the next run resumes.\n"
    "Exit status: 0 every file is there, 1 the fetch failed (the message names the hub and the file), 2 a bad\n"
    "invocation, 130 (143) interrupted by SIGINT (SIGTERM).\n";

int usage() {
    std::cerr << kUsage;
    return 2;
}

std::optional<Repo> findRepo(const std::string& text) {
    for (Repo r : allRepos)
        if (rawValue(r) == text || name(r) == text || folderName(r) == text) return r;
    return std::nullopt;
}

int run(int argc, char** argv) {
    std::optional<std::string> repoText, variant;
    ModelNames::NameSet models;
    std::optional<fs::path> modelsDir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (a == "--list") {
            for (Repo r : allRepos) std::cout << rawValue(r) << "\t" << folderName(r) << "\n";
            return 0;
        } else if (a == "--variant") {
            if (!(variant = value())) throw tools::missingValue(a);
        } else if (a == "--model") {
            auto v = value();
            if (!v) throw tools::missingValue(a);
            models.insert(*v);
        } else if (a == "--models-dir") {
            auto v = value();
            if (!v) throw tools::missingValue(a);
            modelsDir = *v;
        } else if (a == "-h" || a == "--help") {
            std::cout << kUsage << kHelp;
            return 0;
        } else if (!a.empty() && a[0] != '-' && !repoText) {
            repoText = a;
        } else {
            throw tools::unknownArgument(a);
        }
    }
    if (!repoText) return usage();
    const auto repo = findRepo(*repoText);
    if (!repo) {
        std::cerr << "solvane-fetch: unknown repository " << *repoText << " (see --list)\n";
        return 2;
    }
    if (variant) {
        // A variant the catalogue does not know is refused here rather than asked of the hub.
        if (const auto known = ModelNames::knownVariants(*repo);
            known && std::find(known->begin(), known->end(), *variant) == known->end()) {
            std::string list;
            for (const std::string& name : *known)
                list += (list.empty() ? "" : ", ") + name;
            throw tools::usageError(rawValue(*repo) + (known->empty() ? " has no variants"
                                                                      : " has no variant \"" + *variant +
                                                                            "\" (its variants: " + list + ")"));
        }
    }
    // The folder every command reads the repository from, unless the user names another models folder.
    const fs::path dir = modelsDir.value_or(ModelHub::modelsDirectory(*repo));

    // Ctrl-C and SIGTERM stop the transfer, which keeps its partial files for the next run.
    const tools::StopOnInterrupt stop;
    ProgressBar bar; // the download fills 0 to 0.5 of its reports
    int status = 0;
    try {
        ModelHub::download(*repo, dir, variant, models, bar.handler(), std::nullopt, stop.token());
        bar.finish();
        std::cerr << "solvane-fetch: " << rawValue(*repo) << " is in " << (dir / folderName(*repo)).string() << "\n";
    } catch (const std::exception&) {
        bar.finish();
        const std::string message = tools::fetchError(std::current_exception()).what();
        // The message names the repository once the download layer attached it; else it goes first.
        const bool named = fetchSource(std::current_exception()).has_value();
        const bool interrupted = stop.signal() != 0;
        std::cerr << "solvane-fetch: " << (interrupted ? "interrupted; the files fetched whole are kept: " : "")
                  << (named ? "" : rawValue(*repo) + ": ") << message << "\n";
        status = interrupted ? stop.status() : tools::code(tools::ExitStatus::failed);
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    return tools::runCommand("solvane-fetch", [&] { return run(argc, argv); });
}
