// make-tone-bundle as a user runs it: the bundle and WAV it writes transcribe to the requested text, each
// fixture family writes exactly what its writer writes in-process, and bad invocations are refused.
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Solvane/Shared/AudioConverter.hpp"
#include "Solvane/Shared/AudioWAV.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/CommandRun.hpp"
#include "Support/CtcToneBundle.hpp"
#include "Support/FixtureFamilies.hpp"
#include "Support/MultilingualToneBundle.hpp"
#include "Support/ToneBundle.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;

using Outcome = ondrel::test::CommandResult;
using ondrel::test::contents;

// Runs make-tone-bundle from the build's binary folder with output and errors captured together.
Outcome makeToneBundle(const std::string& arguments) {
    const std::string command = std::string(ONDREL_BIN_DIR) + "/make-tone-bundle " + arguments + " 2>&1";
    return ondrel::test::runShellCommand(command);
}

// Every file under `folder` by its relative path, with its bytes.
std::map<std::string, std::string> tree(const fs::path& folder) {
    std::map<std::string, std::string> files;
    // Walks subfolders too but keeps only regular files, keyed by path relative to folder;
    // std::map orders keys, so two trees compare equal regardless of walk order.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).string()] = contents(entry.path());
    }
    return files;
}

TEST(MakeToneBundle, WritesABundleAndAWavThatTranscribes) {
    foundation::ScopedTemporaryDirectory dir("make-tone-bundle");
    const fs::path bundle = dir.path() / "bundle", wav = dir.path() / "speech.wav";
    // Asks for the fused model set plus preprocessor and speech of 'mi fa sol'; only the exit
    // status is checked here, the transcript below.
    ASSERT_EQ(makeToneBundle(bundle.string() + " --fused --with-preprocessor --wav " + wav.string() +
                             " --text 'mi fa sol'")
                  .status,
              0);
    for (const char* entry :
         {"metadata.json", "tokenizer.json", "encoder/encoder_int8.mlmodelc/coremldata.bin",
          "decoder.mlmodelc", "joint.mlmodelc", "decoder_joint.mlmodelc", "preprocessor.mlmodelc"}) {
        EXPECT_TRUE(fs::exists(bundle / entry)) << entry;
    }

    // The bundle is proven usable by loading it into the streaming recognizer and feeding it the
    // WAV; reset clears state before the first chunk.
    solvane::StreamingNemotronAsrManager recognizer;
    recognizer.loadModels(bundle);
    recognizer.reset();
    std::vector<float> samples = solvane::AudioConverter().resampleAudioFile(wav);
    const std::size_t chunk = static_cast<std::size_t>(recognizer.config().chunkSamples());
    // Rounds the sample count up to whole chunks with zeros, e.g. 10 samples with chunk 4 become
    // (10 + 3) / 4 * 4 = 12, so the loop below feeds every real sample.
    samples.resize((samples.size() + chunk - 1) / chunk * chunk, 0.0f);
    for (std::size_t at = 0; at + chunk <= samples.size(); at += chunk) {
        recognizer.processChunk(std::vector<float>(samples.begin() + at, samples.begin() + at + chunk));
    }
    EXPECT_EQ(recognizer.getPartialTranscript(), "mi fa sol");
}

// Each family's command writes byte for byte what its writer writes in-process; without --family the
// English bundle is written exactly as before families existed.
TEST(MakeToneBundle, FamiliesWriteTheBundlesTheirWritersWrite) {
    using namespace ondrel::test;
    // These options mirror the flags of the last multilingual case, including a batched width of 3
    // and a repeat penalty of 0.
    MultilingualToneBundleOptions fused;
    fused.decoderJoint = fused.decoderJointArgmax = fused.decoderJointNoEncProj = fused.statefulEncoder =
        true;
    fused.jointAsPackage = fused.batchedJoint = true;
    fused.batchedWidth = 3;
    fused.repeatPenalty = 0.0f;
    const struct {
        std::string arguments;
        std::function<void(const fs::path&)> write;
    } cases[] = {
        {"", [](const fs::path& f) { writeToneBundle(f); }},
        {"--family english", [](const fs::path& f) { writeToneBundle(f); }},
        {"--fused --fp16 --with-preprocessor",
         [](const fs::path& f) {
             writeToneBundle(f, {true, true, true});
         }},
        {"--family multilingual", [](const fs::path& f) { writeMultilingualToneBundle(f); }},
        {"--family multilingual --decoder-joint --decoder-joint-argmax --decoder-joint-noencproj "
         "--stateful-encoder "
         "--joint-package --batched-joint 3 --repeat-penalty 0",
         [fused](const fs::path& f) { writeMultilingualToneBundle(f, fused); }},
        {"--family ctc", [](const fs::path& f) { writeCtcPieceToneBundle(f); }},
    };
    // Each case gets its own folder: the command writes 'command', the in-process writer writes
    // 'writer', and their trees must match file for file.
    for (const auto& c : cases) {
        foundation::ScopedTemporaryDirectory dir("make-tone-bundle");
        const Outcome result = makeToneBundle((dir.path() / "command").string() + " " + c.arguments);
        ASSERT_EQ(result.status, 0) << c.arguments << "\n" << result.output;
        c.write(dir.path() / "writer");
        const auto expected = tree(dir.path() / "writer");
        // A non-empty expected tree keeps two empty trees from passing as equal.
        EXPECT_FALSE(expected.empty());
        // Compared with == inside EXPECT_TRUE so a mismatch does not print every file's bytes.
        EXPECT_TRUE(tree(dir.path() / "command") == expected) << c.arguments;
    }
}

TEST(MakeToneBundle, MultilingualFamilyWritesTheSpeechOfWordsAndTags) {
    foundation::ScopedTemporaryDirectory dir("make-tone-bundle");
    const fs::path wav = dir.path() / "speech.wav";
    const Outcome result = makeToneBundle((dir.path() / "b").string() + " --family multilingual --wav " +
                                          wav.string() + " --text '<fr-FR> do re'");
    ASSERT_EQ(result.status, 0) << result.output;
    // The WAV must be exactly the in-process speech of the same text, tag included, at 16000 Hz.
    const std::vector<float> speech = ondrel::test::synthesizeMultilingualToneSpeech("<fr-FR> do re");
    const std::vector<std::uint8_t> expected = solvane::AudioWAV::data(speech, 16000.0, false);
    EXPECT_EQ(contents(wav), std::string(expected.begin(), expected.end()));
    EXPECT_TRUE(fs::exists(dir.path() / "b" / "encoder.mlmodelc"));
}

// A bundle that cannot be written whole (here a file-size limit stands in for a full disk) fails naming the
// file and the reason.
TEST(MakeToneBundle, AFileThatCannotBeWrittenIsNamedWithTheReason) {
    foundation::ScopedTemporaryDirectory dir("make-tone-bundle-full");
    for (const char* family : {"tdt", "english"}) {
        const std::string bundle = (dir.path() / family).string();
        // In a subshell, ignoring SIGXFSZ makes writes past the ulimit -f size fail with EFBIG
        // instead of killing the process, so the tool can report 'File too large' and exit with
        // status 1.
        const Outcome made = ondrel::test::runShellCommand(
            "(trap '' XFSZ; ulimit -f 8; " + ondrel::test::bin("make-tone-bundle --family ") + family + " " + bundle +
            ") 2>&1");
        EXPECT_EQ(made.status, 1) << family << "\n" << made.output;
        // The message names a file inside the bundle folder, not only the folder.
        EXPECT_NE(made.output.find("cannot write " + bundle + "/"), std::string::npos) << made.output;
        EXPECT_NE(made.output.find(": File too large"), std::string::npos) << made.output;
    }
}

TEST(MakeToneBundle, ListsTheFamiliesAndRefusesBadInvocations) {
    // One family a line, every summary starting in the same column however long the name.
    const Outcome list = makeToneBundle("--list");
    EXPECT_EQ(list.status, 0);
    std::istringstream lines(list.output);
    std::set<std::size_t> columns;
    std::size_t listed = 0;
    // Line i must belong to fixtureFamilies()[i], so the listing keeps the families' order.
    for (std::string line; std::getline(lines, line); ++listed) {
        const auto& family = ondrel::test::fixtureFamilies()[listed];
        EXPECT_TRUE(line.starts_with("  " + std::string(family.name) + " ")) << line;
        ASSERT_TRUE(line.ends_with(family.summary)) << line;
        // The summary's start column is the line length minus the summary length; a single
        // distinct value in the set means all summaries line up.
        columns.insert(line.size() - family.summary.size());
    }
    EXPECT_EQ(listed, ondrel::test::fixtureFamilies().size());
    EXPECT_EQ(columns.size(), 1u) << list.output;

    foundation::ScopedTemporaryDirectory dir("make-tone-bundle");
    const Outcome unknown = makeToneBundle(dir.path().string() + "/b --family klingon");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.output.find("no family \"klingon\""), std::string::npos) << unknown.output;
    // An unknown family is a usage error whose output includes the whole --list text.
    EXPECT_NE(unknown.output.find(list.output), std::string::npos) << unknown.output;
    EXPECT_FALSE(fs::exists(dir.path() / "b"));

    // b is the bundle path shared by the cases, and wav adds a --wav option pointing into the same
    // folder.
    const std::string b = dir.path().string() + "/b", wav = " --wav " + dir.path().string() + "/x.wav";
    const struct {
        std::string arguments;
        int status;
    } cases[] = {
        {"", 2},
        {"--help", 0},
        {"--bogus " + b, 2},
        {b + " --family", 2},
        {b + " --family multilingual --fused", 2},           // an English option
        {b + " --family multilingual --batched-joint x", 2}, // not a number
        {b + " --wav", 2},                                   // no value
        {b + wav + " --text 'do do'", 1},
        {b + wav + " --text 'hello'", 1},
        {b + " --family multilingual" + wav + " --text 'hello'", 1},
    };
    // Usage errors give 2, --help gives 0, and texts the speech writer refuses give 1; none of
    // them may leave the bundle folder behind.
    for (const auto& c : cases)
        EXPECT_EQ(makeToneBundle(c.arguments).status, c.status) << c.arguments;
    EXPECT_FALSE(fs::exists(dir.path() / "b"));
}

// Every number or text that decides how much a family writes has a bound, checked before anything is written:
// past it the command is a bad invocation naming the bound, and neither the folder nor the WAV appears.
TEST(MakeToneBundle, NumbersAndTextsThatDecideTheWorkAreBounded) {
    foundation::ScopedTemporaryDirectory dir("make-tone-bundle");
    const std::string b = dir.path().string() + "/b", wav = " --wav " + dir.path().string() + "/x.wav";
    // An hour of tone words is 5,624 of them (3,599.76 s; 20,000 once took 1.3 GB).
    std::string wordsHour;
    // 5624 words alternating do and re, each followed by a space; wordsPast appends one more,
    // 5625.
    for (int i = 0; i < 5624; ++i)
        wordsHour += i % 2 ? "re " : "do ";
    const std::string wordsPast = wordsHour + "mi";
    // The in-process check accepts exactly the hour's count and throws FixtureUsageError one word
    // past it, so the bound is inclusive.
    EXPECT_NO_THROW(ondrel::test::checkToneSpeechText(wordsHour, 0.40, 0.24, 0.64));
    EXPECT_THROW(ondrel::test::checkToneSpeechText(wordsPast, 0.40, 0.24, 0.64),
                 ondrel::test::FixtureUsageError);
    const struct {
        std::string arguments;
        std::string refusal;
    } cases[] = {
        {"--family unified" + wav + " --seconds 1e9", "--seconds takes 1 to 3600"},
        {"--family unified" + wav + " --seconds 3601", "--seconds takes 1 to 3600"},
        {"--family unified" + wav + " --seconds 0.5", "--seconds takes 1 to 3600"},
        {"--family tdt" + wav + " --seconds 1e9", "--seconds takes 1 to 3600"},
        {"--family conversation --seconds 1e9", "--seconds must lie from 5 to 86400"},
        {wav + " --text '" + wordsPast + "'",
         "--text has 5625 words; its speech may last 3600 s at most (5624 words)"},
        {"--family multilingual" + wav + " --text '" + wordsPast + "'", "at most (5624 words)"},
        {"--family nemotron-size --layers 1e30", "--layers takes a whole number from 1 to 24"},
        {"--family nemotron-size --chunk-ms 1e30", "--chunk-ms takes a whole number from 560 to 1120"},
        {"--family tdt-size --seed -1", "--seed takes a whole number from 0 to 9007199254740992"},
        {"--family lseend --fail-after 1e30", "--fail-after takes a whole number from 0 to 1000000000"},
        {"--family multilingual --batched-joint 1e9", "--batched-joint takes a whole number from 1 to 64"},
        {"--family multilingual --repeat-penalty 1e300", "--repeat-penalty takes -1000000 to 1000000"},
        {"--family pocket-tts --eos-offset 1e300", "--eos-offset takes -1000000000 to 1000000000"},
        {"--family supertonic3 --duration-scale 1e9", "--duration-scale takes 0 to 10"},
    };
    // Each bound is checked before writing: status 2, the refusal naming the bound, and neither
    // the bundle nor the WAV created. Traces are cut to 80 characters since the text cases run to
    // thousands of words.
    for (const auto& c : cases) {
        const Outcome result = makeToneBundle(b + " " + c.arguments);
        EXPECT_EQ(result.status, 2) << c.arguments.substr(0, 80) << "\n" << result.output;
        EXPECT_NE(result.output.find(c.refusal), std::string::npos) << result.output;
        EXPECT_FALSE(fs::exists(b)) << c.arguments.substr(0, 80);
        EXPECT_FALSE(fs::exists(dir.path() / "x.wav")) << c.arguments.substr(0, 80);
    }

    // Speech longer than the writer's one-minute blocks is written as one whole conversion writes it.
    std::vector<float> ramp(16000 * 61 + 7);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<float>(i % 2001) / 1000.0f - 1.0f;
    ondrel::test::writeFixtureWav(dir.path() / "ramp.wav", ramp);
    const std::vector<std::uint8_t> whole = solvane::AudioWAV::data(ramp, 16000.0, false);
    // The fixture writer's bytes must equal a single AudioWAV::data call on all samples.
    EXPECT_TRUE(contents(dir.path() / "ramp.wav") == std::string(whole.begin(), whole.end()));
}

} // namespace
