// How every program ends at its edges: --help prints the usage on standard output with status 0; SIGINT and
// SIGTERM end a command with 130 and 143 and leave nothing partial at its target and no scratch file; a kill
// (SIGKILL) while a command writes its output or reads its input leaves nothing in the temporary folder or
// beside the target.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"
#include "Solvane/Repo.hpp"
#include "Support/CommandRun.hpp"
#include "Support/FixtureFamilies.hpp"
#include "Support/LocalHub.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// A namespace of its own: the tests of an area are compiled together.
namespace commands_interrupt {

namespace fs = std::filesystem;
using ondrel::test::bin;
using ondrel::test::contents;
using ondrel::test::folderSnapshot;
using ondrel::test::LocalHub;
using ondrel::test::runShellCommand;

TEST(CommandsHelp, EveryProgramPrintsItsUsageOnStandardOutputWithStatusZero) {
    foundation::ScopedTemporaryDirectory dir("commands-help");
    const std::string err = (dir.path() / "err").string();
    for (const std::string program :
         {"OndrelNemotron", "OndrelAudio", "holdkey", "solvane-transcribe", "solvane-ctc", "solvane-stream",
          "solvane-vad", "solvane-diarize", "solvane-der", "solvane-say", "solvane-fetch", "make-tone-bundle",
          "coreml-run", "engine-session"}) {
        SCOPED_TRACE(program);
        // No display and no sound server: a program that started its work instead would fail or hang.
        const auto r = runShellCommand("env -u DISPLAY -u PULSE_SERVER timeout 60 " + bin(program) +
                                       " --help </dev/null 2>" + err);
        EXPECT_EQ(r.status, 0) << contents(err);
        EXPECT_TRUE(r.output.starts_with("usage: " + program) || r.output.starts_with("Usage: " + program))
            << r.output.substr(0, 200);
        EXPECT_GT(std::count(r.output.begin(), r.output.end(), '\n'), 3) << "more than the synopsis: " << r.output;
        EXPECT_EQ(contents(err), "");
    }
}

// ---- interrupts and kills ------------------------------------------------------------------------------------

// A program started through the shell ("exec ..."), so that its process id is the program's own.
class Started {
  public:
    explicit Started(const std::string& command) {
        const std::string line = "exec " + command;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Started() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    // Waits until `ready` holds for the running program; false when it ended first or after two minutes.
    template <typename Ready> bool waitUntil(Ready&& ready) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                status_ = status;
                return false;
            }
            if (ready(pid_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // Sends `signal` and returns the exit status (-1 when a signal ended the program).
    int end(int signal) {
        if (!reaped_) {
            ::kill(pid_, signal);
            ::waitpid(pid_, &status_, 0);
            reaped_ = true;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

std::string readLink(const fs::path& link) {
    std::error_code error;
    const fs::path target = fs::read_symlink(link, error);
    return error ? std::string() : target.string();
}

// The program itself (not the shell before its exec) takes SIGINT on its signal thread.
auto handlesInterrupts(const std::string& program) {
    return [program](pid_t pid) {
        const std::string proc = "/proc/" + std::to_string(pid);
        if (!readLink(proc + "/exe").ends_with("/" + program)) return false;
        std::ifstream status(proc + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("SigBlk:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1) & 1) != 0;
        return false;
    };
}

// ... and holds a file open in `folder` (the output it is writing, the scratch file of what it reads).
auto writesIn(const std::string& program, const fs::path& folder) {
    const std::string prefix = fs::weakly_canonical(folder).string() + "/";
    return [started = handlesInterrupts(program), prefix](pid_t pid) {
        if (!started(pid)) return false;
        std::error_code error;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
            if (readLink(fd.path()).starts_with(prefix)) return true;
        return false;
    };
}

class CommandsInterrupt : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<foundation::ScopedTemporaryDirectory>("commands-interrupt");
        const fs::path d = dir_->path();
        const std::string tdt = solvane::folderName(solvane::repo(solvane::AsrModelVersion::v3));
        for (const std::string& made : {
                 "make-tone-bundle --family tdt " + (d / "Models" / tdt).string(),
                 "make-tone-bundle --family ctc " + (d / "ctc").string(),
                 "make-tone-bundle --family eou " + (d / "eou").string(),
                 "make-tone-bundle --family vad " + (d / "vad").string(),
                 "make-tone-bundle --family offline-diarizer " + (d / "offline").string(),
                 "make-tone-bundle --family pocket-tts " + (d / "pocket").string() + " --eos-offset -1000000",
                 "make-tone-bundle --family conversation " + (d / "long").string() + " --seconds 1200",
             }) {
            const auto r = runShellCommand(bin(made) + " 2>&1");
            ASSERT_EQ(r.status, 0) << made << "\n" << r.output;
        }
        // Long reference files for solvane-der: a day of turns.
        std::string turns;
        for (int i = 0; i < 200000; ++i)
            turns += "SPEAKER day 1 " + std::to_string(i) + " 0.8 <NA> <NA> S" + std::to_string(i % 3) + " <NA> <NA>\n";
        std::ofstream(d / "day.rttm") << turns;
    }
    static void TearDownTestSuite() { dir_.reset(); }

    void SetUp() override {
        const fs::path d = dir_->path();
        for (const char* folder : {"tmp", "out", "data", "cache"}) {
            fs::remove_all(d / folder);
            fs::create_directories(d / folder);
        }
    }

    static std::string environment() {
        const fs::path d = dir_->path();
        return "env -u https_proxy -u http_proxy -u MODEL_REGISTRY_URL CI=true TMPDIR=" + (d / "tmp").string() + " XDG_DATA_HOME=" + (d / "data").string() +
               " XDG_CACHE_HOME=" + (d / "cache").string() + " ";
    }

    static std::unique_ptr<foundation::ScopedTemporaryDirectory> dir_;
};

std::unique_ptr<foundation::ScopedTemporaryDirectory> CommandsInterrupt::dir_;

// One command, its long work, and what it writes: a `target` that must be left as it was (an earlier file, or
// nothing), with nothing beside it; the temporary folder must be left empty.
struct Work {
    std::string name;
    std::string program;
    std::string arguments; // "{d}" is the suite's folder
    std::string target;    // relative to the suite's folder; "" for standard output only
    std::string earlier;   // the target's content before the run ("" for none)
    std::string watch;     // "tmp" (reading) or "out" (writing): mid-work means a file open there
};

std::string expand(std::string text, const fs::path& d) {
    for (std::size_t at; (at = text.find("{d}")) != std::string::npos;)
        text.replace(at, 3, d.string());
    return text;
}

std::string longText() {
    std::string text;
    for (int i = 0; i < 400; ++i)
        text += "hello world number " + std::to_string(i) + ". ";
    return text;
}

const std::vector<Work>& works() {
    static const std::vector<Work> all{
        {"transcribe", "solvane-transcribe", "--model-dir {d}/Models {d}/long/conversation.wav", "", "", "tmp"},
        {"ctc", "solvane-ctc", "{d}/ctc {d}/long/conversation.wav", "", "", ""},
        {"stream", "solvane-stream", "--model-dir {d}/eou {d}/long/conversation.wav", "", "", ""},
        {"vad", "solvane-vad", "--model-dir {d}/vad --stream {d}/long/conversation.wav", "", "", ""},
        {"diarize export", "solvane-diarize",
         "--model-dir {d}/offline --export-embeddings {d}/out/embeddings.json {d}/long/conversation.wav",
         "out/embeddings.json", "", ""},
        {"der", "solvane-der", "{d}/day.rttm {d}/day.rttm", "", "", ""},
        {"say stream", "solvane-say",
         "--model pocket-tts --models-dir {d}/pocket --stream --text '" + longText() + "' --out {d}/out/said.wav",
         "out/said.wav", "an earlier file", "out"},
        {"conversation, new folder", "make-tone-bundle",
         "--family conversation {d}/out/new --seconds 86400", "out/new", "", "out/new"},
        {"conversation, earlier file", "make-tone-bundle",
         "--family conversation {d}/out --seconds 86400", "out/conversation.wav", "an earlier file", "out"},
        {"engine session", "engine-session", "{d}/long/conversation.wav", "", "", ""},
    };
    return all;
}

// SIGINT as soon as the command runs, SIGTERM once it writes its output or reads its input: status 130 and
// 143, the target as it was, nothing beside it, no scratch file.
TEST_F(CommandsInterrupt, AnInterruptEndsEveryCommandWith130Or143AndNothingAtItsTarget) {
    const fs::path d = dir_->path();
    for (const Work& work : works()) {
        for (const int signal : {SIGINT, SIGTERM}) {
            const bool atOnce = signal == SIGINT || work.watch.empty();
            SCOPED_TRACE(work.name + (atOnce ? ", at once" : ", mid-work") + ", signal " + std::to_string(signal));
            SetUp();
            if (!work.earlier.empty()) std::ofstream(d / work.target) << work.earlier;
            const auto before = folderSnapshot(d / "out");
            Started run(environment() + bin(work.program) + " " + expand(work.arguments, d) + " >" +
                        (d / "stdout").string() + " 2>" + (d / "stderr").string());
            const bool ready = atOnce ? run.waitUntil(handlesInterrupts(work.program))
                                      : run.waitUntil(writesIn(work.program, d / work.watch));
            ASSERT_TRUE(ready) << "the command ended before the signal: " << contents(d / "stderr");
            EXPECT_EQ(run.end(signal), 128 + signal) << contents(d / "stderr");
            EXPECT_NE(contents(d / "stderr").find(work.program + ": interrupted"), std::string::npos)
                << contents(d / "stderr");
            EXPECT_EQ(folderSnapshot(d / "out"), before);
            EXPECT_EQ(folderSnapshot(d / "tmp"), (std::map<std::string, std::string>{}));
        }
    }
}

TEST_F(CommandsInterrupt, AKillMidOutputOrMidReadLeavesNothingBesideTheTargetOrInTheTemporaryFolder) {
    const fs::path d = dir_->path();
    for (const Work& work : works()) {
        if (work.watch.empty() || work.watch == "out/new") continue; // a folder the run made stays after a kill
        SCOPED_TRACE(work.name);
        SetUp();
        if (!work.earlier.empty()) std::ofstream(d / work.target) << work.earlier;
        const auto before = folderSnapshot(d / "out");
        Started run(environment() + bin(work.program) + " " + expand(work.arguments, d) + " >/dev/null 2>&1");
        ASSERT_TRUE(run.waitUntil(writesIn(work.program, d / work.watch)));
        EXPECT_EQ(run.end(SIGKILL), -1);
        EXPECT_EQ(folderSnapshot(d / "out"), before);
        EXPECT_EQ(folderSnapshot(d / "tmp"), (std::map<std::string, std::string>{}));
    }
}

// solvane-fetch stops its transfer, keeps the files it fetched whole and leaves no partial file or lock; the
// status tells the signal.
TEST_F(CommandsInterrupt, AnInterruptedFetchEndsWith130Or143AndLeavesNoPartialFile) {
    const fs::path d = dir_->path();
    LocalHub hub;
    const std::string repo = solvane::remotePath(solvane::Repo::vad);
    const fs::path published = d / "vad" / solvane::folderName(solvane::Repo::vad);
    std::string program; // the model's program, fetched slowly
    for (const auto& entry : fs::recursive_directory_iterator(published)) {
        if (!entry.is_regular_file()) continue;
        const std::string path = fs::relative(entry.path(), published).generic_string();
        hub.addFile(repo, path, contents(entry.path()));
        if (entry.path().filename() == "model.mil") program = path;
    }
    ASSERT_FALSE(program.empty());
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        SetUp();
        LocalHub::Fault slow; // a few bytes a second: the transfer is under way for minutes
        slow.chunkSize = 8;
        slow.chunkDelay = std::chrono::milliseconds(200);
        hub.pushFault(LocalHub::resolvePath(repo, program), slow);
        const fs::path models = d / "out";
        Started run(environment() + "REGISTRY_URL=" + hub.baseURL() + " " +
                    bin("solvane-fetch " + std::string(solvane::rawValue(solvane::Repo::vad)) + " --models-dir " +
                        models.string()) +
                    " >/dev/null 2>" + (d / "stderr").string());
        ASSERT_TRUE(run.waitUntil([&](pid_t pid) {
            std::error_code error;
            for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
                if (readLink(fd.path()).ends_with("model.mil.partial")) return true;
            return false;
        })) << contents(d / "stderr");
        EXPECT_EQ(run.end(signal), 128 + signal) << contents(d / "stderr");
        EXPECT_NE(contents(d / "stderr").find("interrupted; the files fetched whole are kept"), std::string::npos)
            << contents(d / "stderr");
        EXPECT_FALSE(fs::exists(models / solvane::folderName(solvane::Repo::vad) / (program + ".partial")));
        for (const auto& [name, content] : folderSnapshot(models))
            EXPECT_TRUE(name.find(".partial") == std::string::npos && name.find(".lock") == std::string::npos)
                << name;
    }
}

} // namespace commands_interrupt

namespace commands_interrupt {

// The export's scratch folder that a kill left (with its embeddings) goes with the next run, which leaves none of
// its own when interrupted.
TEST_F(CommandsInterrupt, AnExportScratchFolderThatAKillLeftGoesWithTheNextRun) {
    const fs::path d = dir_->path();
    const std::string command = environment() + bin("solvane-diarize") + " --model-dir " + (d / "offline").string() +
                                " --export-embeddings " + (d / "out" / "embeddings.json").string() + " " +
                                (d / "long" / "conversation.wav").string() + " >/dev/null 2>&1";
    // Once the run holds a scratch folder of its own (made after it read the audio and swept what earlier runs
    // left), not one of `left`.
    std::set<std::string> left;
    const auto holdsScratch = [&, started = handlesInterrupts("solvane-diarize")](pid_t pid) {
        if (!started(pid)) return false;
        std::error_code error;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
            const std::string target = readLink(fd.path());
            if (target.find("/solvane-diarize-export") != std::string::npos && !left.count(target)) return true;
        }
        return false;
    };
    {
        Started killed(command);
        ASSERT_TRUE(killed.waitUntil(holdsScratch));
        EXPECT_EQ(killed.end(SIGKILL), -1);
    }
    for (const auto& entry : fs::directory_iterator(d / "tmp"))
        left.insert(fs::weakly_canonical(entry.path()).string());
    EXPECT_FALSE(left.empty());
    Started next(command);
    ASSERT_TRUE(next.waitUntil(holdsScratch));
    EXPECT_EQ(next.end(SIGINT), 130);
    EXPECT_TRUE(fs::is_empty(d / "tmp"));
    EXPECT_FALSE(fs::exists(d / "out" / "embeddings.json"));
}

} // namespace commands_interrupt
