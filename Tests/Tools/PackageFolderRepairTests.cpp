// The package's models folder is as safe as a named one. A damaged model there, beside other models and the
// user's files, is fetched anew and nothing else changes; with the hub out of reach nothing changes at all and the
// command ends with status 3 naming the damaged file, once. Runs that fetch one repository at the same time take
// turns: one fetches, the others wait and use what it fetched, and a run killed midway leaves nothing that a
// later run cannot use.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Repo.hpp"
#include "Support/CommandRun.hpp"
#include "Support/LocalHub.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Named, not anonymous: the test files of this program are compiled together.
namespace package_folder_repair {

namespace fs = std::filesystem;
using ondrel::test::bin;
using ondrel::test::contents;
using ondrel::test::folderSnapshot;
using ondrel::test::snapshotDifferences;
using ondrel::test::LocalHub;
using Snapshot = std::map<std::string, std::string>;

void makeBundle(const std::string& arguments) {
    const auto made = ondrel::test::runShellCommand(bin("make-tone-bundle " + arguments + " 2>&1"));
    ASSERT_EQ(made.status, 0) << arguments << ": " << made.output;
}

// Serves every file below `folder` as the repository `repo`, below its sub path.
void publish(LocalHub& hub, const fs::path& folder, solvane::Repo repo) {
    const auto sub = solvane::subPath(repo);
    hub.addFolder(solvane::remotePath(repo), sub ? *sub + "/" : "", folder);
}

std::string environment(const std::string& hubURL, const fs::path& root) {
    return "env -u MODEL_REGISTRY_URL -u HF_TOKEN -u HUGGING_FACE_HUB_TOKEN -u HUGGINGFACEHUB_API_TOKEN "
           "-u https_proxy -u http_proxy CI=true REGISTRY_URL=" +
           hubURL + " HOME=" + (root / "home").string() + " XDG_DATA_HOME=" + (root / "data").string() +
           " XDG_CACHE_HOME=" + (root / "cache").string() + " ";
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The tone bundles, written once: "vad", "tdt", "eou" and "diarizer" (streaming and offline models in one
// folder, as the hub has the repository both read), and the audio.
const fs::path& bundles() {
    static foundation::ScopedTemporaryDirectory store("package-repair-bundles");
    static const bool made = [] {
        const fs::path s = store.path();
        makeBundle("--family vad " + (s / "vad").string() + " --wav " + (s / "audio.wav").string());
        makeBundle((s / "tdt").string() + " --family tdt");
        makeBundle((s / "eou").string() + " --family eou");
        makeBundle("--family diarizer " + (s / "diarizer").string());
        makeBundle("--family offline-diarizer " + (s / "offline").string());
        fs::copy(s / "offline", s / "diarizer", fs::copy_options::recursive | fs::copy_options::skip_existing);
        return true;
    }();
    static_cast<void>(made);
    return store.path();
}

struct Family {
    std::string name;
    std::string bundle;   // below bundles()
    std::string folder;   // the repository's folder below the models folder
    solvane::Repo repo;
    std::string command;  // {W}: the audio
    std::string damaged;  // a model folder of the repository that the command loads
};

std::vector<Family> families() {
    using solvane::Repo;
    const std::string eou = solvane::folderName(Repo::parakeetEou160);
    return {
        {"solvane-vad", "vad/silero-vad", "silero-vad", Repo::vad, "solvane-vad {W}",
         "silero-vad-unified-256ms-v6.2.1.mlmodelc"},
        {"solvane-transcribe", "tdt", "parakeet-tdt-0.6b-v3", Repo::parakeetV3, "solvane-transcribe {W}",
         "Encoder.mlmodelc"},
        {"solvane-transcribe --download", "tdt", "parakeet-tdt-0.6b-v3", Repo::parakeetV3,
         "solvane-transcribe --download {W}", "Decoder.mlmodelc"},
        {"solvane-stream --download", "eou/160ms", eou, Repo::parakeetEou160, "solvane-stream --download {W}",
         "decoder.mlmodelc"},
        {"solvane-diarize streaming", "diarizer/speaker-diarization", "speaker-diarization", Repo::diarizer,
         "solvane-diarize --method streaming {W}", "pyannote_segmentation.mlmodelc"},
        {"solvane-diarize offline", "diarizer/speaker-diarization", "speaker-diarization", Repo::diarizer,
         "solvane-diarize {W}", "Segmentation.mlmodelc"},
    };
}

std::string command(const Family& family, const fs::path& root) {
    std::string text = family.command;
    text.replace(text.find("{W}"), 3, (root / "audio.wav").string());
    return text;
}

// The package's models folder of a test folder, holding the family's repository beside another repository and
// the user's files; with `linked`, the repository folder is a link to a folder elsewhere.
fs::path install(const fs::path& root, const Family& family, bool linked) {
    const fs::path models = root / "data" / "Solvane" / "Models";
    for (const char* folder : {"home", "cache"})
        fs::create_directories(root / folder);
    fs::copy_file(bundles() / "audio.wav", root / "audio.wav");
    const fs::path repository = models / family.folder;
    const fs::path real = linked ? root / "elsewhere" / "repository" : repository;
    fs::create_directories(real);
    fs::copy(bundles() / family.bundle, real, fs::copy_options::recursive);
    if (linked) {
        fs::create_directories(repository.parent_path());
        fs::create_directory_symlink(real, repository);
    }
    std::ofstream(real / "my-notes.txt") << "the user's\n";
    fs::create_directories(models / "another-repository" / "Other.mlmodelc");
    std::ofstream(models / "another-repository" / "Other.mlmodelc" / "coremldata.bin") << "another model\n";
    std::ofstream(models / "README.mine") << "the user's too\n";
    return models;
}

TEST(PackageFolderRepair, OnlyTheDamagedModelChangesAndNothingWithoutTheHub) {
    bundles();
    for (const Family& family : families()) {
        for (const bool linked : {false, true}) {
            if (linked && family.name != "solvane-vad") continue;
            for (const bool hubUp : {true, false}) {
                SCOPED_TRACE(family.name + (linked ? ", repository folder a link" : "") +
                             (hubUp ? ", hub up" : ", hub down"));
                foundation::ScopedTemporaryDirectory dir("package-repair");
                const fs::path root = dir.path();
                const fs::path models = install(root, family, linked);
                LocalHub hub;
                publish(hub, bundles() / family.bundle, family.repo);
                const Snapshot pristine = folderSnapshot(root);
                const fs::path damaged = models / family.folder / family.damaged / "model.mil";
                std::ofstream(damaged, std::ios::trunc) << "[[[ not a program";
                const Snapshot broken = folderSnapshot(root);

                const std::string url = hubUp ? hub.baseURL() : "http://127.0.0.1:9";
                const auto ran =
                    ondrel::test::runShellCommand(environment(url, root) + bin(command(family, root)) + " 2>&1");
                if (hubUp) {
                    EXPECT_EQ(ran.status, 0) << ran.output;
                    EXPECT_EQ(snapshotDifferences(pristine, folderSnapshot(root)), "") << ran.output;
                    // What was fetched is the damaged model's files and nothing else.
                    const std::string sub = solvane::subPath(family.repo) ? *solvane::subPath(family.repo) + "/" : "";
                    const std::string model =
                        LocalHub::resolvePath(solvane::remotePath(family.repo), sub + family.damaged + "/");
                    const std::string any = LocalHub::resolvePath(solvane::remotePath(family.repo), "");
                    EXPECT_GT(hub.requestCount(model), 0u);
                    EXPECT_EQ(hub.requestCount(model), hub.requestCount(any));
                } else {
                    EXPECT_EQ(ran.status, 3) << ran.output;
                    EXPECT_NE(ran.output.find(damaged.string()), std::string::npos) << ran.output;
                    EXPECT_EQ(occurrences(ran.output, damaged.string()), 1u) << ran.output;
                    EXPECT_EQ(occurrences(ran.output, "[WARN]"), 0u) << ran.output;
                    EXPECT_EQ(snapshotDifferences(broken, folderSnapshot(root)), "") << ran.output;
                }
            }
        }
    }
}

// First use: every command fetches what is missing from the package's folder; a failed fetch leaves no folder.
TEST(PackageFolderRepair, FirstUseFetchesAndAFailedFetchLeavesNoFolder) {
    bundles();
    for (const Family& family : families()) {
        for (const bool hubUp : {true, false}) {
            SCOPED_TRACE(family.name + (hubUp ? ", hub up" : ", hub down"));
            foundation::ScopedTemporaryDirectory dir("package-first-use");
            const fs::path root = dir.path();
            for (const char* folder : {"home", "cache", "data"})
                fs::create_directories(root / folder);
            fs::copy_file(bundles() / "audio.wav", root / "audio.wav");
            LocalHub hub;
            publish(hub, bundles() / family.bundle, family.repo);
            const std::string url = hubUp ? hub.baseURL() : "http://127.0.0.1:9";
            const auto ran =
                ondrel::test::runShellCommand(environment(url, root) + bin(command(family, root)) + " 2>&1");
            const fs::path repository = root / "data" / "Solvane" / "Models" / family.folder;
            if (hubUp) {
                EXPECT_EQ(ran.status, 0) << ran.output;
                EXPECT_EQ(contents(repository / family.damaged / "model.mil"),
                          contents(bundles() / family.bundle / family.damaged / "model.mil"));
            } else {
                EXPECT_EQ(ran.status, 3) << ran.output;
                EXPECT_EQ(occurrences(ran.output, "[WARN]"), 0u) << ran.output;
                // The platform layer makes the package's folder itself; nothing below it stays.
                for (const auto& [name, content] : folderSnapshot(root / "data"))
                    EXPECT_TRUE(name == "Solvane" || name == "Solvane/Models") << name << "\n" << ran.output;
            }
        }
    }
    // Fetching ahead into a folder of the user's that is not there yet: a failed fetch leaves nothing either.
    foundation::ScopedTemporaryDirectory dir("package-first-use");
    const auto ran = ondrel::test::runShellCommand(
        environment("http://127.0.0.1:9", dir.path()) +
        bin("solvane-fetch silero-vad --models-dir " + (dir.path() / "new" / "models").string()) + " 2>&1");
    EXPECT_NE(ran.status, 0) << ran.output;
    EXPECT_FALSE(fs::exists(dir.path() / "new")) << ran.output;
}

// A process started by the shell, that the test may kill.
struct Started {
    pid_t pid = -1;
    int terminal = -1; // the pseudo-terminal's side of the test, when run on one
};

Started start(const std::string& command, bool onTerminal) {
    Started started;
    const std::string line = "exec " + command; // made before the fork: the child of a threaded test allocates nothing
    started.pid = onTerminal ? ::forkpty(&started.terminal, nullptr, nullptr, nullptr) : ::fork();
    if (started.pid == 0) {
        if (!onTerminal) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return started;
}

// Waits for the process; returns its status (-1 after a signal) and what it wrote on its terminal.
std::pair<int, std::string> finish(const Started& started) {
    std::string output;
    if (started.terminal >= 0) {
        char buffer[4096];
        for (ssize_t n; (n = ::read(started.terminal, buffer, sizeof buffer)) > 0;)
            output.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(started.pid, &status, 0);
    if (started.terminal >= 0) ::close(started.terminal);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

bool waitFor(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Two and four runs fetching the voice-activity model at once, and one run killed midway: one process at a time
// fetches (each file is served once), the others wait, saying so on a terminal, every kept file is the hub's, no
// lock or partial file stays, and a later run works.
TEST(PackageFolderRepair, RunsFetchingOneRepositoryTakeTurns) {
    bundles();
    const fs::path published = bundles() / "vad" / "silero-vad";
    std::size_t fileCount = 0;
    for (const auto& entry : fs::recursive_directory_iterator(published))
        fileCount += entry.is_regular_file() ? 1 : 0;
    const std::string files = LocalHub::resolvePath(solvane::remotePath(solvane::Repo::vad), "");
    // Every file of the repository served slowly: 64 bytes every 20 ms.
    const auto slowly = [&](LocalHub& hub) {
        for (std::size_t i = 0; i < 8 * fileCount; ++i) {
            LocalHub::Fault slow;
            slow.chunkSize = 64;
            slow.chunkDelay = std::chrono::milliseconds(20);
            hub.pushFault(files, slow);
        }
    };
    const auto kept = [&](const fs::path& root) {
        const fs::path models = root / "data" / "Solvane" / "Models";
        EXPECT_EQ(snapshotDifferences(folderSnapshot(published), folderSnapshot(models / "silero-vad")), "");
        for (const auto& [name, content] : folderSnapshot(models))
            EXPECT_TRUE(name.find(".lock") == std::string::npos && name.find(".partial") == std::string::npos)
                << name;
    };

    for (const int runs : {2, 4}) {
        SCOPED_TRACE(std::to_string(runs) + " runs");
        foundation::ScopedTemporaryDirectory dir("package-concurrent");
        const fs::path root = dir.path();
        for (const char* folder : {"home", "cache", "data"})
            fs::create_directories(root / folder);
        LocalHub hub;
        publish(hub, published, solvane::Repo::vad);
        slowly(hub);
        const std::string fetch = environment(hub.baseURL(), root) + bin("solvane-fetch silero-vad");
        std::vector<Started> started{start(fetch, false)};
        ASSERT_TRUE(waitFor([&] { return hub.bytesServed(files) > 0; }));
        for (int i = 1; i < runs; ++i)
            started.push_back(start(fetch, i == 1));
        for (std::size_t i = 0; i < started.size(); ++i) {
            const auto [status, output] = finish(started[i]);
            EXPECT_EQ(status, 0) << "run " << i << ": " << output;
            if (i == 1) {
                EXPECT_NE(output.find("Waiting for another process"), std::string::npos) << output;
            }
        }
        EXPECT_EQ(hub.requestCount(files), fileCount);
        kept(root);
    }

    SCOPED_TRACE("one run killed midway");
    foundation::ScopedTemporaryDirectory dir("package-killed");
    const fs::path root = dir.path();
    for (const char* folder : {"home", "cache", "data"})
        fs::create_directories(root / folder);
    fs::copy_file(bundles() / "audio.wav", root / "audio.wav");
    LocalHub hub;
    publish(hub, published, solvane::Repo::vad);
    slowly(hub);
    const std::string env = environment(hub.baseURL(), root);
    const Started killed = start(env + bin("solvane-fetch silero-vad"), false);
    ASSERT_TRUE(waitFor([&] { return hub.bytesServed(files) > 1000; }));
    const Started waiting = start(env + bin("solvane-fetch silero-vad"), false);
    ::kill(killed.pid, SIGKILL);
    EXPECT_EQ(finish(killed).first, -1);
    EXPECT_EQ(finish(waiting).first, 0);
    kept(root);
    const auto later = ondrel::test::runShellCommand(env + bin("solvane-vad " + (root / "audio.wav").string()) + " 2>&1");
    EXPECT_EQ(later.status, 0) << later.output;
}

} // namespace package_folder_repair

namespace package_folder_repair {

// Every file below `folder` whose name says it is a fetch's scratch or lock.
std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& [name, content] : folderSnapshot(folder))
        if (name.find(".partial") != std::string::npos || name.find(".lock") != std::string::npos ||
            name.find(".etag") != std::string::npos)
            found.push_back(name);
    return found;
}

const Family& familyNamed(const std::string& name) {
    static const std::vector<Family> all = families();
    for (const Family& family : all)
        if (family.name == name) return family;
    throw std::invalid_argument(name);
}

// A damaged vocabulary (a file the family reads itself) is fetched anew like a model, and named when it cannot be.
TEST(PackageFolderRepair, ADamagedVocabularyIsFetchedAnewOrNamed) {
    bundles();
    for (const std::string name : {"solvane-transcribe", "solvane-transcribe --download"}) {
        const Family& family = familyNamed(name);
        for (const bool hubUp : {true, false}) {
            SCOPED_TRACE(name + (hubUp ? ", hub up" : ", hub down"));
            foundation::ScopedTemporaryDirectory dir("package-vocabulary");
            const fs::path root = dir.path();
            const fs::path models = install(root, family, false);
            LocalHub hub;
            publish(hub, bundles() / family.bundle, family.repo);
            const Snapshot pristine = folderSnapshot(root);
            const fs::path vocabulary = models / family.folder / "parakeet_vocab.json";
            std::ofstream(vocabulary, std::ios::trunc) << "{\"0\": ";
            const Snapshot broken = folderSnapshot(root);
            const auto ran = ondrel::test::runShellCommand(
                environment(hubUp ? hub.baseURL() : "http://127.0.0.1:9", root) + bin(command(family, root)) + " 2>&1");
            if (hubUp) {
                EXPECT_EQ(ran.status, 0) << ran.output;
                EXPECT_EQ(snapshotDifferences(pristine, folderSnapshot(root)), "") << ran.output;
            } else {
                EXPECT_EQ(ran.status, 3) << ran.output;
                EXPECT_NE(ran.output.find(vocabulary.string()), std::string::npos) << ran.output;
                EXPECT_EQ(snapshotDifferences(broken, folderSnapshot(root)), "") << ran.output;
            }
        }
    }
}

// The damaged model's folder is a link to a folder kept elsewhere, or a file stands in its place. A hub that fails
// (an error status, an HTML page, a dropped connection) changes nothing; one that answers repairs it, and a linked
// folder stays a link.
TEST(PackageFolderRepair, AFailedRepairKeepsTheLinkAndWhatStoodThere) {
    bundles();
    const Family& family = familyNamed("solvane-vad");
    const std::string files = LocalHub::resolvePath(solvane::remotePath(family.repo), "");
    struct Fault {
        std::string name;
        std::function<void(LocalHub&)> arrange;
    };
    const std::vector<Fault> faults{
        {"up", [](LocalHub&) {}},
        {"500", [&](LocalHub& hub) { for (int i = 0; i < 40; ++i) hub.pushFault(files, LocalHub::Fault::answer(500)); }},
        {"html", [&](LocalHub& hub) {
             for (int i = 0; i < 40; ++i)
                 hub.pushFault(files, LocalHub::Fault::answer(200, "<html>no</html>", "text/html"));
         }},
        {"dropped", [&](LocalHub& hub) {
             for (int i = 0; i < 40; ++i) {
                 LocalHub::Fault cut;
                 cut.truncateAfter = 10;
                 hub.pushFault(files, cut);
             }
         }},
    };
    // The fetches retry with backoff for seconds: the cases run side by side.
    const auto check = [&](bool link, const Fault& fault) {
        SCOPED_TRACE(std::string(link ? "a link" : "a file") + " in its place, hub " + fault.name);
        foundation::ScopedTemporaryDirectory dir("package-link");
        const fs::path root = dir.path();
        const fs::path models = install(root, family, false);
        const fs::path model = models / family.folder / family.damaged;
        const fs::path kept = root / "kept" / family.damaged;
        if (link) {
            fs::create_directories(kept.parent_path());
            fs::rename(model, kept);
            fs::create_directory_symlink(kept, model);
            std::ofstream(kept / "model.mil", std::ios::trunc) << "[[[ not a program";
        } else {
            fs::remove_all(model);
            std::ofstream(model) << "not a folder";
        }
        LocalHub hub;
        publish(hub, bundles() / family.bundle, family.repo);
        fault.arrange(hub);
        const Snapshot broken = folderSnapshot(root);
        const auto ran =
            ondrel::test::runShellCommand(environment(hub.baseURL(), root) + bin(command(family, root)) + " 2>&1");
        EXPECT_EQ(fs::is_symlink(model), link) << ran.output;
        EXPECT_EQ(leftovers(root), std::vector<std::string>{}) << ran.output;
        if (fault.name == "up") {
            EXPECT_EQ(ran.status, 0) << ran.output;
            EXPECT_EQ(contents(model / "model.mil"), contents(bundles() / family.bundle / family.damaged / "model.mil"));
        } else {
            EXPECT_EQ(ran.status, 3) << ran.output;
            EXPECT_NE(ran.output.find(model.string()), std::string::npos) << ran.output;
            EXPECT_EQ(snapshotDifferences(broken, folderSnapshot(root)), "") << ran.output;
        }
    };
    std::vector<std::thread> cases;
    for (const bool link : {true, false})
        for (const Fault& fault : faults) cases.emplace_back(check, link, std::cref(fault));
    for (auto& c : cases) c.join();
}

// A file of the damaged model replaced by a folder with files: checked before anything is renamed, named, and
// nothing is left staged.
TEST(PackageFolderRepair, ARepairThatCannotFinishRenamesNothing) {
    bundles();
    const Family& family = familyNamed("solvane-transcribe");
    foundation::ScopedTemporaryDirectory dir("package-in-the-way");
    const fs::path root = dir.path();
    const fs::path models = install(root, family, false);
    const fs::path model = models / family.folder / family.damaged;
    std::ofstream(model / "model.mil", std::ios::trunc) << "[[[ not a program";
    const fs::path weights = model / "weights" / "weight.bin";
    ASSERT_TRUE(fs::exists(weights));
    fs::remove(weights);
    fs::create_directories(weights);
    std::ofstream(weights / "mine.txt") << "the user's\n";
    LocalHub hub;
    publish(hub, bundles() / family.bundle, family.repo);
    const Snapshot broken = folderSnapshot(root);
    const auto ran =
        ondrel::test::runShellCommand(environment(hub.baseURL(), root) + bin(command(family, root)) + " 2>&1");
    EXPECT_EQ(ran.status, 3) << ran.output;
    EXPECT_NE(ran.output.find(weights.string() + ": a folder with files is in the way"), std::string::npos)
        << ran.output;
    EXPECT_EQ(snapshotDifferences(broken, folderSnapshot(root)), "") << ran.output;
}

// Runs that repair one damaged model at once: one fetches it, the others wait and load what it fetched.
TEST(PackageFolderRepair, RunsThatWaitedForARepairDoNotFetchItAgain) {
    bundles();
    const Family& family = familyNamed("solvane-stream --download");
    const fs::path published = bundles() / family.bundle / family.damaged;
    std::size_t modelFiles = 0;
    for (const auto& entry : fs::recursive_directory_iterator(published))
        modelFiles += entry.is_regular_file() ? 1 : 0;
    for (const int runs : {4, 8}) {
        SCOPED_TRACE(std::to_string(runs) + " runs");
        foundation::ScopedTemporaryDirectory dir("package-repair-concurrent");
        const fs::path root = dir.path();
        const fs::path models = install(root, family, false);
        std::ofstream(models / family.folder / family.damaged / "model.mil", std::ios::trunc) << "[[[ broken";
        LocalHub hub;
        publish(hub, bundles() / family.bundle, family.repo);
        const std::string sub = solvane::subPath(family.repo) ? *solvane::subPath(family.repo) + "/" : "";
        const std::string model = LocalHub::resolvePath(solvane::remotePath(family.repo), sub + family.damaged + "/");
        for (int i = 0; i < 4 * runs; ++i) {
            LocalHub::Fault slow;
            slow.chunkSize = 256;
            slow.chunkDelay = std::chrono::milliseconds(10);
            hub.pushFault(model, slow);
        }
        std::vector<Started> started;
        for (int i = 0; i < runs; ++i)
            started.push_back(start(environment(hub.baseURL(), root) + bin(command(family, root)), false));
        for (const Started& run : started)
            EXPECT_EQ(finish(run).first, 0);
        EXPECT_EQ(hub.requestCount(model), modelFiles);
        EXPECT_EQ(leftovers(root), std::vector<std::string>{});
        std::printf("%d runs at once on one damaged model: %zu requests for its %zu files\n", runs,
                    hub.requestCount(model), modelFiles);
    }
}

// Whether the process blocks SIGINT on its main thread: it has set up its interrupt handling.
bool takesSignals(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1) & 1) != 0;
    return false;
}

// SIGINT, SIGTERM and SIGKILL at random moments (seeded) of a first use's fetch, 21 runs four at a time: an
// interrupted run ends with 130 or 143 (or finished) leaving neither a lock nor a scratch file; after a kill the
// next run removes what it left; every later run works.
TEST(PackageFolderRepair, InterruptsLeaveNoLockAndNoScratch) {
    bundles();
    const Family& family = familyNamed("solvane-vad");
    const std::string files = LocalHub::resolvePath(solvane::remotePath(family.repo), "");
    const auto round = [&](int number) {
        const int signal = number % 3 == 2 ? SIGKILL : (number % 3 == 1 ? SIGTERM : SIGINT);
        std::mt19937 random(122 + static_cast<unsigned>(number));
        const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random));
        SCOPED_TRACE("round " + std::to_string(number) + ", signal " + std::to_string(signal) + " after " +
                     std::to_string(delay.count()) + " ms");
        foundation::ScopedTemporaryDirectory dir("package-interrupted");
        const fs::path root = dir.path();
        for (const char* folder : {"home", "cache", "data"})
            fs::create_directories(root / folder);
        fs::copy_file(bundles() / "audio.wav", root / "audio.wav");
        LocalHub hub;
        publish(hub, bundles() / family.bundle, family.repo);
        for (int i = 0; i < 12; ++i) {
            LocalHub::Fault slow;
            slow.chunkSize = 512;
            slow.chunkDelay = std::chrono::milliseconds(5);
            hub.pushFault(files, slow);
        }
        const std::string env = environment(hub.baseURL(), root);
        const Started run = start(env + bin(command(family, root)), false);
        // From the moment the command takes its signals (it blocks them on every thread but its own).
        EXPECT_TRUE(waitFor([&] { return takesSignals(run.pid); }));
        std::this_thread::sleep_for(delay);
        ::kill(run.pid, signal);
        const int status = finish(run).first;
        if (signal == SIGKILL) {
            EXPECT_TRUE(status == -1 || status == 0) << status; // a run may finish before the kill reaches it
        } else {
            EXPECT_TRUE(status == 128 + signal || status == 0) << status;
            EXPECT_EQ(leftovers(root), std::vector<std::string>{});
        }
        const auto later = ondrel::test::runShellCommand(env + bin(command(family, root)) + " 2>&1");
        EXPECT_EQ(later.status, 0) << later.output;
        EXPECT_EQ(leftovers(root), std::vector<std::string>{}) << later.output;
    };
    std::vector<std::thread> workers;
    for (int worker = 0; worker < 4; ++worker)
        workers.emplace_back([&, worker] {
            for (int number = worker; number < 21; number += 4) round(number);
        });
    for (auto& worker : workers) worker.join();
}

} // namespace package_folder_repair
