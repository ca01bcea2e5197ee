// solvane-ctc as a user runs it on a CTC model folder and a WAV file.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/CommandRun.hpp"
#include "Support/CtcToneBundle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>

namespace {

// The command goes through the shell with stderr merged into stdout, so output holds messages and
// results together, and callers must single-quote any path they pass in.
ondrel::test::CommandResult solvaneCtc(const std::string& args) {
    const std::string cmd = std::string(ONDREL_BIN_DIR) + "/solvane-ctc " + args + " 2>&1";
    return ondrel::test::runShellCommand(cmd);
}

} // namespace

TEST(SolvaneCtc, TranscribesAndSpotsATonesFile) {
    foundation::ScopedTemporaryDirectory dir("solvane-ctc");
    const auto bundle = dir.path() / "ctc";
    ondrel::test::writeCtcToneBundle(bundle);
    // 20 s: tones at 1.00 s and 17.50 s, the second in the second chunk only.
    const auto wav = dir.path() / "tones.wav";
    // 320000 samples at 16000 Hz make the 20 s file, and the tone positions 100 and 1750 are in
    // hundredths of a second, giving the 1.00 s and 17.50 s of the comment above.
    ondrel::test::writeAudioFile(wav, ondrel::test::ctcToneSamples(320000, {100, 1750}), 1, 16000,
                                 ondrel::test::AudioFileKind::wavFloat);
    const std::string args = "'" + bundle.string() + "' '" + wav.string() + "'";

    ondrel::test::CommandResult r = solvaneCtc(args);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "mari mari\n");
    // A beam of 4 must give the same transcript as the default run.
    r = solvaneCtc(args + " --beam 4");
    EXPECT_EQ(r.output, "mari mari\n");

    std::ofstream(dir.path() / "vocab.txt") << "Mari\n";
    // The vocabulary is the plain one-term-per-line form; the term keeps its own capitals in the
    // spotting output.
    r = solvaneCtc(args + " --spot '" + (dir.path() / "vocab.txt").string() + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    // Each hit is a tab-separated line of term, score, start and end seconds; the second hit
    // proves the tone heard only in the second chunk is still found.
    EXPECT_EQ(r.output, "Mari\t-0.000\t1.000\t1.010\nMari\t-0.000\t17.500\t17.510\n");

    // Exit status 2 is the usage error for no arguments, 0 is help, and 3 a model folder that does
    // not exist.
    EXPECT_EQ(solvaneCtc("").status, 2);
    EXPECT_EQ(solvaneCtc("--help").status, 0);
    EXPECT_EQ(solvaneCtc("'" + (dir.path() / "none").string() + "' '" + wav.string() + "'").status, 3);
}

TEST(SolvaneCtc, TellsTheTermFromItsLookAlike) {
    foundation::ScopedTemporaryDirectory dir("solvane-ctc-pieces");
    const auto bundle = dir.path() / "ctc";
    ondrel::test::writeCtcPieceToneBundle(bundle);
    std::ofstream(dir.path() / "vocab.txt") << "Marigold\n";
    const std::string spot = " --spot '" + (dir.path() / "vocab.txt").string() + "'";
    // Pieces 0 and 1 decode as "marigold" and pieces 2 and 3 as the look-alike "mary gold"; only
    // the first must be spotted as the term.
    for (const auto& [pieces, text] : {std::pair{std::vector<std::int64_t>{0, 1}, "marigold"},
                                       std::pair{std::vector<std::int64_t>{2, 3}, "mary gold"}}) {
        const auto wav = dir.path() / "tones.wav";
        const auto speech = ondrel::test::ctcPieceToneSpeech(pieces);
        ondrel::test::writeAudioFile(wav, speech.samples, 1, 16000, ondrel::test::AudioFileKind::wavFloat);
        const std::string args = "'" + bundle.string() + "' '" + wav.string() + "'";
        ondrel::test::CommandResult r = solvaneCtc(args);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, std::string(text) + "\n");
        r = solvaneCtc(args + spot);
        EXPECT_EQ(r.status, 0) << r.output;
        // pieces[0] being 0 selects the "marigold" case.
        if (pieces[0] == 0) { // one detection line
            // rfind with position 0 checks only that the output starts with the term and a tab.
            EXPECT_EQ(r.output.rfind("Marigold\t", 0), 0u) << r.output;
            EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
        } else {
            EXPECT_EQ(r.output, "") << r.output;
        }
    }
}

TEST(SolvaneCtc, RefusesTermsLongerThanTheAudioCanHoldAndBeamsPastItsBound) {
    foundation::ScopedTemporaryDirectory dir("solvane-ctc-bounds");
    const auto bundle = dir.path() / "ctc";
    ondrel::test::writeCtcToneBundle(bundle);
    const auto wav = dir.path() / "tones.wav"; // 1 s: a few dozen frames
    ondrel::test::writeAudioFile(wav, ondrel::test::ctcToneSamples(16000, {50}), 1, 16000,
                                 ondrel::test::AudioFileKind::wavFloat);
    const std::string args = "'" + bundle.string() + "' '" + wav.string() + "'";
    const auto vocab = dir.path() / "vocab.txt";
    for (const std::string& term : {std::string(200000, 'a'), std::string(2000, '[')}) {
        std::ofstream(vocab) << "Mari\n" << term << "\n";
        const ondrel::test::CommandResult r = solvaneCtc(args + " --spot '" + vocab.string() + "'");
        EXPECT_EQ(r.status, 4) << r.output;
        EXPECT_NE(r.output.find(vocab.string() + ":2: the term is "), std::string::npos)
            << r.output.substr(0, 300);
    }
    // A vocabulary or language model that cannot be read is refused input as well, naming the file.
    namespace fs = std::filesystem;
    const auto bad = dir.path() / "bad.json", huge = dir.path() / "huge.txt", missing = dir.path() / "none.arpa";
    std::ofstream(bad) << "{\"terms\": [";
    std::ofstream(huge) << "Mari\n";
    // resize_file extends "Mari" with zero bytes to 17 MiB, a size this run expects to be refused.
    fs::resize_file(huge, 17 * 1024 * 1024);
    for (const auto& [option, file] : {std::pair{" --spot ", bad}, std::pair{" --spot ", huge},
                                       std::pair{" --beam 4 --lm ", missing}}) {
        const ondrel::test::CommandResult r = solvaneCtc(args + option + "'" + file.string() + "'");
        EXPECT_EQ(r.status, 4) << r.output;
        EXPECT_NE(r.output.find(file.string()), std::string::npos) << r.output;
    }
    // Files in neither vocabulary form: refused in words, never read as one odd line or with the JSON
    // library's own message.
    const struct {
        const char* content;
        const char* says;
    } neither[] = {
        {"[\"Marigold\"]\n", ": it holds a JSON array, not the vocabulary's JSON object"},
        {"{\"x\": 1}\n", ": not a vocabulary: \"terms\" is missing"},
    };
    for (const auto& c : neither) {
        std::ofstream(vocab) << c.content;
        const ondrel::test::CommandResult r = solvaneCtc(args + " --spot '" + vocab.string() + "'");
        EXPECT_EQ(r.status, 4) << r.output;
        EXPECT_NE(r.output.find("solvane-ctc: " + vocab.string() + c.says), std::string::npos) << r.output;
        // The message must be the tool's own words, with no text from the JSON library's
        // exception.
        EXPECT_EQ(r.output.find("json.exception"), std::string::npos) << r.output;
    }
    // 1024 is the largest accepted beam; 1025 and a very large value both fail as usage errors
    // with status 2.
    EXPECT_EQ(solvaneCtc(args + " --beam 1024").status, 0);
    EXPECT_EQ(solvaneCtc(args + " --beam 1025").status, 2);
    EXPECT_EQ(solvaneCtc(args + " --beam 1000000000").status, 2);
    // The help text must state the same 1 to 1024 range the parser enforces.
    EXPECT_NE(solvaneCtc("--help").output.find("--beam N         beam width, 1 to 1024"), std::string::npos);
}
