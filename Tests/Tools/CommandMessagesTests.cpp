// What the commands tell a user: each warning once, the reason of a refusal in the user's terms (no
// instructions meant for a developer), and --help texts that say what the commands do.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/CommandRun.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

TEST(CommandMessages, EachSaidOnceInTheUsersTerms) {
    foundation::ScopedTemporaryDirectory dir("command-messages");
    const fs::path cache = dir.path() / "cache";
    ASSERT_EQ(ondrel::test::runProgram("make-tone-bundle --family kokoro " +
                                       (cache / "solvane" / "Models").string() + " >/dev/null")
                  .status,
              0);
    const std::string kokoro = "XDG_CACHE_HOME=" + cache.string() + " CI=true " +
                               ondrel::test::bin("solvane-say --model kokoro --compute-units cpu-only ");
    const std::string out = " --out " + (dir.path() / "out.wav").string();
    const std::string transcribe = ondrel::test::bin("solvane-transcribe ");
    const std::string models = " --model-dir " + dir.path().string();
    const struct {
        std::string what;
        std::string command;
        int status;
        std::string once;  // said exactly once
        std::string never; // never said (when not empty)
    } cases[] = {
        // The phonemes are made once for the whole run: a word the G2P model cannot read is named once.
        {"Kokoro word without phonemes", kokoro + out + " 'hello \xC3\xB1\xC3\xB1 world'", 0,
         "G2P returned nil for word '\xC3\xB1\xC3\xB1'", ""},
        {"Kokoro words without phonemes, printed", kokoro + "--print-phonemes 'hello \xC3\xB1\xC3\xB1'", 0,
         "G2P returned nil for word '\xC3\xB1\xC3\xB1'", ""},
        {"Kokoro Japanese text", kokoro + "--variant japanese" + out + " konnichiwa", 2,
         "--variant japanese speaks phoneme text only: give it with --phonemes", "synthesizeFromPhonemes"},
        {"Cohere without --model-dir", transcribe + "--family cohere a.wav", 2,
         "--model-dir is required: cohere reads its models from the folder it names", "usage:"},
        {"standard input, tdt", transcribe + "-", 2, "not from standard input", "usage:"},
        {"standard input, tdt beside a file", transcribe + "a.wav -", 2, "not from standard input", "usage:"},
        {"standard input, cohere", transcribe + "--family cohere" + models + " -", 2,
         "not from standard input", "usage:"},
        {"standard input, sensevoice", transcribe + "--family sensevoice" + models + " -", 2,
         "not from standard input", "usage:"},
        {"standard input, paraformer", transcribe + "--family paraformer -", 2, "not from standard input",
         "usage:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto ran = ondrel::test::runShellCommand(c.command + " 2>&1");
        EXPECT_EQ(ran.status, c.status) << ran.output;
        EXPECT_EQ(occurrences(ran.output, c.once), 1u) << ran.output;
        if (!c.never.empty()) {
            EXPECT_EQ(ran.output.find(c.never), std::string::npos) << ran.output;
        }
    }
}

TEST(CommandMessages, HelpTextsSayWhatTheCommandsDo) {
    // The part of a --help text from one line to the next that starts with `end`.
    const auto section = [](const std::string& text, const std::string& begin, const std::string& end) {
        const std::size_t from = text.find(begin);
        if (from == std::string::npos) return std::string();
        return text.substr(from, text.find(end, from + begin.size()) - from);
    };
    const auto say = ondrel::test::runProgram("solvane-say --help");
    ASSERT_EQ(say.status, 0);
    // StyleTTS2 and Supertonic3 read the speech cache's Models folder, as Kokoro and PocketTTS do.
    for (const std::string model : {"styletts2", "supertonic3", "kokoro"}) {
        const std::string usage = section(say.output, "\n  --model " + model, "\n\n");
        ASSERT_FALSE(usage.empty()) << model;
        std::string modelsDir; // the option's text, its line breaks and indents as single blanks
        for (const char c : section(usage, "\n    --models-dir DIR", "\n    --")) {
            if (c != ' ' && c != '\n')
                modelsDir += c;
            else if (!modelsDir.empty() && modelsDir.back() != ' ')
                modelsDir += ' ';
        }
        EXPECT_NE(modelsDir.find("speech cache"), std::string::npos) << modelsDir;
        EXPECT_EQ(modelsDir.find("package's"), std::string::npos) << modelsDir;
    }
    // Every family of solvane-transcribe names the statuses it ends with: models (3) and audio (4) too.
    const auto transcribe = ondrel::test::runProgram("solvane-transcribe --help");
    ASSERT_EQ(transcribe.status, 0);
    EXPECT_EQ(occurrences(transcribe.output,
                          "Exit status: 0 done, 1 transcription failed, 2 bad arguments, 3 models "
                          "missing or unloadable,\n  4 audio unreadable.\n"),
              occurrences(transcribe.output, "Exit status:"))
        << transcribe.output;
    EXPECT_EQ(occurrences(transcribe.output, "Exit status:"), 3u);
}

} // namespace
