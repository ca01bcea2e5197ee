// Where one command meets another, a name, or a typing mistake: every program refuses a word it does not take in
// one line; JSON stays valid whatever bytes a file name holds; "-" as an output is standard output; a model
// fetched is found where every command reads it; an RTTM file id is made from any name; values the engine will
// not use are named; a repository the hub lacks, a renamed model folder and a link loop are said as such.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/AudioWAV.hpp"
#include "Support/CommandRun.hpp"
#include "Support/LocalHub.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// Named, not anonymous: the test files of this program are compiled together.
namespace command_edges {

namespace fs = std::filesystem;
using ondrel::test::bin;
using ondrel::test::contents;
using ondrel::test::runShellCommand;

// Builds a test bundle with the make-tone-bundle program, with standard error folded into the
// captured output so a failure shows its message. The assertion sits in a void helper, so a
// failure ends only this helper; the calling test goes on and usually fails at its next step.
void make(const std::string& arguments) {
    const auto made = runShellCommand(bin("make-tone-bundle " + arguments + " 2>&1"));
    ASSERT_EQ(made.status, 0) << arguments << ": " << made.output;
}

// Splits text at newlines with getline: "a\nb\n" gives {"a", "b"}, a last line with no newline is
// still kept, and empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

void writeWav(const fs::path& file, std::size_t samples, double rate) {
    // Every sample is 0.25, so the clip holds a constant level; its length in seconds is samples /
    // rate, e.g. 24000 samples at 24000 Hz is 1 s and 12000 is 0.5 s.
    const auto wav = solvane::AudioWAV::data(std::vector<float>(samples, 0.25f), rate, false);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()),
                                                static_cast<std::streamsize>(wav.size()));
}

// A hub that answers nothing: a command that reached for it would fail.
const std::string kNoHub = "env -u MODEL_REGISTRY_URL REGISTRY_URL=http://127.0.0.1:9 CI=true ";

// Each case pairs a program with a word it should refuse; the run must end with status 2 and
// exactly one line on standard error, prefixed by the program's name.
TEST(CommandEdges, EveryProgramRefusesAWordItDoesNotTakeInOneLine) {
    foundation::ScopedTemporaryDirectory dir("command-edges-options");
    const std::string unknown = "unknown option \"--lang\" (see --help)";
    const struct {
        std::string program, arguments, said;
    } cases[] = {
        {"OndrelNemotron", "--model-dir b --lang auto", unknown},
        {"OndrelNemotron", "--model-dir b extra", "unexpected argument \"extra\" (see --help)"},
        {"OndrelAudio", "--lang auto", unknown},
        {"holdkey", "--lang auto", unknown},
        {"holdkey", "1 63 extra", "unexpected argument \"extra\" (see --help)"},
        {"solvane-transcribe", "--lang auto s.wav", unknown},
        {"solvane-transcribe", "--modeldir m s.wav", "unknown option \"--modeldir\" (see --help)"},
        {"solvane-transcribe", "--family cohere --lang auto s.wav", unknown},
        {"solvane-transcribe", "--family sensevoice --lang auto s.wav", unknown},
        {"solvane-transcribe", "--family paraformer s.wav --lang auto", unknown},
        {"solvane-ctc", "m s.wav --lang auto", unknown},
        {"solvane-stream", "--lang auto s.wav", unknown},
        {"solvane-vad", "--lang auto s.wav", unknown},
        {"solvane-vad", "a.wav b.wav", "unexpected argument \"b.wav\" (see --help)"},
        {"solvane-vad", "s.wav --model-dir", "--model-dir needs a value (see --help)"},
        {"solvane-diarize", "--lang auto s.wav", unknown},
        {"solvane-der", "a.rttm b.rttm --lang auto", unknown},
        {"solvane-say", "--model kokoro --lang auto --out o.wav hello", unknown},
        {"solvane-say", "--model pocket-tts --text hi --lang auto --out o.wav", unknown},
        {"solvane-say", "--model styletts2 --text hi --lang auto --out o.wav", unknown},
        {"solvane-fetch", "vad --lang auto", unknown},
        {"make-tone-bundle", "bundle --family vad --lang auto", unknown},
        {"coreml-run", "m.mlmodelc --lang auto", unknown},
        {"engine-session", "s.wav --lang auto", unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " " + c.arguments);
        // Standard error alone; a program that started its work instead would fail later or hang.
        const auto ran = runShellCommand("cd " + dir.path().string() + " && " + kNoHub +
                                         "env -u DISPLAY timeout 60 " + bin(c.program) + " " + c.arguments +
                                         " </dev/null 2>&1 >/dev/null");
        // The redirections "2>&1 >/dev/null", in that order, capture standard error and drop
        // standard output. Input from /dev/null gives end of input at once. The run happens in a
        // freshly made temporary folder, so files such as s.wav are not there. If timeout ends a
        // hung run, the status is not 2, so a hang fails here too.
        EXPECT_EQ(ran.status, 2);
        // The whole output is compared, so a second line, such as a usage text or a warning, fails
        // the case as surely as a wrong message.
        EXPECT_EQ(ran.output, c.program + ": " + c.said + "\n");
    }
}

TEST(CommandEdges, JsonIsValidTextWhateverBytesAFileNameHolds) {
    foundation::ScopedTemporaryDirectory dir("command-edges-json");
    const fs::path models = dir.path() / "m";
    // The tdt bundle also writes s.wav, which is copied below under a Latin-1 name.
    make((models / "parakeet-tdt-0.6b-v3").string() + " --family tdt --wav " + (dir.path() / "s.wav").string());
    const std::string latin1 = "caf\xE9";        // a name from an old archive: not UTF-8
    // The byte 0xE9 alone is not valid UTF-8; the commands are expected to print the three-byte
    // UTF-8 form of U+FFFD in its place, so "caf\xE9.wav" must appear in the JSON as "caf",
    // U+FFFD, ".wav".
    const std::string replaced = "caf\xEF\xBF\xBD"; // U+FFFD in its place
    fs::copy_file(dir.path() / "s.wav", dir.path() / (latin1 + ".wav"));
    const struct {
        std::string what, command, key, expected;
    } cases[] = {
        {"solvane-transcribe --json", "solvane-transcribe --model-dir " + models.string() + " --json " + latin1 + ".wav",
         "file", replaced + ".wav"},
        {"engine-session", "engine-session " + latin1 + ".wav --session " + latin1, "session", replaced},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Standard error is discarded so that only the JSON lines of standard output are parsed;
        // both commands run in the temporary folder, where the Latin-1 file is.
        const auto ran = runShellCommand("cd " + dir.path().string() + " && " + kNoHub + bin(c.command) +
                                         " 2>/dev/null");
        ASSERT_EQ(ran.status, 0) << ran.output;
        const auto printed = lines(ran.output);
        ASSERT_FALSE(printed.empty());
        // Every printed line must be a whole JSON value on its own, and each one must carry the
        // replaced name under its key.
        for (const std::string& line : printed) {
            nlohmann::json json;
            ASSERT_NO_THROW(json = nlohmann::json::parse(line)) << line; // strict UTF-8
            EXPECT_EQ(json.at(c.key), c.expected) << line;
        }
    }
}

// ---- "-" as an output -----------------------------------------------------------------------------------------

std::uint32_t word32(const std::string& bytes, std::size_t at) {
    // Reads the four bytes at `at` as a little-endian unsigned number, the byte order of WAV
    // headers. The loop starts at the highest byte and shifts it up, so the bytes 24 08 00 00
    // (hex) give 0x0824 = 2084. No bounds are checked; callers first make sure the text is longer
    // than 44 bytes.
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

TEST(CommandEdges, ADashOutputIsStandardOutputForEveryCommandThatWritesAudio) {
    foundation::ScopedTemporaryDirectory dir("command-edges-dash");
    // Each synthesizer in a speech cache of its own.
    const auto speech = [&](const std::string& name) { return dir.path() / name / "solvane" / "Models"; };
    make("--family kokoro " + speech("kokoro").string());
    make("--family styletts2 " + speech("styletts2").string());
    make("--family supertonic3 " + speech("supertonic3").string() + " --duration-scale 0.05");
    make("--family pocket-tts " + speech("pocket-tts").string() + " --eos-offset -1000000");
    writeWav(dir.path() / "reference.wav", 24000, 24000.0);

    // Builds the shared start of a solvane-say command: the cache root and --models-dir both lead
    // to the same folder, and a trailing space lets the case's own options follow.
    const auto say = [&](const std::string& name) {
        return "XDG_CACHE_HOME=" + (dir.path() / name).string() + " " + bin("solvane-say") + " --model " + name +
               " --models-dir " + speech(name).string() + " ";
    };
    const std::string pocketTts = say("pocket-tts") + "--text 'hello world.'";
    const struct {
        std::string what, command;
        bool sized; // a regular file under the redirection: the header holds the sizes
    } cases[] = {
        {"kokoro", say("kokoro") + "--compute-units cpu-only --out - hello", true},
        {"styletts2", say("styletts2") + "--ref reference.wav --cpu-only --text hello --out -", true},
        {"supertonic3", say("supertonic3") + "--text Hello --lang en --voice m1 --out -", true},
        {"pocket-tts", pocketTts + " --out -", true},
        {"pocket-tts --stream", pocketTts + " --stream --out -", true},
        {"pocket-tts --stream into a pipe", pocketTts + " --stream --out -", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The same three files serve every case; each run rewrites them, so nothing left from a
        // previous case is checked.
        const fs::path out = dir.path() / "out.wav", err = dir.path() / "err", status = dir.path() / "status";
        // Into a pipe: the command's status kept apart from the pipeline's.
        const std::string run = kNoHub + c.command + " 2>" + err.string();
        // A sized case redirects into a regular file. The pipe case runs the command in a subshell
        // that writes its status to a file, pipes the audio through cat, then exits with the saved
        // status, because a pipeline's own status is that of cat.
        const auto ran = runShellCommand("cd " + dir.path().string() + " && " +
                                         (c.sized ? run + " > " + out.string()
                                                  : "(" + run + "; echo $? > " + status.string() + ") | cat > " +
                                                        out.string() + " && exit $(cat " + status.string() + ")"));
        ASSERT_EQ(ran.status, 0) << contents(err);
        // "-" must be taken as standard output, not as a file named "-" in the working folder.
        EXPECT_FALSE(fs::exists(dir.path() / "-"));
        const std::string wav = contents(out);
        ASSERT_GT(wav.size(), 44u);
        EXPECT_EQ(wav.substr(0, 4), "RIFF");
        EXPECT_EQ(wav.substr(8, 4), "WAVE");
        // Only output into a regular file is expected to carry the real sizes; for output into a
        // pipe the header is checked no further than RIFF and WAVE.
        if (c.sized) {
            // The RIFF size at byte 4 counts everything after the first 8 bytes, and the data size
            // at byte 40 counts everything after a 44-byte header, so a 48044-byte file must hold
            // 48036 and 48000.
            EXPECT_EQ(word32(wav, 4), wav.size() - 8);
            EXPECT_EQ(word32(wav, 40), wav.size() - 44);
        }
        // What was written is described on standard error, out of the audio's way.
        EXPECT_EQ(wav.find(" Hz"), std::string::npos);
    }
}

// Cloning a voice from a half-second clip must end with status 4 and a message giving the clip's
// length, and must leave no voice file behind.
TEST(CommandEdges, AClipTooShortToCloneAVoiceFromIsRefusedInput) {
    foundation::ScopedTemporaryDirectory dir("command-edges-clone");
    make("--family pocket-tts " + dir.path().string());
    // 12000 samples at 24000 Hz is 0.5 s, which the expected message prints as "0.50 s".
    writeWav(dir.path() / "short.wav", 12000, 24000.0); // 0.5 s
    const fs::path voice = dir.path() / "voice.bin";
    const auto ran = runShellCommand(kNoHub + bin("solvane-say --model pocket-tts --models-dir " + dir.path().string() +
                                                  " --clone " + (dir.path() / "short.wav").string() + " --out " +
                                                  voice.string() + " 2>&1"));
    EXPECT_EQ(ran.status, 4) << ran.output;
    EXPECT_NE(ran.output.find("short.wav: 0.50 s of audio is too short to clone a voice from"), std::string::npos)
        << ran.output;
    EXPECT_FALSE(fs::exists(voice));
}

// ---- one model, one folder -------------------------------------------------------------------------------

// Serves every file below `folder` as the repository `repo`, below its sub path.
void publish(ondrel::test::LocalHub& hub, const fs::path& folder, solvane::Repo repo) {
    // When the repository has a sub path, its files are served under "sub/" below the remote
    // repository; otherwise they are served at the repository's root.
    const auto sub = solvane::subPath(repo);
    hub.addFolder(solvane::remotePath(repo), sub ? *sub + "/" : "", folder);
}

// The folder `solvane-fetch --list` names for each repository.
std::map<std::string, std::string> listedFolders() {
    // Keeps each line of the form "repository<TAB>folder": the text before the first tab is the
    // key and the rest is the folder. Lines without a tab are skipped, and a repeated repository
    // keeps its last folder.
    const auto listed = ondrel::test::runProgram("solvane-fetch --list");
    EXPECT_EQ(listed.status, 0);
    std::map<std::string, std::string> folders;
    for (const std::string& line : lines(listed.output)) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos) folders[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return folders;
}

// Points home, data and cache at folders below root, so a command finds models only there; the
// trailing space lets a command follow.
std::string userFolders(const fs::path& root) {
    return "HOME=" + (root / "home").string() + " XDG_DATA_HOME=" + (root / "data").string() +
           " XDG_CACHE_HOME=" + (root / "cache").string() + " ";
}

TEST(CommandEdges, AFetchedModelIsWhereEveryCommandReadsIt) {
    foundation::ScopedTemporaryDirectory dir("command-edges-folders");
    const fs::path made = dir.path() / "made";
    // The vad bundle also writes tones.wav into the temporary folder; every command below reads
    // that audio by a relative name.
    make("--family vad " + (made / "vad").string() + " --wav " + (dir.path() / "tones.wav").string());
    make((made / "tdt").string() + " --family tdt");
    make((made / "eou").string() + " --family eou");
    make("--family diarizer " + (made / "diarizer").string());
    make("--family kokoro " + (made / "speech").string());
    const auto folders = listedFolders();
    using solvane::Repo;
    const struct {
        std::string bundle; // below `made`: the repository's files
        Repo repo;
        bool speech; // kept in the speech cache, not the package's models folder
        std::string command;
    } cases[] = {
        {"vad/silero-vad", Repo::vad, false, "solvane-vad tones.wav"},
        {"tdt", Repo::parakeetV3, false, "solvane-transcribe tones.wav"},
        {"eou/160ms", Repo::parakeetEou160, false, "solvane-stream tones.wav"},
        {"eou/320ms", Repo::parakeetEou320, false, "solvane-stream --variant parakeet-eou-320ms tones.wav"},
        {"diarizer/speaker-diarization", Repo::diarizer, false, "solvane-diarize --method streaming tones.wav"},
        {"speech/kokoro", Repo::kokoro, true, "solvane-say --model kokoro --print-phonemes hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // A repository that --list does not name fails this case before anything is copied.
        ASSERT_TRUE(folders.count(solvane::rawValue(c.repo)));
        // &c - cases is the case's index, 0 to 5, so each case runs in a fresh root of its own.
        const fs::path root = dir.path() / ("run-" + std::to_string(&c - cases));
        fs::create_directories(root / "home");
        // Installed where --list says, below the models folder it belongs to; no hub to fetch from.
        const fs::path models = c.speech ? root / "cache" / "solvane" / "Models" : root / "data" / "Solvane" / "Models";
        const fs::path folder = models / folders.at(solvane::rawValue(c.repo));
        fs::create_directories(folder.parent_path());
        // For speech, the whole folder that make wrote is copied into the models folder, so the
        // folder make named for Kokoro arrives as it is, with whatever else the bundle wrote
        // beside it; c.bundle is not read on this path.
        if (c.speech)
            fs::copy(made / "speech", models, fs::copy_options::recursive);
        else
            fs::copy(made / c.bundle, folder, fs::copy_options::recursive);
        // kNoHub leaves only an unreachable hub, so a zero status shows that the command read the
        // installed copy and did not fetch one.
        const auto ran = runShellCommand("cd " + dir.path().string() + " && " + kNoHub + userFolders(root) +
                                         bin(c.command) + " 2>&1");
        EXPECT_EQ(ran.status, 0) << ran.output;
    }

    // Fetched by solvane-fetch under the name --list gives, the end-of-utterance model is then read offline.
    ondrel::test::LocalHub hub;
    // The hub serves only the 160 ms end-of-utterance repository, under its sub path.
    publish(hub, made / "eou" / "160ms", Repo::parakeetEou160);
    const fs::path root = dir.path() / "fetched";
    fs::create_directories(root / "home");
    // MODEL_REGISTRY_URL is removed so that only REGISTRY_URL, added per command, decides the hub:
    // the local one for the fetch and an unreachable one for the runs after it.
    const std::string env = "env -u MODEL_REGISTRY_URL CI=true " + userFolders(root);
    const auto fetched = runShellCommand(env + "REGISTRY_URL=" + hub.baseURL() + " " +
                                         bin("solvane-fetch " + folders.at(solvane::rawValue(Repo::parakeetEou160))) +
                                         " 2>&1");
    ASSERT_EQ(fetched.status, 0) << fetched.output;
    // Both the default variant and the variant named outright must find the fetched 160 ms model
    // without the hub.
    for (const std::string stream : {"solvane-stream", "solvane-stream --variant parakeet-eou-160ms"}) {
        const auto ran = runShellCommand("cd " + dir.path().string() + " && " + env +
                                         "REGISTRY_URL=http://127.0.0.1:9 " + bin(stream + " tones.wav") + " 2>&1");
        EXPECT_EQ(ran.status, 0) << stream << ": " << ran.output;
    }
}

// ---- names and outputs of solvane-diarize ------------------------------------------------------------------

TEST(CommandEdges, AnRttmFileIdIsMadeFromAnyNameAndOutputsAreCheckedFirst) {
    foundation::ScopedTemporaryDirectory dir("command-edges-rttm");
    const std::string models = (dir.path() / "Models").string();
    make("--family diarizer " + models);
    // Writes a 25-second conversation.wav, which is then copied to a name with a space to test the
    // file id.
    make("--family conversation " + dir.path().string() + " --seconds 25");
    fs::copy_file(dir.path() / "conversation.wav", dir.path() / "my meeting.wav");
    const std::string diarize = "cd " + dir.path().string() + " && " + kNoHub +
                                bin("solvane-diarize --method streaming --model-dir " + models + " ");
    // The single-quoted name reaches the command as one argument with its space; standard error is
    // dropped so that only RTTM lines are checked.
    const auto rttm = runShellCommand(diarize + "--rttm 'my meeting.wav' 2>/dev/null");
    ASSERT_EQ(rttm.status, 0) << rttm.output;
    const auto printed = lines(rttm.output);
    ASSERT_FALSE(printed.empty());
    // "my meeting.wav" must become the file id my_meeting, with the extension dropped and the
    // space turned into an underscore, and channel 1 must appear on every line.
    for (const std::string& line : printed) EXPECT_TRUE(line.starts_with("SPEAKER my_meeting 1 ")) << line;

    // An output that cannot be written ends the run before the audio is read or diarized.
    const auto refused = runShellCommand(diarize + "--save-speakers no-such-folder/speakers.json 'my meeting.wav' 2>&1");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, "solvane-diarize: no-such-folder/speakers.json: cannot create a file beside it: No "
                              "such file or directory\n");
}

// ---- values the engine and solvane-fetch will not use --------------------------------------------------------

TEST(CommandEdges, ValuesThatWouldBeIgnoredAreNamed) {
    foundation::ScopedTemporaryDirectory dir("command-edges-values");
    const fs::path english = dir.path() / "english", multilingual = dir.path() / "multilingual";
    make(english.string() + " --family english");
    make(multilingual.string() + " --family multilingual");
    // Sends a single shutdown message on standard input so the engine starts, reports on its
    // options and ends; the result holds standard error, with standard output dropped.
    const auto engine = [&](const fs::path& bundle, const std::string& options) {
        return runShellCommand("echo '{\"type\":\"shutdown\"}' | " +
                               bin("OndrelNemotron --model-dir " + bundle.string() + " " + options) + " 2>&1 >/dev/null");
    };
    // Counts the matches of part, searching again from one past each match, so overlapping matches
    // count: "aaa" holds "aa" twice.
    const auto occurrences = [](const std::string& text, const std::string& part) {
        std::size_t count = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
        return count;
    };
    // In 'en, fr' the space after the comma is part of the list; "fr" must be named as ignored
    // exactly once, and "en" must not be mentioned at all.
    const auto roots = engine(multilingual, "--language auto --allowed-languages 'en, fr'");
    EXPECT_EQ(roots.status, 0) << roots.output;
    EXPECT_EQ(occurrences(roots.output, "--allowed-languages: \"fr\" is ignored"), 1u) << roots.output;
    EXPECT_EQ(roots.output.find("\"en\""), std::string::npos) << roots.output;

    // On the English bundle, --allowed-languages without --language auto must be named once as
    // ignored.
    const auto englishModel = engine(english, "--allowed-languages hi");
    EXPECT_EQ(englishModel.status, 0);
    EXPECT_EQ(occurrences(englishModel.output, "--allowed-languages \"hi\" is ignored: it applies to --language auto"),
              1u)
        << englishModel.output;

    // An unknown code still exits with 0 but is named once; a known setting such as auto draws no
    // such line.
    const auto tag = engine(multilingual, "--language zz");
    EXPECT_EQ(tag.status, 0);
    EXPECT_EQ(occurrences(tag.output, "--language \"zz\" is not a language of this bundle"), 1u) << tag.output;
    const auto known = engine(multilingual, "--language auto");
    EXPECT_EQ(known.output.find("is not a language"), std::string::npos) << known.output;

    // The multilingual request on a bundle of the English model says what the bundle is.
    const auto notMultilingual = runShellCommand("echo | " + bin("OndrelNemotron --model-dir " + english.string() +
                                                                 " --language auto 2>/dev/null"));
    EXPECT_EQ(notMultilingual.status, 3);
    EXPECT_NE(notMultilingual.output.find("holds the English-only model, not a multilingual one"), std::string::npos)
        << notMultilingual.output;

    // A variant the catalogue does not have never reaches the hub.
    ondrel::test::LocalHub hub;
    // The variant is checked against the catalogue first: the run must give status 2 and one exact
    // line listing the variants there are, and the hub must record no request.
    const auto variant = runShellCommand("env -u MODEL_REGISTRY_URL REGISTRY_URL=" + hub.baseURL() + " " +
                                         userFolders(dir.path()) + bin("solvane-fetch kokoro --variant nope 2>&1"));
    EXPECT_EQ(variant.status, 2);
    EXPECT_EQ(variant.output, "solvane-fetch: Kelvaro/kokoro-82m-coreml has no variant \"nope\" (its variants: "
                              "g2p-only) (see --help)\n");
    EXPECT_TRUE(hub.requests().empty());
}

// ---- messages that name the cause ---------------------------------------------------------------------------

TEST(CommandEdges, AMissingRepositoryAndARenamedModelFolderAreSaidAsSuch) {
    foundation::ScopedTemporaryDirectory dir("command-edges-messages");
    // A fetch from an empty hub must end with status 1, name the missing repository and the hub's
    // own address, and name no other hub.
    ondrel::test::LocalHub hub; // holds no repository
    const auto missing = runShellCommand("env -u MODEL_REGISTRY_URL REGISTRY_URL=" + hub.baseURL() + " " +
                                         userFolders(dir.path()) + bin("solvane-fetch silero-vad 2>&1"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("the hub has no repository Kelvaro/silero-vad-coreml"), std::string::npos)
        << missing.output;
    EXPECT_NE(missing.output.find(hub.baseURL()), std::string::npos) << missing.output;
    EXPECT_EQ(missing.output.find("Hugging Face"), std::string::npos) << missing.output;

    const fs::path models = dir.path() / "m", copy = dir.path() / "my";
    make((models / "parakeet-tdt-0.6b-v3").string() + " --family tdt --wav " + (dir.path() / "s.wav").string());
    // The tdt bundle, copied under the name "my", must be refused with status 3 and a message
    // saying it is a copy of parakeet-tdt-0.6b-v3 under another name.
    fs::copy(models / "parakeet-tdt-0.6b-v3", copy, fs::copy_options::recursive);
    const auto renamed = runShellCommand(kNoHub + bin("solvane-transcribe --model-dir " + copy.string() + " " +
                                                      (dir.path() / "s.wav").string() + " 2>&1"));
    EXPECT_EQ(renamed.status, 3);
    EXPECT_NE(renamed.output.find(copy.string() + " holds "), std::string::npos) << renamed.output;
    EXPECT_NE(renamed.output.find("a copy of the folder parakeet-tdt-0.6b-v3 under another name"), std::string::npos)
        << renamed.output;

    // A model folder that is a link loop is said to be one, by every command that reads a folder.
    const fs::path loop = dir.path() / "loop";
    // The link points at itself, so resolving it never ends; each command must stop with status 3
    // and say "a link loop".
    fs::create_symlink(loop, loop);
    for (const std::string& command :
         {"solvane-vad --model-dir " + loop.string() + " " + (dir.path() / "s.wav").string(),
          "solvane-transcribe --model-dir " + loop.string() + " " + (dir.path() / "s.wav").string(),
          "coreml-run " + loop.string()}) {
        SCOPED_TRACE(command);
        const auto looped = runShellCommand(kNoHub + bin(command + " 2>&1"));
        EXPECT_EQ(looped.status, 3) << looped.output;
        EXPECT_NE(looped.output.find(loop.string() + ": a link loop"), std::string::npos) << looped.output;
    }
}

} // namespace command_edges
