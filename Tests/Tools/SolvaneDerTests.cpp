// solvane-der as a user runs it on RTTM files.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Diarizer/Core/RTTM.hpp"
#include "Support/CommandRun.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace {

struct Run {
    int status;
    std::string out;
};

Run run(const std::string& args) {
    const std::string cmd = std::string(ONDREL_BIN_DIR) + "/solvane-der " + args + " 2>&1";
    const auto ran = ondrel::test::runShellCommand(cmd);
    return {ran.status, ran.output};
}

} // namespace

TEST(SolvaneDer, PrintsTheScoreOfTwoFiles) {
    foundation::ScopedTemporaryDirectory dir("solvane-der");
    const auto ref = (dir.path() / "ref.rttm").string(), hyp = (dir.path() / "hyp.rttm").string();
    solvane::RTTM::write(ref, {{"A", 0, 2}, {"B", 2, 4}}, "f");
    solvane::RTTM::write(hyp, {{"x", 0, 2.5}, {"y", 2.5, 4}}, "f");

    auto r = run("--step 0.5 " + ref + " " + hyp);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "DER: 0.1250 (12.50%)\n"
                     "Confusion: 0.500 s\n"
                     "False alarm: 0.000 s\n"
                     "Miss: 0.000 s\n"
                     "Total reference speech: 4.000 s\n"
                     "Mapping:\n"
                     "  x -> A\n"
                     "  y -> B\n");
    r = run("--collar 0.5 --step 0.5 " + ref + " " + hyp);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("DER: 0.0000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Total reference speech: 2.000 s"), std::string::npos) << r.out;
    // The default 10 ms step.
    r = run(ref + " " + ref);
    EXPECT_NE(r.out.find("DER: 0.0000"), std::string::npos) << r.out;
}

TEST(SolvaneDer, TheToneConversationAgainstItselfScoresZero) {
    foundation::ScopedTemporaryDirectory dir("solvane-der");
    const std::string tool = std::string(ONDREL_BIN_DIR) + "/make-tone-bundle ";
    ASSERT_EQ(
        std::system(
            (tool + dir.path().string() + " --family conversation --seconds 30 --seed 5 >/dev/null").c_str()),
        0);
    const auto rttm = (dir.path() / "conversation.rttm").string();
    EXPECT_GT(std::filesystem::file_size(dir.path() / "conversation.wav"), 30u * 16000u * 2u);
    const auto r = run(rttm + " " + rttm);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("DER: 0.0000 (0.00%)"), std::string::npos) << r.out;
    for (const char* mapping : {"A -> A", "B -> B", "C -> C"})
        EXPECT_NE(r.out.find(mapping), std::string::npos);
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
    EXPECT_EQ(run("--help").status, 0);
    EXPECT_EQ(run("").status, 2);
    EXPECT_EQ(run(bad).status, 2);
    EXPECT_EQ(run("--step 0 " + bad + " " + bad).status, 2);
    EXPECT_EQ(run("--collar -1 " + bad + " " + bad).status, 2);
    EXPECT_EQ(run("--step abc " + bad + " " + bad).status, 2);
    const auto r = run(bad + " " + bad);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("bad.rttm: line 2: start \"x\" is not a number"), std::string::npos) << r.out;
}
