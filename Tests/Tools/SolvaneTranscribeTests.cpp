// solvane-transcribe as a user runs it on a TDT tone bundle and its tone speech.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"
#include "Support/CommandRun.hpp"
#include "Support/TdtToneBundle.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace {

using ondrel::test::runProgram;

namespace fs = std::filesystem;
using Outcome = ondrel::test::CommandResult;

// The bundle goes to Models/<folder of the v3 repo>, so --model-dir Models finds it. The expected
// text is tdtToneText over the bursts of the synthesized tone speech.
TEST(SolvaneTranscribe, PrintsTheTextOfToneSpeech) {
    foundation::ScopedTemporaryDirectory dir("solvane-transcribe");
    const fs::path models = dir.path() / "Models", wav = dir.path() / "speech.wav";
    const std::string repository = solvane::folderName(solvane::repo(solvane::AsrModelVersion::v3));
    const Outcome made = runProgram("make-tone-bundle " + (models / repository).string() +
                                    " --family tdt --wav " + wav.string() + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string text = ondrel::test::tdtToneText(solvane::AsrModelVersion::v3,
                                                       ondrel::test::synthesizeToneSpeechWav().bursts);

    const Outcome plain =
        runProgram("solvane-transcribe --model-dir " + models.string() + " " + wav.string() + " 2>&1");
    ASSERT_EQ(plain.status, 0) << plain.output;
    // Only the first line is compared with the text. With stderr merged in, the rest of the output
    // must mention "real time".
    EXPECT_EQ(plain.output.substr(0, plain.output.find('\n')), text) << plain.output;
    EXPECT_NE(plain.output.find("real time"), std::string::npos);

    // With --timings and stderr discarded, stdout must carry a "words:" section and a duration.
    const Outcome timed = runProgram("solvane-transcribe --timings --model-dir " + models.string() + " " +
                                     wav.string() + " 2>/dev/null");
    EXPECT_NE(timed.output.find("words:\n"), std::string::npos) << timed.output;
    EXPECT_NE(timed.output.find("duration "), std::string::npos) << timed.output;

    // --json: one line {"file", "result"} per file, for one file as for several; the timings with --timings
    // only; every time to the millisecond.
    fs::copy_file(wav, dir.path() / "again.wav");
    // The copy gives the two-file case a second, distinct path that holds the same speech, so both
    // records must hold the same text.
    const std::string again = (dir.path() / "again.wav").string();
    // There are two cases: one file without timings, and two files with timings. Each output line
    // must parse on its own as a JSON object.
    for (const auto& [files, timings] : {std::pair{wav.string(), false}, std::pair{wav.string() + " " + again, true}}) {
        SCOPED_TRACE(files);
        const Outcome json = runProgram("solvane-transcribe --json " + std::string(timings ? "--timings " : "") +
                                        "--model-dir " + models.string() + " " + files + " 2>/dev/null");
        ASSERT_EQ(json.status, 0) << json.output;
        std::istringstream lines(json.output);
        std::vector<std::string> named;
        for (std::string line; std::getline(lines, line);) {
            const auto parsed = nlohmann::json::parse(line);
            named.push_back(parsed.at("file"));
            const auto& result = parsed.at("result");
            EXPECT_EQ(result.at("text"), text);
            EXPECT_EQ(result.contains("tokenTimings"), timings);
            EXPECT_EQ(result.contains("wordTimings"), timings);
            // Collects the duration plus each start and end time from both timing lists. value()
            // with an empty-array default lets this loop run when the lists are absent.
            std::vector<double> times{result.at("duration").get<double>()};
            for (const char* list : {"tokenTimings", "wordTimings"})
                for (const auto& timing : result.value(list, nlohmann::json::array()))
                    times.insert(times.end(), {timing.at("startTime").get<double>(), timing.at("endTime").get<double>()});
            // Comparing the dumps checks that each time is already rounded to the millisecond. For
            // example, 1.25 dumps the same both ways, while 1.23456 would round to 1.235 and fail.
            for (const double time : times)
                EXPECT_EQ(nlohmann::json(time).dump(), nlohmann::json(std::round(time * 1000) / 1000).dump());
        }
        // There is one record per file, in the order given, so the first record names the first
        // path.
        EXPECT_EQ(named.size(), timings ? 2u : 1u) << json.output;
        EXPECT_EQ(named.front(), wav.string());
    }
}

// The statuses are 0 for help and 2 for usage errors: no file, an unknown version or family, or
// zero concurrency. Missing or damaged models give 3, and unreadable input gives 4.
TEST(SolvaneTranscribe, ExitStatusesTellWhatWentWrong) {
    foundation::ScopedTemporaryDirectory dir("solvane-transcribe");
    const std::string empty = (dir.path() / "Empty").string();
    EXPECT_EQ(runProgram("solvane-transcribe --help >/dev/null").status, 0);
    EXPECT_EQ(runProgram("solvane-transcribe 2>/dev/null").status, 2);
    EXPECT_EQ(runProgram("solvane-transcribe --version v9 x.wav 2>/dev/null").status, 2);
    EXPECT_EQ(runProgram("solvane-transcribe --family nope x.wav 2>/dev/null").status, 2);
    EXPECT_EQ(runProgram("solvane-transcribe --concurrency 0 x.wav 2>/dev/null").status, 2);
    // The Empty folder is never created, so the error names that path followed by ": no such
    // folder".
    const Outcome missing = runProgram("solvane-transcribe --model-dir " + empty + " x.wav 2>&1");
    EXPECT_EQ(missing.status, 3);
    EXPECT_NE(missing.output.find(empty + ": no such folder"), std::string::npos) << missing.output;

    const fs::path models = dir.path() / "Models";
    const std::string repository = solvane::folderName(solvane::repo(solvane::AsrModelVersion::v2));
    const fs::path wav = dir.path() / "speech.wav";
    // A v2 bundle is built under its own repo folder, and each later run passes --version v2 to
    // use it.
    ASSERT_EQ(runProgram("make-tone-bundle " + (models / repository).string() +
                         " --family tdt --version v2 --wav " + wav.string() + " >/dev/null")
                  .status,
              0);
    const Outcome unreadable = runProgram("solvane-transcribe --version v2 --model-dir " + models.string() +
                                          " " + (dir.path() / "none.wav").string() + " 2>&1");
    EXPECT_EQ(unreadable.status, 4) << unreadable.output;

    // A token vocabulary that does not cover the joint's ids would turn the speech into an empty text:
    // refused as damaged models, naming the file.
    const fs::path vocabulary = models / repository / "parakeet_vocab.json";
    // trunc rewrites the same vocabulary file on each pass, so each run sees only that content.
    // The cases are an empty object, an empty array, a two-token array, and an object whose only
    // key is 5000.
    for (const char* content : {"{}", "[]", R"(["<unk>", "a"])", R"({"5000": "a"})"}) {
        std::ofstream(vocabulary, std::ios::trunc) << content;
        const Outcome damaged = runProgram("solvane-transcribe --version v2 --model-dir " + models.string() + " " +
                                           wav.string() + " 2>&1");
        EXPECT_EQ(damaged.status, 3) << content << "\n" << damaged.output;
        EXPECT_NE(damaged.output.find(vocabulary.string() + ": "), std::string::npos) << damaged.output;
    }
}

} // namespace
