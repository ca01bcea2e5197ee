// Start-up of the engine program in-process: fatal cases and exit statuses, the language line on
// standard error, the recognizer calls of start-up, warm-up failure, "ready", the end of input.
#include "OndrelNemotron/Support/LoopHarness.hpp"
#include "OndrelNemotronCore/OndrelNemotronMain.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace ondrel_nemotron::test {
namespace {

using foundation::Json;
using Events = std::vector<Json>;

// Lends the test's recognizer to the program, which owns (and destroys) what the factory returns.
class LentRecognizer : public DictationRecognizer {
public:
    // Holds only a reference, and every method forwards to it. Destroying the wrapper leaves the
    // test's recognizer intact, so its recorded calls can be checked after `main` returns; that
    // recognizer must outlive the run.
    explicit LentRecognizer(ScriptedRecognizer& r) : r_(r) {}
    void loadModels(const std::filesystem::path& from) override { r_.loadModels(from); }
    std::string process(const PcmBuffer& b) override { return r_.process(b); }
    void reset() override { r_.reset(); }
    void setPartialCallback(PartialCallback c) override { r_.setPartialCallback(std::move(c)); }
    std::string getPartialTranscript() override { return r_.getPartialTranscript(); }
    std::string finish() override { return r_.finish(); }
    void cleanup() override { r_.cleanup(); }
    void setLanguage(const std::optional<std::string>& l) override { r_.setLanguage(l); }
    std::optional<std::string> detectedLanguage() override { return r_.detectedLanguage(); }

private:
    ScriptedRecognizer& r_;
};

struct ProgramRun {
    // -1 until `main` returns. `kind` and `units` stay empty unless the factory was called.
    int status = -1;
    Events events;
    std::string stderrText;
    std::optional<Engine::Kind> kind;
    std::optional<ComputeUnitChoice> units;
};

std::string readAll(int fd) {
    std::string out;
    char buffer[65536];
    // Reads until end of file or an error, so every write end must already be closed, or this
    // blocks.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// `output`: standard output in place of a pipe (its events are not collected).
ProgramRun runMain(ScriptedRecognizer& recognizer, Arguments arguments, const std::string& input = "",
                   std::optional<int> output = std::nullopt) {
    // `main` runs on this thread, so the whole input is written before it starts. Both pipes are
    // raised to 1 MiB so neither side blocks without a reader; larger input would block here.
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    ::fcntl(in[1], F_SETPIPE_SZ, 1 << 20);
    ::fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    ProgramRun run;
    // The program name goes in front as the first argument.
    arguments.insert(arguments.begin(), "OndrelNemotron");
    run.status = OndrelNemotronMain::main(
        arguments,
        [&](Engine::Kind kind, const ComputeUnitChoice& units) {
            // Records what the program chose for the recognizer it asks for.
            run.kind = kind;
            run.units = units;
            return std::make_unique<LentRecognizer>(recognizer);
        },
        {in[0], output.value_or(out[1]), err[1]});
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    const std::string text = readAll(out[0]);
    // Each line-feed-ended line is parsed as one event; trailing text without a line feed is
    // dropped.
    for (std::size_t start = 0, feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1)
        run.events.push_back(Json::parse(text.substr(start, feed - start)));
    run.stderrText = readAll(err[0]);
    return run;
}

const Json readyGpu = {{"type", "ready"}, {"chunk_ms", 560}, {"compute_units", "gpu"}};

TEST(Startup, MissingModelDirectoryIsFatalWithStatus2AndNothingElse) {
    // The second list has `--model-dir` as its last argument with no value.
    for (const auto& arguments : {Arguments{}, Arguments{"--language", "auto", "--model-dir"}}) {
        ScriptedRecognizer recognizer;
        const ProgramRun run = runMain(recognizer, arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.events, (Events{{{"type", "fatal"}, {"error", "Missing --model-dir"}}}));
        EXPECT_EQ(run.stderrText, "");
        EXPECT_FALSE(run.kind.has_value()); // no recognizer was made
    }
}

TEST(Startup, ALoadFailureIsFatalWithStatus3AndNoLanguageLine) {
    ScriptedRecognizer recognizer;
    // The scripted `loadModels` fails with this message, which becomes the fatal error as it
    // stands.
    recognizer.loadError = "Model folder not found: /nowhere";
    const ProgramRun run = runMain(recognizer, {"--model-dir", "/nowhere"}, "{\"type\":\"ping\"}\n");
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.events, (Events{{{"type", "fatal"}, {"error", "Model folder not found: /nowhere"}}}));
    EXPECT_EQ(run.stderrText, "");
    // Only `loadModels` was called, with no `cleanup` after the failed load.
    EXPECT_EQ(recognizer.calls, std::vector<std::string>{"loadModels"}); // no cleanup
}

TEST(Startup, EnglishStartUpWarmsUpResetsAndIsReadyBeforeReadingInput) {
    ScriptedRecognizer recognizer;
    // " EN " is trimmed and matched without regard to case. The ping has no line feed yet is
    // answered.
    const ProgramRun run = runMain(recognizer, {"--model-dir", "m", "--language", " EN "}, "{\"type\":\"ping\"}");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.kind, Engine::Kind::english);
    EXPECT_EQ(run.stderrText, "[nemotron] language: en (English-only model)\n");
    EXPECT_EQ(run.events, (Events{readyGpu, {{"type", "pong"}}}));
    // Start-up warms up with one 8960-sample chunk, then resets, all before `ready`. `cleanup`
    // comes when input ends.
    EXPECT_EQ(recognizer.changingCalls(),
              (std::vector<std::string>{"loadModels", "process(8960)", "reset", "cleanup"}));
}

TEST(Startup, MultilingualStartUpSetsTheRequestedLanguageAndSaysSo) {
    struct Case {
        Arguments arguments;
        std::string languageCall;
        std::string line;
    };
    // " Auto " becomes `setLanguage` with no language. A code such as `hi-IN` is passed through,
    // and both are set before the warm-up.
    const std::vector<Case> cases = {
        {{"--model-dir", "m", "--language", " Auto "}, "setLanguage(none)",
         "[nemotron] language: auto (multilingual model)\n"},
        {{"--model-dir", "m", "--language", "hi-IN"}, "setLanguage(hi-IN)",
         "[nemotron] language: hi-IN (multilingual model)\n"},
    };
    for (const auto& c : cases) {
        ScriptedRecognizer recognizer;
        const ProgramRun run = runMain(recognizer, c.arguments);
        EXPECT_EQ(run.kind, Engine::Kind::multilingual);
        EXPECT_EQ(run.stderrText, c.line);
        EXPECT_EQ(run.events, Events{readyGpu});
        EXPECT_EQ(recognizer.changingCalls(), (std::vector<std::string>{"loadModels", c.languageCall,
                                                                         "process(8960)", "reset", "cleanup"}));
    }
}

TEST(Startup, AFailedWarmUpIsReportedAndReadyFollowsWithoutAReset) {
    ScriptedRecognizer recognizer;
    // Only the next `process` call, the warm-up, fails.
    recognizer.nextProcessError = "ASR processing failed: encoder";
    const ProgramRun run = runMain(recognizer, {"--model-dir", "m", "--compute-units", "ANE"});
    EXPECT_EQ(run.events, (Events{{{"type", "warm_error"}, {"error", "ASR processing failed: encoder"}},
                                  {{"type", "ready"}, {"chunk_ms", 560}, {"compute_units", "ane"}}}));
    // `ANE` is lower-cased for the recognizer's choice and for the `ready` event.
    EXPECT_EQ(run.units, (ComputeUnitChoice{true, "ane"}));
    // With a failed warm-up there is no `reset`.
    EXPECT_EQ(recognizer.changingCalls(), (std::vector<std::string>{"loadModels", "process(8960)", "cleanup"}));
}

TEST(Startup, EndOfInputMidSessionCleansUpAndEndsWithStatus0WithoutAnEvent) {
    ScriptedRecognizer recognizer;
    // Lines end with CRLF. One whole chunk gives one partial; end of input adds no final.
    const std::string input = commandLine("start", "A") + "\r\n" + audioLine("A", 0.3f, 8960) + "\r\n";
    const ProgramRun run = runMain(recognizer, {"--model-dir", "m"}, input);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.events, (Events{readyGpu,
                                  {{"type", "started"}, {"session", "A"}},
                                  {{"type", "partial"}, {"session", "A"}, {"text", "three"}}}));
    EXPECT_EQ(recognizer.changingCalls().back(), "cleanup");
}

// Events that cannot be written (a full disk) are lost work: the program stops, says why on standard error
// and ends with status 1, never 0. A host that closed the pipe is covered with the process tests (status 0).
TEST(Startup, AnOutputThatTakesNoEventsEndsWithStatus1AndSaysWhy) {
    // Runs with an empty input and with a ping plus shutdown.
    for (const std::string input : {"", "{\"type\":\"ping\"}\n{\"type\":\"shutdown\"}\n"}) {
        ScriptedRecognizer recognizer;
        // Writes to `/dev/full` fail with "No space left on device".
        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        const ProgramRun run = runMain(recognizer, {"--model-dir", "m"}, input, full);
        ::close(full);
        EXPECT_EQ(run.status, 1) << input;
        EXPECT_EQ(run.stderrText, "[nemotron] language: en (English-only model)\n"
                                  "[nemotron] cannot write events to standard output: No space left on device\n");
        // `cleanup` still runs after the write failure.
        EXPECT_EQ(recognizer.changingCalls().back(), "cleanup");
    }
}

TEST(Startup, LinesAfterShutdownAreNeverRead) {
    ScriptedRecognizer recognizer;
    const ProgramRun run = runMain(recognizer, {"--model-dir", "m"},
                            "{\"type\":\"start\",\"session\":\"A\"}\n{\"type\":\"shutdown\"}\n{\"type\":\"ping\"}\n");
    EXPECT_EQ(run.status, 0);
    // `shutdown` during an active session gives no final, and the ping after it is never answered.
    EXPECT_EQ(run.events, (Events{readyGpu, {{"type", "started"}, {"session", "A"}}, {{"type", "shutdown"}}}));
    EXPECT_EQ(recognizer.changingCalls().back(), "cleanup");
}

} // namespace
} // namespace ondrel_nemotron::test
