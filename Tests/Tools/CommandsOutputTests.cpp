// What the commands write: every write, flush and close is checked (a full disk is a failure naming the file,
// never "wrote ..." with exit 0), files are written beside their target and put in place whole (an earlier
// file survives a failure, no temporary file is left, the permissions are kept).
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Shared/AudioWAV.hpp"
#include "Support/CommandRun.hpp"
#include "Support/FixtureFamilies.hpp"
#include "Support/StderrCapture.hpp"
#include "Support/ToneConversation.hpp"
#include "Tools/Support/ExitStatus.hpp"
#include "Tools/Support/OutputFile.hpp"
#include "Tools/Support/ProgressBar.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace {

namespace fs = std::filesystem;
using ondrel::test::runShellCommand;

using ondrel::test::bin;

using ondrel::test::contents;

std::uint32_t u32At(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// Files in `folder` whose name starts with '.' (the writer's temporary files).
std::vector<std::string> hiddenFiles(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(".")) found.push_back(entry.path().string());
    return found;
}

class CommandsOutput : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<foundation::ScopedTemporaryDirectory>("commands-output");
        const fs::path d = dir_->path();
        for (const std::string& made : {
                 "make-tone-bundle --family kokoro " + (d / "kokoro").string(),
                 "make-tone-bundle --family styletts2 " + (d / "cache/solvane/Models").string(),
                 "make-tone-bundle --family supertonic3 " + (d / "supertonic3").string() + " --duration-scale 0.05",
                 "make-tone-bundle --family pocket-tts " + (d / "pocket").string() + " --eos-offset -1000000",
                 "make-tone-bundle --family vad " + (d / "vad").string(),
                 "make-tone-bundle --family offline-diarizer " + (d / "offline").string(),
                 "make-tone-bundle --family conversation " + d.string() + " --seconds 20",
             }) {
            const auto r = runShellCommand(bin(made) + " 2>&1");
            ASSERT_EQ(r.status, 0) << made << "\n" << r.output;
        }
        // Speech, then 3 s of silence: the last line a streaming run prints is an event of its own.
        std::vector<float> quietEnd = ondrel::test::makeToneConversation(20.0).samples;
        quietEnd.resize(quietEnd.size() + 3 * 16000, 0.0f);
        ondrel::test::writeFixtureWav(d / "quiet-end.wav", quietEnd);
        const auto wav = solvane::AudioWAV::data(std::vector<float>(36000, 0.25f), 24000.0, false);
        std::ofstream(d / "reference.wav", std::ios::binary)
            .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    }
    static void TearDownTestSuite() { dir_.reset(); }
    static std::unique_ptr<foundation::ScopedTemporaryDirectory> dir_;
};

std::unique_ptr<foundation::ScopedTemporaryDirectory> CommandsOutput::dir_;

TEST_F(CommandsOutput, AFullDiskIsAFailureNamingTheFileInEveryCommand) {
    const std::string d = dir_->path().string();
    const std::string env = "XDG_CACHE_HOME=" + d + "/cache CI=true ";
    const std::string conversation = d + "/conversation.wav";
    struct Row {
        std::string command; // output to /dev/full: as --out (or the like), or standard output where "{stdout}"
        std::string named;   // the file the message names
    };
    const Row rows[] = {
        {"solvane-say --model kokoro --phonemes --models-dir " + d + "/kokoro --compute-units cpu-only --out /dev/full ab",
         "/dev/full"},
        {"solvane-say --model styletts2 --models-dir " + d + "/cache/solvane/Models --cpu-only --text hello --ref " + d +
             "/reference.wav --out /dev/full",
         "/dev/full"},
        {"solvane-say --model supertonic3 --text Hello --lang en --models-dir " + d +
             "/supertonic3 --cpu-only --out /dev/full",
         "/dev/full"},
        {"solvane-say --model pocket-tts --models-dir " + d + "/pocket --text 'hello world.' --out /dev/full", "/dev/full"},
        {"solvane-say --model pocket-tts --models-dir " + d + "/pocket --text 'hello world.' --stream --out /dev/full",
         "/dev/full"},
        {"solvane-say --model pocket-tts --models-dir " + d + "/pocket --clone " + d + "/reference.wav --out /dev/full",
         "/dev/full"},
        {"make-tone-bundle " + d + "/ctc --family ctc --wav /dev/full", "/dev/full"},
        {"solvane-diarize --model-dir " + d + "/offline --export-embeddings /dev/full " + conversation, "/dev/full"},
        {"solvane-vad --model-dir " + d + "/vad " + conversation + " {stdout}", "standard output"},
        {"solvane-vad --stream --model-dir " + d + "/vad " + d + "/quiet-end.wav {stdout}", "standard output"},
        {"solvane-diarize --model-dir " + d + "/offline --rttm " + conversation + " {stdout}", "standard output"},
        {"solvane-der " + d + "/conversation.rttm " + d + "/conversation.rttm {stdout}", "standard output"},
        // Listings and help print through the same check.
        {"solvane-stream --list {stdout}", "standard output"},
        {"solvane-fetch --list {stdout}", "standard output"},
        {"engine-session --help {stdout}", "standard output"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        // Standard error to the pipe first, then standard output (where "{stdout}" stands) to the full device.
        std::string command = bin(row.command) + " 2>&1";
        if (const auto at = command.find(" {stdout}"); at != std::string::npos) {
            command.erase(at, 9);
            command += " >/dev/full";
        }
        const auto r = runShellCommand(env + command);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(row.named + ": cannot write: No space left on device"), std::string::npos)
            << r.output;
        EXPECT_EQ(r.output.find("wrote"), std::string::npos) << r.output;
    }
}

TEST_F(CommandsOutput, AnEarlierFileSurvivesAFailedRunAndNoTemporaryFileStays) {
    const fs::path d = dir_->path();
    const fs::path out = d / "out" / "speech.wav";
    fs::create_directories(out.parent_path());
    std::ofstream(out) << "earlier";
    // A voice file of NaN fails the run at load (exit 3); a style run writes; the earlier file is replaced
    // only by the finished one.
    const std::vector<float> nan(1024, std::numeric_limits<float>::quiet_NaN());
    std::ofstream(d / "nan-voice.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(nan.data()), static_cast<std::streamsize>(nan.size() * 4));
    const std::string pocket = bin("solvane-say --model pocket-tts --models-dir " + d.string() + "/pocket ");
    auto r = runShellCommand(pocket + "--voice-file " + (d / "nan-voice.bin").string() +
                             " --text 'hello world.' --out " + out.string() + " 2>&1");
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_NE(r.output.find((d / "nan-voice.bin").string() + ": value 0 is not a finite number"), std::string::npos)
        << r.output;
    EXPECT_EQ(contents(out), "earlier");
    r = runShellCommand(pocket + "--text 'hello world.' --seed 1 --out " + out.string() + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(contents(out).substr(0, 4), "RIFF");
    EXPECT_EQ(hiddenFiles(out.parent_path()), std::vector<std::string>{});
    // A folder as the target is refused, the folder left alone.
    r = runShellCommand(pocket + "--text 'hello world.' --out " + out.parent_path().string() + " 2>&1");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(out.parent_path().string() + ": is a folder"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::is_directory(out.parent_path()));
}

// The writer itself: a streamed WAV is put in place whole at close (the earlier file stays until then) with a
// header that counts every block; a non-finite sample is refused before anything is written.
TEST(StreamedWav, IsPutInPlaceWholeAtCloseWithAHeaderThatCountsEveryBlock) {
    foundation::ScopedTemporaryDirectory dir("streamed-wav");
    const fs::path file = dir.path() / "st.wav";
    std::ofstream(file) << "an earlier file";
    {
        tools::StreamedWav wav(file, 24000);
        for (int block = 1; block <= 3; ++block)
            wav.append(std::vector<float>(1920, 0.5f));
        EXPECT_EQ(contents(file), "an earlier file");
        const std::vector<float> bad{0.1f, std::numeric_limits<float>::quiet_NaN()};
        EXPECT_THROW(wav.append(bad), tools::ToolError);
        wav.close();
    }
    const std::string bytes = contents(file);
    ASSERT_EQ(bytes.size(), 44u + 2u * 3u * 1920u);
    EXPECT_EQ(u32At(bytes, 4), bytes.size() - 8);
    EXPECT_EQ(u32At(bytes, 40), 2u * 3u * 1920u);
    EXPECT_EQ(u32At(bytes, 24), 24000u);
    {
        tools::StreamedWav dropped(file, 24000);
        dropped.append(std::vector<float>(100, 0.1f));
    } // not closed: the earlier file stays
    EXPECT_EQ(contents(file), bytes);
    EXPECT_TRUE(hiddenFiles(dir.path()).empty());
}

TEST(OutputFile, WritesBesideTheTargetAndPutsItInPlaceOnlyOnCommit) {
    foundation::ScopedTemporaryDirectory dir("output-file");
    const fs::path target = dir.path() / "result.json";
    std::ofstream(target) << "earlier";
    {
        tools::OutputFile file(target);
        file.write("new");
        EXPECT_EQ(contents(target), "earlier");
        // The file being written has no name: a kill cannot leave it behind.
        EXPECT_TRUE(hiddenFiles(dir.path()).empty());
    } // not committed: dropped
    EXPECT_EQ(contents(target), "earlier");
    tools::writeOutputFile(target, std::string_view("new"));
    EXPECT_EQ(contents(target), "new");
    EXPECT_TRUE(hiddenFiles(dir.path()).empty());
    EXPECT_THROW(tools::writeOutputFile(dir.path() / "no-folder" / "x", std::string_view("x")), tools::ToolError);
    try {
        tools::writeOutputFile("/dev/full", std::string_view("x"));
        ADD_FAILURE() << "a write to a full device succeeded";
    } catch (const tools::ToolError& e) {
        EXPECT_EQ(e.status(), tools::ExitStatus::failed);
        EXPECT_STREQ(e.what(), "/dev/full: cannot write: No space left on device");
    }
}

// A replaced file keeps its permissions, a new one takes the umask's; names up to the longest a file can have
// are written, new and replaced.
TEST(OutputFile, KeepsTheTargetsPermissionsAndWritesTheLongestNames) {
    foundation::ScopedTemporaryDirectory dir("output-file");
    const fs::path kept = dir.path() / "private.wav";
    std::ofstream(kept) << "earlier";
    fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write);
    tools::writeOutputFile(kept, std::string_view("new"));
    EXPECT_EQ(contents(kept), "new");
    EXPECT_EQ(fs::status(kept).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    const mode_t mask = ::umask(022);
    tools::writeOutputFile(dir.path() / "fresh.wav", std::string_view("x"));
    ::umask(mask);
    EXPECT_EQ(fs::status(dir.path() / "fresh.wav").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    for (const std::size_t length : {236u, 237u, 250u, 255u}) {
        const fs::path target = dir.path() / std::string(length, 'n');
        tools::writeOutputFile(target, std::string_view("first"));
        tools::writeOutputFile(target, std::string_view("second"));
        EXPECT_EQ(contents(target), "second") << length;
    }
    EXPECT_TRUE(hiddenFiles(dir.path()).empty());
}

// On a terminal, progress is one line drawn over in place (at most ten times a second, the end always) and
// ended once.
TEST(ProgressBar, DrawsOneLineInPlaceAndEndsIt) {
    ondrel::test::StderrCapture capture;
    const auto start = std::chrono::steady_clock::now();
    {
        tools::ProgressBar bar(1.0, true);
        for (int i = 0; i <= 20000; ++i)
            bar.draw(i / 20000.0, "chunk " + std::to_string(i));
        bar.draw(0.5, "chunk 20000"); // backwards: not drawn
    } // the bar's end ends its line
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string err;
    for (const std::string& chunk : capture.finish())
        err += chunk;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.ends_with("] 100.0% chunk 20000\033[K\n")) << err;
    const auto draws = std::count(err.begin(), err.end(), '\r');
    EXPECT_GE(draws, 2);
    EXPECT_LE(draws, 2 + static_cast<long>(seconds * 10.0)) << err;
    tools::ProgressBar off(1.0, false);
    ondrel::test::StderrCapture none;
    off.draw(0.5);
    off.finish();
    EXPECT_TRUE(none.finish().empty());
}

} // namespace
