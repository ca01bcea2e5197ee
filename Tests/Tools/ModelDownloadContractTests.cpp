// Where the commands may fetch, and how it shows: --download replaces a damaged file of a named folder from the hub
// and changes nothing else; a failed fetch names the repository, the hub and the file; a damaged file in the
// speech cache is fetched anew; progress lines appear only on a terminal, only while a download really transfers,
// and always whole; compiling a packaged encoder leaves nothing behind in the temporary folder.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/ASR/Paraformer/ParaformerModels.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Solvane/Repo.hpp"
#include "Support/CommandRun.hpp"
#include "Support/LocalHub.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using ondrel::test::LocalHub;

using ondrel::test::bin;

using ondrel::test::contents;
using ondrel::test::folderSnapshot;
using ondrel::test::snapshotDifferences;

// Serves every file below `folder` as the repository `repo`.
void publish(LocalHub& hub, const fs::path& folder, solvane::Repo repo) {
    hub.addFolder(solvane::remotePath(repo), "", folder);
}

std::string environment(const LocalHub& hub, const fs::path& root) {
    return "env -u MODEL_REGISTRY_URL -u HF_TOKEN -u HUGGING_FACE_HUB_TOKEN -u HUGGINGFACEHUB_API_TOKEN "
           "-u https_proxy -u http_proxy REGISTRY_URL=" +
           hub.baseURL() + " XDG_DATA_HOME=" + (root / "data").string() + " XDG_CACHE_HOME=" +
           (root / "cache").string() + " ";
}

TEST(ModelDownloadContract, DownloadReplacesTheDamagedFileAndNothingElse) {
    foundation::ScopedTemporaryDirectory dir("download-contract");
    const solvane::Repo repo = solvane::repo(solvane::AsrModelVersion::v3);
    const fs::path models = dir.path() / "M", bundle = models / solvane::folderName(repo);
    const std::string wav = (dir.path() / "tones.wav").string();
    ASSERT_EQ(ondrel::test::runShellCommand(bin("make-tone-bundle " + bundle.string() + " --family tdt --wav " + wav +
                                                " >/dev/null 2>&1"))
                  .status,
              0);
    LocalHub hub;
    publish(hub, bundle, repo);
    std::ofstream(models / "my-notes.txt") << "kept\n";
    const auto pristine = folderSnapshot(dir.path());
    fs::path weights;
    for (const auto& entry : fs::recursive_directory_iterator(bundle))
        if (entry.path().filename() == "weight.bin" && weights.empty()) weights = entry.path();
    ASSERT_FALSE(weights.empty());
    fs::resize_file(weights, 100);

    const auto ran = ondrel::test::runShellCommand(environment(hub, dir.path()) +
                                                   bin("solvane-transcribe --download --model-dir " + models.string() +
                                                       " " + wav + " 2>&1"));
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_GT(hub.requestCount(LocalHub::resolvePath(solvane::remotePath(repo), "")), 0u);
    auto after = folderSnapshot(dir.path());
    after.erase("data"); // the package's folders, made by the platform layer's first look at them
    after.erase("cache");
    auto expected = pristine;
    expected.erase("data");
    expected.erase("cache");
    EXPECT_EQ(after, expected) << ran.output;
}

// Runs a command line under a new pseudo-terminal and returns everything it wrote there.
std::string runOnTerminal(const std::string& command) {
    int terminal = -1;
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(terminal);
    return output;
}

// The draws of the progress line ("\r[###...]  40.0% downloading\033[K"), in order.
std::vector<std::string> progressDraws(const std::string& output) {
    std::vector<std::string> draws;
    for (std::size_t at = output.find("\r["); at != std::string::npos; at = output.find("\r[", at + 1)) {
        const std::size_t end = output.find("\033[K", at);
        if (end == std::string::npos) break;
        const std::string draw = output.substr(at + 1, end - at - 1);
        if (draw.find("% ") != std::string::npos) draws.push_back(draw);
    }
    return draws;
}

TEST(ModelDownloadContract, ProgressShowsOnATerminalOnlyForARealTransferAsOneLine) {
    foundation::ScopedTemporaryDirectory dir("download-contract");
    const fs::path published = dir.path() / "published";
    const std::string wav = (dir.path() / "bursts.wav").string();
    ASSERT_EQ(ondrel::test::runShellCommand(bin("make-tone-bundle --family vad " + published.string() + " --wav " + wav +
                                                " >/dev/null 2>&1"))
                  .status,
              0);
    LocalHub hub;
    publish(hub, published / solvane::folderName(solvane::Repo::vad), solvane::Repo::vad);
    const std::string vad = environment(hub, dir.path()) + bin("solvane-vad " + wav);

    const std::string piped = ondrel::test::runShellCommand(vad + " 2>&1").output;
    EXPECT_TRUE(progressDraws(piped).empty()) << piped; // not a terminal: no progress, though it downloaded
    EXPECT_EQ(piped.find('\r'), std::string::npos) << piped;
    ASSERT_TRUE(fs::exists(dir.path() / "data"));
    fs::remove_all(dir.path() / "data");

    const std::string fetched = runOnTerminal(vad);
    const auto draws = progressDraws(fetched);
    ASSERT_FALSE(draws.empty()) << fetched;
    for (const std::string& draw : draws) EXPECT_NE(draw.find("downloading"), std::string::npos) << draw;
    EXPECT_NE(draws.back().find("100.0%"), std::string::npos) << fetched;
    // One line drawn over in place, ended once (the terminal ends lines \r\n).
    const std::size_t first = fetched.find("\r["), last = fetched.rfind("\033[K");
    EXPECT_EQ(fetched.substr(first, last - first).find('\n'), std::string::npos) << fetched;
    EXPECT_EQ(fetched.substr(last + 3, 2), "\r\n") << fetched;

    const std::string local = runOnTerminal(vad);
    EXPECT_TRUE(progressDraws(local).empty()) << local; // the model is local now: nothing to show
}

// A fetch that fails ends with status 3 and names the repository, the hub and, once the listing is read, the
// file: a model fetched through its repository's listing (solvane-vad), and an asset fetched by itself on
// first use (a Kokoro voice pack cut short in the speech cache, which is fetched again).
TEST(ModelDownloadContract, AFailedFetchNamesTheRepositoryTheHubAndTheFile) {
    foundation::ScopedTemporaryDirectory dir("download-contract");
    const fs::path published = dir.path() / "published", kokoro = dir.path() / "kokoro";
    const std::string wav = (dir.path() / "bursts.wav").string();
    ASSERT_EQ(ondrel::test::runShellCommand(bin("make-tone-bundle --family vad " + published.string() +
                                                " --wav " + wav + " >/dev/null 2>&1"))
                  .status,
              0);
    ASSERT_EQ(ondrel::test::runShellCommand(
                  bin("make-tone-bundle --family kokoro " + kokoro.string() + " >/dev/null 2>&1"))
                  .status,
              0);
    const std::string vadRepo = solvane::remotePath(solvane::Repo::vad);
    std::string weightFile; // the model's program: a file every load needs
    for (const auto& entry :
         fs::recursive_directory_iterator(published / solvane::folderName(solvane::Repo::vad)))
        if (entry.path().filename() == "model.mil")
            weightFile = fs::relative(entry.path(), published / solvane::folderName(solvane::Repo::vad))
                             .generic_string();
    ASSERT_FALSE(weightFile.empty());
    const std::string kokoroRepo = solvane::remotePath(solvane::Repo::zezedoVez);
    const std::string voicePack = "ane-en/af_heart.bin";
    const std::string vad = "solvane-vad " + wav, out = " --out " + (dir.path() / "out.wav").string();
    const std::string kokoroPhonemes = "solvane-say --model kokoro --phonemes" + out + " ab";

    enum class Cache { empty, vadPublished, kokoroVoicePackCut };
    struct Case {
        const char* what;
        bool reachable;
        Cache cache;
        std::string command;
        std::string repo;
        std::string file; // what the message must name besides the repository and the hub
    };
    for (const Case& c :
         {Case{"model file refused", true, Cache::vadPublished, vad, vadRepo, "model.mil"},
          Case{"hub unreachable", false, Cache::vadPublished, vad, vadRepo, ""},
          Case{"voice pack refused", true, Cache::kokoroVoicePackCut, kokoroPhonemes, kokoroRepo, voicePack},
          Case{"voice pack, hub unreachable", false, Cache::kokoroVoicePackCut, kokoroPhonemes, kokoroRepo,
               voicePack},
          // Text: the front end's models come first; a synthesizer's own error keeps the fetch's inside.
          Case{"kokoro text, nothing local", false, Cache::empty,
               "solvane-say --model kokoro" + out + " hello", kokoroRepo, ""},
          Case{"supertonic3, nothing local", false, Cache::empty,
               "solvane-say --model supertonic3 --text hello --lang en" + out,
               solvane::remotePath(solvane::Repo::supertonic3), ""}}) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir.path() / "data");
        fs::remove_all(dir.path() / "cache");
        LocalHub hub; // serves the model and nothing of the synthesizers
        if (c.cache == Cache::vadPublished) {
            publish(hub, published / solvane::folderName(solvane::Repo::vad), solvane::Repo::vad);
            for (int i = 0; i < 20; ++i)
                hub.pushFault(LocalHub::resolvePath(vadRepo, weightFile), LocalHub::Fault::answer(404, "{}"));
        } else if (c.cache == Cache::kokoroVoicePackCut) {
            const fs::path models = dir.path() / "cache" / "solvane" / "Models";
            fs::create_directories(models);
            fs::copy(kokoro, models, fs::copy_options::recursive);
            fs::resize_file(models / "kokoro-82m-coreml" / voicePack, 1000);
        }
        std::string env = environment(hub, dir.path());
        const std::string url = c.reachable ? hub.baseURL() : "http://127.0.0.1:9";
        if (!c.reachable) env.replace(env.find(hub.baseURL()), hub.baseURL().size(), url);
        const auto ran = ondrel::test::runShellCommand(env + bin(c.command) + " 2>&1 >/dev/null");
        EXPECT_EQ(ran.status, 3) << ran.output;
        const std::string last =
            ran.output.substr(ran.output.rfind(c.command.substr(0, c.command.find(' ')) + ": "));
        EXPECT_NE(last.find(c.repo), std::string::npos) << last;
        EXPECT_NE(last.find(url), std::string::npos) << last;
        EXPECT_NE(last.find(c.file), std::string::npos) << last;
    }
}

// The speech cache is the package's: a synthesizer's file there that its loader finds damaged is fetched anew
// from the hub, the command goes on and nothing else changes. The same file in a folder the user names stays
// as it is: status 3 naming it, and the hub hears nothing.
TEST(ModelDownloadContract, ADamagedFileInTheSpeechCacheIsFetchedAnew) {
    foundation::ScopedTemporaryDirectory dir("download-contract");
    const fs::path models = dir.path() / "cache" / "solvane" / "Models";
    const std::string wav = (dir.path() / "reference.wav").string(),
                      out = " --out " + (dir.path() / "out.wav").string();
    ASSERT_EQ(
        ondrel::test::runShellCommand(bin("make-tone-bundle --family vad " + (dir.path() / "vad").string() +
                                          " --wav " + wav + " >/dev/null 2>&1"))
            .status,
        0);
    struct Case {
        const char* what;
        const char* family; // of make-tone-bundle
        solvane::Repo repo;
        const char* file; // in the repository's folder
        const char* content;
        std::string command;
        const char* below = ""; // the models folder within the bundle
        bool named = true;      // --models-dir names the folder of this file (not so for the English G2P model)
    };
    const std::string kokoro = "solvane-say --model kokoro --phonemes" + out + " ab",
                      kokoroText = "solvane-say --model kokoro" + out + " cab",
                      pocket = "solvane-say --model pocket-tts --text 'hello world.' --seed 1" + out;
    for (const Case& c :
         {Case{"kokoro vocabulary not JSON", "kokoro", solvane::Repo::zezedoVez, "vocab.json", "{\"a\": 1,",
               kokoro},
          Case{"kokoro stage program garbled", "kokoro", solvane::Repo::zezedoVez,
               "KokoroAlbert.mlmodelc/model.mil", "[[[ not a program", kokoro},
          Case{"supertonic3 program garbled", "supertonic3", solvane::Repo::supertonic3,
               "TextEncoder.mlmodelc/model.mil", "[[[ not a program",
               "solvane-say --model supertonic3 --variant fp16 --text hello --lang en" + out},
          Case{"styletts2 program garbled", "styletts2", solvane::Repo::styletts2,
               "text_encoder_fp16.mlmodelc/model.mil", "[[[ not a program",
               "solvane-say --model styletts2 --ipa h\u0259l\u0259\u028a --ref " + wav + out},
          Case{"English G2P vocabulary not JSON", "kokoro", solvane::Repo::kokoro, "g2p_vocab.json", "{\"a\": 1,",
               kokoroText, "", false},
          Case{"English G2P encoder program garbled", "kokoro", solvane::Repo::kokoro,
               "G2PEncoder.mlmodelc/model.mil", "[[[ not a program", kokoroText, "", false},
          Case{"pocket-tts stage program garbled", "pocket-tts", solvane::Repo::pocketTts,
               "v2/english/flow_decoder_fused.mlmodelc/model.mil", "[[[ not a program", pocket, "Models"},
          Case{"pocket-tts constant cut short", "pocket-tts", solvane::Repo::pocketTts,
               "v2/english/constants_bin/bos_emb.bin", "1234", pocket, "Models"},
          Case{"pocket-tts voice cut short", "pocket-tts", solvane::Repo::pocketTts,
               "v2/english/constants_bin/alba.safetensors", "1234", pocket, "Models"}}) {
        SCOPED_TRACE(c.what);
        const fs::path bundle = dir.path() / c.family, folder = solvane::folderName(c.repo);
        if (!fs::exists(bundle)) {
            ASSERT_EQ(ondrel::test::runShellCommand(bin("make-tone-bundle --family " + std::string(c.family) +
                                                        " " + bundle.string() + " >/dev/null 2>&1"))
                          .status,
                      0);
        }
        fs::remove_all(dir.path() / "cache");
        fs::create_directories(models);
        fs::copy(bundle / c.below, models, fs::copy_options::recursive);
        const auto pristine = folderSnapshot(models);
        std::ofstream(models / folder / c.file, std::ios::trunc) << c.content;
        LocalHub hub; // the repository as the hub has it: its files below the sub path
        const auto sub = solvane::subPath(c.repo);
        const std::string remote = sub ? *sub + "/" + c.file : c.file;
        const fs::path published = bundle / c.below / folder;
        for (const auto& entry : fs::recursive_directory_iterator(published))
            if (entry.is_regular_file())
                hub.addFile(solvane::remotePath(c.repo),
                            (sub ? *sub + "/" : "") + fs::relative(entry.path(), published).generic_string(),
                            contents(entry.path()));

        const std::string run = environment(hub, dir.path()) + bin(c.command);
        const auto ran = ondrel::test::runShellCommand(run + " 2>&1");
        EXPECT_EQ(ran.status, 0) << ran.output;
        EXPECT_EQ(hub.requestCount(LocalHub::resolvePath(solvane::remotePath(c.repo), remote)), 1u);
        EXPECT_EQ(snapshotDifferences(pristine, folderSnapshot(models)), "") << ran.output;
        if (!c.named) continue;

        const fs::path named = dir.path() / "named";
        fs::remove_all(named);
        fs::copy(bundle, named, fs::copy_options::recursive);
        std::ofstream(named / c.below / folder / c.file, std::ios::trunc) << c.content;
        const auto before = folderSnapshot(named);
        hub.clearLog();
        const auto refused = ondrel::test::runShellCommand(run + " --models-dir " + named.string() + " 2>&1");
        EXPECT_EQ(refused.status, 3) << refused.output;
        EXPECT_NE(refused.output.find((named / c.below / folder / c.file).string()), std::string::npos)
            << refused.output;
        EXPECT_TRUE(hub.requests().empty());
        EXPECT_EQ(snapshotDifferences(before, folderSnapshot(named)), "");
    }
}

TEST(ModelDownloadContract, LoadingAPackagedEncoderLeavesNothingInTheTemporaryFolder) {
    foundation::ScopedTemporaryDirectory dir("download-contract");
    const fs::path bundle = dir.path() / "packaged", scratch = dir.path() / "tmp";
    fs::create_directories(scratch);
    ASSERT_EQ(ondrel::test::runShellCommand(bin("make-tone-bundle --family paraformer " + bundle.string() +
                                                " --package-encoder >/dev/null 2>&1"))
                  .status,
              0);
    const char* previous = std::getenv("TMPDIR");
    const std::string kept = previous ? previous : "";
    ::setenv("TMPDIR", scratch.c_str(), 1);
    for (int i = 0; i < 10; ++i)
        solvane::ParaformerModels::load(bundle, solvane::ParaformerPrecision::fp16);
    if (previous) ::setenv("TMPDIR", kept.c_str(), 1);
    else ::unsetenv("TMPDIR");
    EXPECT_TRUE(fs::is_empty(scratch));
}

} // namespace
