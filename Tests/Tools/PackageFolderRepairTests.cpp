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
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            hub.addFile(solvane::remotePath(repo),
                        (sub ? *sub + "/" : "") + fs::relative(entry.path(), folder).generic_string(),
                        contents(entry.path()));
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
    started.pid = onTerminal ? ::forkpty(&started.terminal, nullptr, nullptr, nullptr) : ::fork();
    if (started.pid == 0) {
        if (!onTerminal) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        ::execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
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
