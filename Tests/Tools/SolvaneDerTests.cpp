// solvane-der as a user runs it on RTTM files.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Diarizer/Core/RTTM.hpp"
#include "Support/CommandRun.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace {

// Runs the built tool through the shell with standard error folded into standard output, so
// `output` holds error messages as well as the report, and `status` is the tool's exit status.
ondrel::test::CommandResult solvaneDer(const std::string& args) {
    const std::string cmd = std::string(ONDREL_BIN_DIR) + "/solvane-der " + args + " 2>&1";
    return ondrel::test::runShellCommand(cmd);
}

} // namespace

// Reference A speaks 0–2 s and B 2–4 s; the hypothesis moves the turn change to 2.5 s, so x maps
// to A and y to B, and the 0.5 s from 2 to 2.5 s is B's speech labelled x. That gives a confusion
// of 0.5 s over 4 s of reference, so DER is 0.125. A 0.5 s step puts every boundary on a frame
// edge.
TEST(SolvaneDer, PrintsTheScoreOfTwoFiles) {
    foundation::ScopedTemporaryDirectory dir("solvane-der");
    const auto ref = (dir.path() / "ref.rttm").string(), hyp = (dir.path() / "hyp.rttm").string();
    // Each segment is {speaker, start, end}: the third value is an end time, since the expected
    // total reference speech is 2 + 2 = 4 s. Both files name the recording "f".
    solvane::RTTM::write(ref, {{"A", 0, 2}, {"B", 2, 4}}, "f");
    solvane::RTTM::write(hyp, {{"x", 0, 2.5}, {"y", 2.5, 4}}, "f");

    auto r = solvaneDer("--step 0.5 " + ref + " " + hyp);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "DER: 0.1250 (12.50%)\n"
                        "Confusion: 0.500 s\n"
                        "False alarm: 0.000 s\n"
                        "Miss: 0.000 s\n"
                        "Total reference speech: 4.000 s\n"
                        "Mapping:\n"
                        "  x -> A\n"
                        "  y -> B\n");
    // A 0.5 s collar around each reference boundary at 0, 2 and 4 s drops 0.5 + 1 + 0.5 = 2 s,
    // which leaves 2 s scored. The 2–2.5 s confusion lies inside the collar at 2 s, so the DER
    // falls to zero.
    r = solvaneDer("--collar 0.5 --step 0.5 " + ref + " " + hyp);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("DER: 0.0000"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Total reference speech: 2.000 s"), std::string::npos) << r.output;
    // The default 10 ms step.
    r = solvaneDer(ref + " " + ref);
    // Any file scored against itself has no error.
    EXPECT_NE(r.output.find("DER: 0.0000"), std::string::npos) << r.output;
}

TEST(SolvaneDer, TheToneConversationAgainstItselfScoresZero) {
    foundation::ScopedTemporaryDirectory dir("solvane-der");
    const std::string tool = std::string(ONDREL_BIN_DIR) + "/make-tone-bundle ";
    ASSERT_EQ(
        std::system(
            (tool + dir.path().string() + " --family conversation --seconds 30 --seed 5 >/dev/null").c_str()),
        0);
    const auto rttm = (dir.path() / "conversation.rttm").string();
    // The limit is 30 s × 16000 × 2 = 960,000 bytes, the sample data alone; the file must exceed
    // it.
    EXPECT_GT(std::filesystem::file_size(dir.path() / "conversation.wav"), 30u * 16000u * 2u);
    const auto r = solvaneDer(rttm + " " + rttm);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("DER: 0.0000 (0.00%)"), std::string::npos) << r.output;
    // Self-scoring maps each of the three speakers onto itself.
    for (const char* mapping : {"A -> A", "B -> B", "C -> C"})
        EXPECT_NE(r.output.find(mapping), std::string::npos);
    // The tone bundle maker refuses a 2 s conversation with a nonzero exit; its error text is
    // discarded.
    EXPECT_NE(
        std::system((tool + dir.path().string() + " --family conversation --seconds 2 2>/dev/null").c_str()),
        0);
}

TEST(SolvaneDer, RefusesBadInvocations) {
    foundation::ScopedTemporaryDirectory dir("solvane-der");
    const auto bad = (dir.path() / "bad.rttm").string();
    std::FILE* f = std::fopen(bad.c_str(), "w");
    std::fputs("SPEAKER f 1 0.0 1.0 <NA> <NA> A\nSPEAKER f 1 x 1.0 <NA> <NA> A\n", f);
    std::fclose(f);
    EXPECT_EQ(solvaneDer("--help").status, 0);
    // Usage errors exit with 2: no files, one file, a zero step, a negative collar or a step that
    // is no number.
    EXPECT_EQ(solvaneDer("").status, 2);
    EXPECT_EQ(solvaneDer(bad).status, 2);
    // The files are unreadable here too, yet the status is 2, not 4: a bad option is reported in
    // place of the file error.
    EXPECT_EQ(solvaneDer("--step 0 " + bad + " " + bad).status, 2);
    EXPECT_EQ(solvaneDer("--collar -1 " + bad + " " + bad).status, 2);
    EXPECT_EQ(solvaneDer("--step abc " + bad + " " + bad).status, 2);
    const auto r = solvaneDer(bad + " " + bad);
    // Two files that both parse badly exit with 4, and the message names the file and the line.
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.output.find("bad.rttm: line 2: start \"x\" is not a number"), std::string::npos) << r.output;
}

// What is no RTTM file, and times or steps that would need more frames than the scoring holds, are refused
// naming the file (and line) before any frame is made: exit 4 for a file, 2 for an option, nothing scored.
TEST(SolvaneDer, RefusesWhatIsNoRttmAndWhatWouldNotFit) {
    foundation::ScopedTemporaryDirectory dir("solvane-der");
    // Writes in binary mode with an explicit length, so the embedded NUL bytes of binary.rttm
    // reach the file. The file is made under the test's temporary folder and its path is returned.
    const auto write = [&](const std::string& name, const std::string& text) {
        const auto path = (dir.path() / name).string();
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        return path;
    };
    const std::string ref = write("ref.rttm", "SPEAKER f 1 0.0 2.0 <NA> <NA> A <NA> <NA>\n");
    const std::string folder = (dir.path() / "folder").string();
    std::filesystem::create_directory(folder);
    std::string crowd;
    // There are 1001 distinct speakers, S0 to S1000, one more than the limit of 1000 that the
    // message names.
    for (int s = 0; s < 1001; ++s) crowd.append("SPEAKER f 1 0 1 <NA> <NA> S").append(std::to_string(s)).append(" <NA> <NA>\n");
    // One refused run: the tool's arguments, the exit status expected, and a piece of text the
    // output must contain.
    struct Row {
        std::string arguments;
        int status;
        std::string message;
    };
    // The frame limits as traced: 1e7 s at 0.01 s is 1e9 frames, over 1e8. For long.rttm, 7e5 s
    // gives 7e7 frames, which alone fit, but times the 3 speakers of the other file they make
    // 2.1e8, over 2e8. For late.rttm, 999999.9 s rounds to 1e8 frames, and times 3 speakers it is
    // over the limit. same.rttm has the 3 speakers and the late end in one file.
    const Row rows[] = {
        {ref + " " + write("far.rttm", "SPEAKER x 1 1e7 1.0 <NA> <NA> A <NA> <NA>\n"), 4,
         "far.rttm: a segment ends at 1e+07 s: at a step of 0.01 s that is 1e+09 frames, more than 100000000"},
        {ref + " " + write("start.rttm", "SPEAKER x 1 1e9 1.0 <NA> <NA> A <NA> <NA>\n"), 4,
         "start.rttm: a segment ends at 1e+09 s"},
        {ref + " " + write("overflow.rttm", "SPEAKER x 1 1e308 1e308 <NA> <NA> A <NA> <NA>\n"), 4,
         "overflow.rttm: the segment of A ends past any finite time"},
        {ref + " " + write("inf.rttm", "SPEAKER x 1 inf 1 <NA> <NA> A <NA> <NA>\n"), 4,
         "inf.rttm: line 1: start \"inf\" is not a number"},
        // The frames of both files times a file's speakers: the reference's three are refused beside a
        // hypothesis that alone would fit, naming the file whose segment ends that late first.
        {write("three.rttm", "SPEAKER f 1 0 1 <NA> <NA> A <NA> <NA>\nSPEAKER f 1 0 1 <NA> <NA> B <NA> <NA>\n"
                             "SPEAKER f 1 0 1 <NA> <NA> C <NA> <NA>\n") +
             " " + write("long.rttm", "SPEAKER x 1 0 7e5 <NA> <NA> A <NA> <NA>\n"),
         4,
         "long.rttm: a segment ends at 700000 s: at a step of 0.01 s that is 7e+07 frames, which for the 3 "
         "speakers of " + (dir.path() / "three.rttm").string() + " make 2.1e+08 frames x speakers, more than "
         "200000000 (a larger --step scores it)"},
        {write("late.rttm", "SPEAKER f 1 0 999999.9 <NA> <NA> A <NA> <NA>\n") + " " +
             write("three-hyp.rttm", "SPEAKER g 1 0 1 <NA> <NA> A <NA> <NA>\nSPEAKER g 1 0 1 <NA> <NA> B <NA> "
                                     "<NA>\nSPEAKER g 1 0 1 <NA> <NA> C <NA> <NA>\n"),
         4, "late.rttm: a segment ends at 999999.9 s: at a step of 0.01 s that is 1e+08 frames, which for the 3 "
            "speakers of " + (dir.path() / "three-hyp.rttm").string()},
        {write("same.rttm", "SPEAKER f 1 0 999999.9 <NA> <NA> A <NA> <NA>\nSPEAKER f 1 0 1 <NA> <NA> B <NA> "
                            "<NA>\nSPEAKER f 1 0 1 <NA> <NA> C <NA> <NA>\n") + " " + ref,
         4, "same.rttm: 3 speakers over 1e+08 frames (to 999999.9 s at a step of 0.01 s) are 3e+08 frames x speakers"},
        // Two recordings in one file would be scored on one timeline; a start before the recording is no time.
        {ref + " " + write("two.rttm", "SPEAKER rec1 1 0 1 <NA> <NA> A <NA> <NA>\n;; next\n"
                                       "SPEAKER rec2 1 0 1 <NA> <NA> A <NA> <NA>\n"),
         4, "two.rttm: line 3: the recording \"rec2\" is not the \"rec1\" of line 1; one recording is scored at a time"},
        {write("before.rttm", "SPEAKER f 1 -1.5 2.0 <NA> <NA> A <NA> <NA>\n") + " " + ref, 4,
         "before.rttm: a segment of A starts at -1.5 s, before the recording"},
        {ref + " " + write("crowd.rttm", crowd), 4, "crowd.rttm: 1001 speakers, more than 1000"},
        {"--step 1e-9 " + ref + " " + ref, 2, "--step takes a number from 0.001 to 10 (got \"1e-9\")"},
        {"--step nan " + ref + " " + ref, 2, "--step takes a number from 0.001 to 10"},
        {"--collar 1e300 " + ref + " " + ref, 2, "--collar takes a number from 0 to 60"},
        {folder + " " + ref, 4, folder + ": is a folder, not an RTTM file"},
        {ref + " " + write("empty.rttm", ""), 4, "empty.rttm: holds no SPEAKER line"},
        {ref + " " + write("comments.rttm", ";; nothing\nSPKR-INFO f 1 <NA> <NA> <NA> unknown A <NA> <NA>\n"), 4,
         "comments.rttm: holds no SPEAKER line"},
        {write("garbage.rttm", "garbage\n") + " " + ref, 4,
         "garbage.rttm: line 1: \"garbage\" is not an RTTM record type"},
        {ref + " " + write("binary.rttm", std::string("SPEAKER\0\x01\x02", 10)), 4, "binary.rttm: is a binary file"},
        {ref + " " + write("short.rttm", "SPEAKER f 1 0.0 2.0 <NA> <NA>\n"), 4,
         "short.rttm: line 1: a SPEAKER line needs at least 8 fields, found 7"},
        {ref + " " + (dir.path() / "missing.rttm").string(), 4, "missing.rttm: no such file"},
        {ref + " /dev/zero", 4, "/dev/zero: is not a regular file"},
    };
    // Each row must give its status and message and print no "DER:" line, which shows that nothing
    // was scored.
    for (const Row& row : rows) {
        const auto r = solvaneDer(row.arguments);
        EXPECT_EQ(r.status, row.status) << row.arguments << "\n" << r.output;
        EXPECT_NE(r.output.find(row.message), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("DER:"), std::string::npos) << r.output;
    }
    // At the bounds: a millisecond step and an end a few hours in are scored.
    const auto r = solvaneDer("--step 0.001 " + ref + " " +
                              write("late.rttm", "SPEAKER x 1 0 10000 <NA> <NA> A <NA> <NA>\n"));
    // At a 0.001 s step, an end of 10000 s is 1e7 frames, under 1e8, and with one speaker per file
    // it is under the frames × speakers limit. This write replaces the earlier late.rttm.
    EXPECT_EQ(r.status, 0) << r.output;
    // The hypothesis speaks from 0 to 10000 s against reference speech from 0 to 2 s, so 10000 − 2
    // = 9998 s is false alarm.
    EXPECT_NE(r.output.find("False alarm: 9998.000 s"), std::string::npos) << r.output;
}
