// solvane-stream as a user runs it on the end-of-utterance tone bundles and their tone speech.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/ASR/Parakeet/Streaming/StreamingModelVariant.hpp"
#include "Support/CommandRun.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using ondrel::test::runProgram;

using Outcome = ondrel::test::CommandResult;

// Splits output into lines. A final line without a newline is still kept, and an empty text gives
// no lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// The partial texts, the end-of-utterance lines and the final line of an output.
struct Printed {
    // Each vector keeps its lines in the order printed. Partials keep only their text, while
    // end-of-utterance and commit lines are kept whole.
    std::vector<std::string> partials, eous, commits;
    std::string final;
};

// Sorts output lines by prefix, and lines with any other prefix, such as timing, are ignored.
Printed parse(const std::string& out) {
    Printed printed;
    for (const std::string& line : lines(out)) {
        // rfind(prefix, 0) == 0 is a prefix test.
        if (line.rfind("partial ", 0) == 0) {
            // The word after "partial " is skipped: the text starts after the next space.
            const auto space = line.find(' ', 8);
            printed.partials.push_back(line.substr(space + 1));
        } else if (line.rfind("eou ", 0) == 0) {
            printed.eous.push_back(line);
        } else if (line.rfind("commit ", 0) == 0) {
            printed.commits.push_back(line);
        } else if (line.rfind("final ", 0) == 0) {
            // When several final lines appear, the last one wins.
            printed.final = line.substr(6);
        }
    }
    return printed;
}

// make-tone-bundle writes an end-of-utterance bundle and a speech WAV, then reports what that
// speech transcribes to. Each chunk size must give the expected partials, one eou line and the
// same final text.
TEST(SolvaneStream, PrintsPartialsOneEndOfUtteranceAndTheFinalText) {
    foundation::ScopedTemporaryDirectory dir("solvane-stream");
    const std::string models = (dir.path() / "eou").string(), wav = (dir.path() / "speech.wav").string();
    const Outcome made = runProgram("make-tone-bundle " + models + " --family eou --wav " + wav);
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string text = "do re mi fa sol la ti. do";
    ASSERT_NE(made.output.find("transcribes to \"" + text + "\""), std::string::npos) << made.output;

    // Each partial adds one burst. The eighth adds the full stop, and the last holds the whole
    // text after the end of utterance.
    const std::vector<std::string> perBurst{"do",
                                            "do re",
                                            "do re mi",
                                            "do re mi fa",
                                            "do re mi fa sol",
                                            "do re mi fa sol la",
                                            "do re mi fa sol la ti",
                                            "do re mi fa sol la ti.",
                                            text};
    struct Case {
        const char* chunk;
        std::vector<std::string> partials;
        const char* eou;
    };
    // The time on the eou line depends on the chunk size. It is followed by the whole text.
    const Case cases[] = {
        {"160", perBurst, "eou 7.200 "},
        {"320", perBurst, "eou 7.680 "},
        // 1,280 ms windows hold two bursts each.
        {"1280", {"do re", "do re mi fa", "do re mi fa sol la", "do re mi fa sol la ti.", text}, "eou 8.960 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk);
        // Standard error is dropped, so only standard output is parsed.
        const Outcome r = runProgram(std::string("solvane-stream --chunk ") + c.chunk + " --model-dir " +
                                     models + " " + wav + " 2>/dev/null");
        ASSERT_EQ(r.status, 0) << r.output;
        const Printed printed = parse(r.output);
        EXPECT_EQ(printed.partials, c.partials) << r.output;
        // Exactly one eou line is printed.
        EXPECT_EQ(printed.eous, std::vector<std::string>{c.eou + text}) << r.output;
        EXPECT_EQ(printed.final, text);
        EXPECT_NE(r.output.find("\nreal-time factor "), std::string::npos);
    }

    const Outcome committed =
        runProgram("solvane-stream --commit --model-dir " + models + " " + wav + " 2>/dev/null");
    ASSERT_EQ(committed.status, 0) << committed.output;
    const Printed printed = parse(committed.output);
    // There is one commit line per burst plus one at the end-of-utterance mark, so 10 lines. Each
    // reads "commit <committed> | <pending>".
    ASSERT_EQ(printed.commits.size(), perBurst.size() + 1);
    // At first nothing is committed and "do" is pending.
    EXPECT_EQ(printed.commits[0], "commit  | do");
    EXPECT_EQ(printed.commits[6], "commit  | do re mi fa sol la ti");
    EXPECT_EQ(printed.commits[7], "commit do re mi fa sol la ti.  | "); // committed up to the mark
    EXPECT_EQ(printed.commits[8], "commit do re mi fa sol la ti.  | do");
    // At the end the whole text is committed and nothing is pending.
    EXPECT_EQ(printed.commits.back(), "commit do re mi fa sol la ti. do | ");
}

// The text a make-tone-bundle run says its speech transcribes to.
std::string announcedText(const std::string& out) {
    // Returns the text between the quotes after the mark, or "" when there is no mark. Without a
    // closing quote, the rest of the output is taken.
    const std::string mark = "transcribes to \"";
    const auto at = out.find(mark);
    if (at == std::string::npos) return "";
    return out.substr(at + mark.size(), out.find('"', at + mark.size()) - at - mark.size());
}

// Builds one tone bundle per engine family in a single models folder, in subfolders named by
// folderName. It then runs every streaming variant against the WAV and text of its family.
// families.at throws for a variant whose family was not built, which fails the test.
TEST(SolvaneStream, RunsEveryVariantFromAModelsFolder) {
    namespace fs = std::filesystem;
    using solvane::Repo;
    foundation::ScopedTemporaryDirectory dir("solvane-stream");
    const fs::path base = dir.path() / "models";
    const auto folder = [&](Repo repo) { return base / solvane::folderName(repo); };
    struct Family {
        std::string wav, text;
    };
    std::map<solvane::EngineFamily, Family> families;

    const std::string eouWav = (dir.path() / "eou.wav").string();
    // The eou bundle is given the models folder itself, not a repo folder.
    const Outcome eou = runProgram("make-tone-bundle " + folder(Repo::parakeetEou160).parent_path().string() +
                                   " --family eou --wav " + eouWav);
    ASSERT_EQ(eou.status, 0) << eou.output;
    families[solvane::EngineFamily::parakeetEou] = {eouWav, announcedText(eou.output)};

    const std::string englishWav = (dir.path() / "english.wav").string();
    const Outcome english = runProgram("make-tone-bundle " + folder(Repo::nemotronStreaming2240).string() +
                                       " --wav " + englishWav);
    ASSERT_EQ(english.status, 0) << english.output;
    // The two other Nemotron repos get copies of the 2240 bundle, so each Nemotron variant finds
    // its folder.
    for (const Repo repo : {Repo::nemotronStreaming1120, Repo::nemotronStreaming560})
        fs::copy(folder(Repo::nemotronStreaming2240), folder(repo), fs::copy_options::recursive);
    // The Nemotron bundle announces no text here, so its transcription is fixed as "do re mi".
    families[solvane::EngineFamily::nemotron] = {englishWav, "do re mi"};

    const std::string unifiedWav = (dir.path() / "unified.wav").string();
    const Outcome unified = runProgram("make-tone-bundle " + folder(Repo::parakeetUnified).string() +
                                       " --family unified --wav " + unifiedWav);
    ASSERT_EQ(unified.status, 0) << unified.output;
    families[solvane::EngineFamily::parakeetUnified] = {unifiedWav, announcedText(unified.output)};

    for (const solvane::StreamingModelVariant variant : solvane::allStreamingModelVariants) {
        const std::string name(solvane::rawValue(variant));
        SCOPED_TRACE(name);
        const Family& family = families.at(solvane::engineFamily(variant));
        // Guards against announcedText returning "" when the announcement is missing.
        ASSERT_FALSE(family.text.empty());
        const Outcome r = runProgram("solvane-stream --variant " + name + " --model-dir " + base.string() +
                                     " " + family.wav + " 2>&1");
        ASSERT_EQ(r.status, 0) << r.output;
        const Printed printed = parse(r.output);
        EXPECT_EQ(printed.final, family.text) << r.output;
        ASSERT_FALSE(printed.partials.empty()) << r.output;
        EXPECT_EQ(printed.partials.back(), family.text);
    }

    const Outcome list = runProgram("solvane-stream --list");
    EXPECT_EQ(list.status, 0);
    // --list prints exactly one line per variant.
    EXPECT_EQ(lines(list.output).size(), solvane::allStreamingModelVariants.size());
    EXPECT_NE(list.output.find("parakeet-unified-offline-15s"), std::string::npos);
    // An unknown variant name exits 2 and is quoted in the message.
    const Outcome unknown = runProgram("solvane-stream --variant Nemotron-560ms --download x.wav 2>&1");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.output.find("unknown variant \"Nemotron-560ms\""), std::string::npos) << unknown.output;
}

TEST(SolvaneStream, RejectsBadArgumentsAndUnreadableInput) {
    foundation::ScopedTemporaryDirectory dir("solvane-stream");
    EXPECT_EQ(runProgram("solvane-stream --help").status, 0);
    // No input file is a usage error.
    EXPECT_EQ(runProgram("solvane-stream 2>&1").status, 2);
    // A chunk size outside 160, 320 and 1280 is a usage error, even with a valid input.
    const Outcome chunk = runProgram("solvane-stream --chunk 640 --download x.wav 2>&1");
    EXPECT_EQ(chunk.status, 2);
    EXPECT_NE(chunk.output.find("--chunk takes 160, 320 or 1280"), std::string::npos);
    // --download is the package's models folder, also the default: not with --model-dir.
    EXPECT_EQ(runProgram("solvane-stream --download --model-dir " + dir.path().string() + " x.wav 2>&1").status, 2);
    const Outcome missing = runProgram("solvane-stream --model-dir " + dir.path().string() + " " +
                                       (dir.path() / "none.wav").string() + " 2>&1");
    // A missing WAV exits 4, and the message is prefixed with the program name.
    EXPECT_EQ(missing.status, 4); // input unreadable
    EXPECT_NE(missing.output.find("solvane-stream: "), std::string::npos) << missing.output;
}

// Runs the sliding-window mode on tone bundles, both plainly and with a vocabulary file. Every
// unreadable vocabulary must exit 4 with a precise message, a damaged model vocabulary must exit
// 3, and unused settings must be warned about once.
TEST(SolvaneStream, SlidingWindowPrintsEveryWindowBoostsAVocabularyAndRefusesAnUnreadableOne) {
    namespace fs = std::filesystem;
    foundation::ScopedTemporaryDirectory dir("solvane-stream-sliding");
    const std::string models = (dir.path() / "Solvane" / "Models").string();
    const std::string wav = (dir.path() / "speech.wav").string(), vocabulary = (dir.path() / "terms.txt").string();
    // The CTC models come from their default folder, below the data home.
    const auto withData = [&](const std::string& command) {
        // Runs without --model-dir find the bundles in the default folder under XDG_DATA_HOME,
        // that is dir/Solvane/Models.
        const auto ran = ondrel::test::runShellCommand("XDG_DATA_HOME=" + dir.path().string() + " " +
                                                       std::string(ONDREL_BIN_DIR) + "/" + command);
        return Outcome{ran.status, ran.output};
    };
    ASSERT_EQ(
        runProgram("make-tone-bundle " + models + "/parakeet-tdt-0.6b-v3 --family tdt --mary-gold").status,
        0);
    // "mari gold", "mary gold", "mari gold" as tones: about 4 s, so one window, volatile (under 10 s).
    const Outcome made =
        runProgram("make-tone-bundle " + models + "/parakeet-ctc-110m-coreml --family ctc --wav " + wav +
                   " --say 0,1,2,3,0,1");
    ASSERT_EQ(made.status, 0) << made.output;
    // The vocabulary as plain text is one term per line.
    std::ofstream(vocabulary) << "Marigold\n";

    const Outcome plain =
        runProgram("solvane-stream --sliding-window --model-dir " + models + "/parakeet-tdt-0.6b-v3 " + wav);
    ASSERT_EQ(plain.status, 0) << plain.output;
    const auto printed = lines(plain.output);
    ASSERT_GE(printed.size(), 3u) << plain.output;
    // The single window of short audio is printed as volatile, followed by the final text.
    EXPECT_EQ(printed[0].rfind("volatile ", 0), 0u) << plain.output;
    EXPECT_NE(printed[0].find(" mary gold mary gold mary gold"), std::string::npos) << plain.output;
    EXPECT_EQ(printed[1], "final mary gold mary gold mary gold");

    // A vocabulary is boosted in confirmed windows only: with 4 s of audio none is, and the text stays.
    const Outcome boosted = withData("solvane-stream --sliding-window --vocabulary " + vocabulary + " " + wav);
    // No window is confirmed in 4 s of audio, so the term is never applied and the text keeps
    // "mary gold".
    ASSERT_EQ(boosted.status, 0) << boosted.output;
    EXPECT_NE(boosted.output.find("final mary gold mary gold mary gold"), std::string::npos)
        << boosted.output;

    // Long enough to confirm (30 s): the term is read where its own tones are.
    const Outcome longer =
        runProgram("make-tone-bundle " + models + "/parakeet-ctc-110m-coreml --family ctc --wav " + wav +
                   " --say 4,6,0,1,6,4,6,5,4,2,3,6,5,6,4,6,5,6,4,5,6,0,1,6,4,6,5,6,2,3,5,6,5,4,6,4,"
                   "6,5,0,1,6,4,5,2,3,4");
    // The same WAV path is rewritten with about 30 s of tones, enough for windows to be confirmed.
    ASSERT_EQ(longer.status, 0) << longer.output;
    const Outcome confirmed = withData("solvane-stream --sliding-window --vocabulary " + vocabulary + " " + wav);
    ASSERT_EQ(confirmed.status, 0) << confirmed.output;
    const auto windows = lines(confirmed.output);
    // Three confirmed windows, then the final line, then one more line that is not checked.
    ASSERT_EQ(windows.size(), 5u) << confirmed.output;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(windows[i].rfind("confirmed ", 0), 0u) << windows[i];
    // Only some "mary gold" runs become Marigold, because the term applies where its own tones
    // are.
    EXPECT_EQ(windows[3], "final sol ti Marigold ti sol ti la sol mary gold ti la ti sol ti la ti sol la ti Marigold "
                          "ti sol ti la ti mary gold la ti la sol ti sol ti la Marigold ti sol la mary gold sol");

    // A vocabulary that cannot be read is refused input naming it; a damaged CTC file is the models' fault.
    const fs::path broken = dir.path() / "broken.json", huge = dir.path() / "huge.txt";
    const fs::path array = dir.path() / "array.json", other = dir.path() / "other.json";
    std::ofstream(broken) << "{\"terms\": [";
    std::ofstream(array) << "[\"Marigold\"]\n";
    std::ofstream(other) << "{\"x\": 1}\n";
    std::ofstream(huge) << "Marigold\n";
    // Padding the file to 17 MB puts it over the 16 MB limit named in the expected message.
    fs::resize_file(huge, 17 * 1024 * 1024);
    // Terms no window can hear: too many characters to be tokenized at all, or too many tokens.
    const fs::path longTerm = dir.path() / "long.txt", manyTokens = dir.path() / "many.json";
    // The term is on the second line, so the message names term 2.
    std::ofstream(longTerm) << "Marigold\n" << std::string(100000, 'a') << "\n";
    std::string phrase;
    for (int i = 0; i < 100; ++i)
        phrase += i == 0 ? "Marigold" : " Marigold";
    // One hundred words of Marigold are expected to come to 200 tokens, over the 188 the CTC model
    // can emit.
    std::ofstream(manyTokens) << "{\"terms\": [{\"text\": \"" << phrase << "\"}]}";
    // Each row's output must hold "solvane-stream: " followed by its message. The rows cover a
    // missing file, a directory, truncated JSON, a JSON array, an object without "terms", an
    // oversized file, an overlong term and too many tokens.
    const struct {
        std::string file;
        int status;
        std::string says;
    } refused[] = {
        {(dir.path() / "none.txt").string(), 4, "cannot read " + (dir.path() / "none.txt").string()},
        {dir.path().string(), 4, "cannot read " + dir.path().string() + ": not a regular file"},
        {broken.string(), 4, broken.string() + ": it begins with \"{\" but cannot be read as JSON (not valid JSON"},
        {array.string(), 4, array.string() + ": it holds a JSON array, not the vocabulary's JSON object"},
        {other.string(), 4, other.string() + ": not a vocabulary: \"terms\" is missing"},
        {huge.string(), 4, "cannot read " + huge.string() + ": 17.0 MB, more than the 16.0 MB"},
        {longTerm.string(), 4,
         longTerm.string() + ": term 2 is 100000 characters, longer than the 188 tokens the CTC model can emit"},
        {manyTokens.string(), 4, manyTokens.string() + ": term 1 is 200 tokens, longer than the 188 tokens"},
    };
    for (const auto& row : refused) {
        const Outcome ran =
            withData("solvane-stream --sliding-window --vocabulary " + row.file + " " + wav + " 2>&1");
        EXPECT_EQ(ran.status, row.status) << row.file << "\n" << ran.output;
        EXPECT_NE(ran.output.find("solvane-stream: " + row.says), std::string::npos) << ran.output;
    }
    // Keys that boosting does not read are kept, and a setting other than the default is said to be unused,
    // once; defaults pass silently.
    const fs::path keys = dir.path() / "keys.json", defaults = dir.path() / "defaults.json";
    // alpha 0 and minCtcScore 5 are expected in the warning. minSimilarity 0.6 is not named in it.
    std::ofstream(keys) << R"({"terms": [{"text": "Marigold"}], "alpha": 0, "minCtcScore": 5, "minSimilarity": 0.6})";
    // These values are the defaults, so no warning is expected.
    std::ofstream(defaults) << R"({"terms": [{"text": "Marigold"}], "alpha": 0.5, "minCombinedConfidence": 0.54})";
    const Outcome unused = withData("solvane-stream --sliding-window --vocabulary " + keys.string() + " " + wav + " 2>&1");
    EXPECT_EQ(unused.status, 0) << unused.output;
    const std::string warning = "Vocabulary settings kept but not used by boosting (it does not read them): alpha 0.0, "
                                "minCtcScore 5.0\n";
    EXPECT_NE(unused.output.find(warning), std::string::npos) << unused.output;
    // The first and last positions are the same, so the warning appears only once.
    EXPECT_EQ(unused.output.find(warning), unused.output.rfind(warning)) << unused.output;
    const Outcome standard =
        withData("solvane-stream --sliding-window --vocabulary " + defaults.string() + " " + wav + " 2>&1");
    EXPECT_EQ(standard.status, 0) << standard.output;
    EXPECT_EQ(standard.output.find("not used by boosting"), std::string::npos) << standard.output;

    const fs::path ctcVocabulary = fs::path(models) / "parakeet-ctc-110m-coreml" / "vocab.json";
    // Truncates the CTC model's own vocabulary, which is then blamed on the models with exit 3,
    // not on the input.
    std::ofstream(ctcVocabulary) << "{";
    const Outcome damaged =
        withData("solvane-stream --sliding-window --vocabulary " + vocabulary + " " + wav + " 2>&1");
    EXPECT_EQ(damaged.status, 3) << damaged.output;
    EXPECT_NE(damaged.output.find(ctcVocabulary.string() + ": not valid JSON"),
              std::string::npos)
        << damaged.output;

    const Outcome stray =
        runProgram("solvane-stream --vocabulary " + vocabulary + " --download " + wav + " 2>&1");
    // --vocabulary without --sliding-window is a usage error, exit 2.
    EXPECT_EQ(stray.status, 2);
    EXPECT_NE(stray.output.find("go with --sliding-window"), std::string::npos) << stray.output;
}

} // namespace
