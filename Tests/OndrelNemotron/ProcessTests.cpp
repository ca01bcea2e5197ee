// The engine as a process: the real OndrelNemotron binary for its start-up failures, and the same
// program over the scripted recognizer (ScriptedOndrelNemotron) for sessions over real pipes, line
// endings, the end of input, a closed standard output and a run of malformed lines.
#include "OndrelNemotron/Support/LoopHarness.hpp"
#include "OndrelNemotron/Support/ProgramRun.hpp"
#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace ondrel_nemotron::test {
namespace {

using foundation::Json;
using Events = std::vector<Json>;

// The first event of a scripted run given no `--compute-units`: chunk length 560 ms, compute units
// `gpu`.
const Json readyGpu = {{"type", "ready"}, {"chunk_ms", 560}, {"compute_units", "gpu"}};

Json error(const std::string& session, const std::string& message) {
    // The session member is present even when empty, so `error("", ...)` matches an event whose
    // session is `""`.
    return {{"type", "error"}, {"session", session}, {"error", message}};
}
Json partial(const std::string& session, const std::string& text) {
    return {{"type", "partial"}, {"session", session}, {"text", text}};
}
Json finalEvent(const std::string& session, const std::string& text) {
    // A final event always carries both flags, false here. The comparison is whole-object, so an
    // expected final needs them too.
    return {{"type", "final"}, {"session", session}, {"text", text}, {"language_rejected", false},
            {"opening_repair", false}};
}

// Besides the status, this checks that no signal ended the run and that standard error holds no
// sanitizer or "runtime error" report. On failure it prints standard error.
void expectCleanExit(const ProgramResult& run, int status) {
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitStatus, status);
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
}

// Without `--model-dir`, or with it as the last argument and no value, the run gives status 2 and
// exactly one fatal event. The ping on input gets no answer and standard error stays empty.
TEST(EngineBinary, StartUpFailuresEndWithTheirStatusAndOneFatalEvent) {
    const std::string engine = binaryPath("OndrelNemotron");
    for (const auto& arguments : {std::vector<std::string>{}, std::vector<std::string>{"--language", "en", "--model-dir"}}) {
        const ProgramResult run = runProgram(engine, arguments, "{\"type\":\"ping\"}\n");
        expectCleanExit(run, 2);
        EXPECT_EQ(run.events(), (Events{{{"type", "fatal"}, {"error", "Missing --model-dir"}}}));
        EXPECT_EQ(run.err, "");
    }
    // A folder that does not exist gives status 3 and one non-empty fatal error, with no language
    // line on standard error.
    const ProgramResult run = runProgram(engine, {"--model-dir", "/nonexistent/ondrel-model"}, "");
    expectCleanExit(run, 3);
    const Events events = run.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "fatal");
    EXPECT_FALSE(events[0]["error"].get<std::string>().empty());
    EXPECT_EQ(run.err.find("[nemotron] language:"), std::string::npos);
}

// A model folder given by a relative path that is missing, empty or not a folder: status 3 and one fatal
// event that names the file it looked for once (never the folder joined to itself).
TEST(EngineBinary, AMissingOrEmptyModelFolderIsNamedOnce) {
    namespace fs = std::filesystem;
    // Every case lives in one temporary folder: one entry is never made, one is empty, one holds
    // only the encoder's `.mlmodelc` directory, and one is a plain file.
    foundation::ScopedTemporaryDirectory dir("ondrel-relative-models");
    fs::create_directories(dir.path() / "empty");
    fs::create_directories(dir.path() / "hollow" / "encoder" / "encoder_int8.mlmodelc");
    std::ofstream(dir.path() / "plain") << "x";
    // The engine is given the folder relative to the current directory; the assert makes sure the
    // path really is relative.
    const fs::path relative = fs::relative(dir.path(), fs::current_path());
    ASSERT_TRUE(relative.is_relative());
    // `says` is the text that must follow the folder path directly in the error.
    const struct {
        const char* folder;
        std::string says;
    } cases[] = {
        {"missing", "/encoder/encoder_int8.mlmodelc: model folder does not exist"},
        {"empty", "/encoder/encoder_int8.mlmodelc: model folder does not exist"},
        {"plain", "/encoder/encoder_int8.mlmodelc: model folder does not exist"},
        {"hollow", "/encoder/encoder_int8.mlmodelc/coremldata.bin: missing coremldata.bin"},
    };
    for (const auto& c : cases) {
        const std::string folder = (relative / c.folder).string();
        const ProgramResult run = runProgram(binaryPath("OndrelNemotron"), {"--model-dir", folder}, "{\"type\":\"ping\"}\n");
        expectCleanExit(run, 3);
        const Events events = run.events();
        ASSERT_EQ(events.size(), 1u) << c.folder;
        const std::string error = events[0]["error"].get<std::string>();
        // The first place the folder appears must be where folder plus suffix appears. With folder
        // `rel/hollow`, the error must show
        // `rel/hollow/encoder/encoder_int8.mlmodelc/coremldata.bin: missing coremldata.bin` at
        // that spot.
        EXPECT_EQ(error.find(folder + c.says), error.find(folder)) << error;
        // Without this check, two `npos` results would let the line above pass when the suffix is
        // absent.
        EXPECT_NE(error.find(folder + c.says), std::string::npos) << error;
        // No second copy of the folder path may appear after the first, so a folder joined to
        // itself fails.
        EXPECT_EQ(error.find(folder, error.find(folder) + 1), std::string::npos) << error;
    }
}

// `--help`, and `-h` after other options, both print the usage and give status 0 with empty
// standard error.
TEST(EngineBinary, HelpPrintsTheUsageAndExitsZero) {
    for (const auto& arguments :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"--model-dir", "/x", "-h"}}) {
        const ProgramResult run = runProgram(binaryPath("OndrelNemotron"), arguments, "");
        expectCleanExit(run, 0);
        // `rfind` at position 0 tests that the output starts with the usage line.
        EXPECT_EQ(run.out.rfind("Usage: OndrelNemotron --model-dir <folder> [options]\n", 0), 0u) << run.out;
        for (const char* part : {"--compute-units", "--language", "--allowed-languages", "SOLVANE_ENCODER_CU",
                                 "Exit status", "\n  1  events could not be written", "\n  3  the model folder is missing"})
            EXPECT_NE(run.out.find(part), std::string::npos) << part;
        EXPECT_EQ(run.err, "");
    }
    // As the value of an option it is no request for help: here it is the (missing) model folder.
    const ProgramResult run = runProgram(binaryPath("OndrelNemotron"), {"--model-dir", "--help"}, "");
    // Here `--help` is taken as the value of `--model-dir`, a folder that does not exist, so the
    // status is 3.
    expectCleanExit(run, 3);
    ASSERT_EQ(run.events().size(), 1u);
    EXPECT_EQ(run.events()[0]["type"], "fatal");
}

// Each test gets its own empty model folder. A test may put files into it before `run`, as
// `fail-warm` does.
class ScriptedEngine : public ::testing::Test {
protected:
    foundation::ScopedTemporaryDirectory models{"ondrel-scripted-models"};
    ProgramResult run(const std::string& input, std::vector<std::string> arguments = {},
                      const ProgramOptions& options = {}) {
        // `arguments` is a copy; the model folder goes first and the test's own options follow.
        arguments.insert(arguments.begin(), {"--model-dir", models.path().string()});
        return runProgram(binaryPath("ScriptedOndrelNemotron"), arguments, input, options);
    }
};

// 20 ms frames (320 samples) of one level; 28 of them make one 0.56 s chunk, i.e. one word.
std::vector<std::string> frames(const std::string& session, float level, int count) {
    return std::vector<std::string>(static_cast<std::size_t>(count), audioLine(session, level, 320));
}

// Each step pairs an input line with the events it must cause. Everything is sent in one pipe
// write and compared as one sequence after `ready`, so a missing or extra event anywhere fails.
TEST_F(ScriptedEngine, ProtocolSessionOverPipes) {
    struct Step {
        std::string line;
        Events events;
    };
    // Lines that are empty, an array, a wrong-case type, audio with no session, or a start without
    // a session each get one error. A start ending in `\r` is still accepted.
    std::vector<Step> steps = {
        {"", {{{"type", "error"}, {"error", "Invalid command"}}}},
        {"[\"start\"]", {{{"type", "error"}, {"error", "Invalid command"}}}},
        {R"({"type":"Start","session":"s"})", {error("s", "Unknown command Start")}},
        {R"({"type":"ping","session":"s"})", {{{"type", "pong"}}}},
        {R"({"type":"audio","session":"s","audio":"AAAA"})", {error("s", "Audio session is not active")}},
        {R"({"type":"warm"})", {{{"type", "warmed"}}}},
        {R"({"type":"start"})", {error("", "Start requires a session")}},
        {commandLine("start", "s1") + "\r", {{{"type", "started"}, {"session", "s1"}}}},
    };
    // 27 frames are 8640 samples, one frame short of a chunk, so no event yet. The 28th frame
    // (next step) completes 8960 samples, and level 0.3 yields "three".
    for (const auto& line : frames("s1", 0.3f, 27)) steps.push_back({line, {}});
    steps.push_back({audioLine("s1", 0.3f, 320) + "\r", {partial("s1", "three")}});
    // A warm during the session is answered with `warmed`; the later frames still feed `s1`.
    steps.push_back({R"({"type":"warm"})", {{{"type", "warmed"}}}});
    steps.push_back({R"({"type":"audio","session":"s1","audio":"AAAA AAAA"})", {error("s1", "Audio session is not active")}});
    // Six bytes are not a whole number of 4-byte samples.
    steps.push_back({audioLine("s1", std::vector<std::uint8_t>(6, 0)), {error("s1", "Audio payload is not Float32 aligned")}});
    // Cancelling another session is answered for that session and leaves `s1` running.
    steps.push_back({commandLine("cancel", "other"), {{{"type", "cancelled"}, {"session", "other"}}}});
    for (const auto& line : frames("s1", 0.5f, 28)) steps.push_back({line, {}});
    // The second chunk's partial arrives with its 28th frame only, so it is attached to the last
    // step. The text adds up to "three five".
    steps.back().events = {partial("s1", "three five")};
    // Five frames are 1600 samples, less than a chunk. `finish` flushes them, so "seven" appears
    // only in the final.
    for (const auto& line : frames("s1", 0.7f, 5)) steps.push_back({line, {}});
    steps.push_back({commandLine("finish", "s1"), {finalEvent("s1", "three five seven")}});
    // After its final, `s1` is inactive for both finish and audio.
    steps.push_back({commandLine("finish", "s1"), {error("s1", "Finish session is not active")}});
    steps.push_back({audioLine("s1", 0.3f, 320), {error("s1", "Audio session is not active")}});
    steps.push_back({commandLine("start", "s2"), {{{"type", "started"}, {"session", "s2"}}}});
    // A cancel without a session is answered with an empty session. The failed `finish` on the
    // next step shows it also ended `s2`.
    steps.push_back({R"({"type":"cancel"})", {{{"type", "cancelled"}, {"session", ""}}}});
    steps.push_back({commandLine("finish", "s2"), {error("s2", "Finish session is not active")}});
    // Cancelling a session that is no longer active is still answered with `cancelled`.
    steps.push_back({commandLine("cancel", "s2"), {{{"type", "cancelled"}, {"session", "s2"}}}});
    steps.push_back({commandLine("start", "s3"), {{{"type", "started"}, {"session", "s3"}}}});
    steps.push_back({commandLine("cancel", "s3"), {{{"type", "cancelled"}, {"session", "s3"}}}});
    steps.push_back({commandLine("start", "s4"), {{{"type", "started"}, {"session", "s4"}}}});
    // One line of 8960 samples is a whole chunk, so its partial comes at once.
    steps.push_back({audioLine("s4", 0.2f, 8960), {partial("s4", "two")}});
    steps.push_back({R"({"type":"shutdown"})", {{{"type", "shutdown"}}}});
    // Lines after `shutdown` get no answer.
    steps.push_back({R"({"type":"ping"})", {}}); // never read

    std::string input;
    Events expected{readyGpu};
    for (const auto& step : steps) {
        input += step.line + "\n";
        expected.insert(expected.end(), step.events.begin(), step.events.end());
    }
    const ProgramResult result = run(input);
    expectCleanExit(result, 0);
    EXPECT_EQ(result.events(), expected);
    // On success, standard error holds only the language line.
    EXPECT_EQ(result.err, "[nemotron] language: en (English-only model)\n");
}

// The final `finish` has no line feed, yet it is served. End of input then gives status 0.
TEST_F(ScriptedEngine, TheLastLineWithoutALineFeedIsServedThenTheEndOfInputEndsCleanly) {
    const std::string input = commandLine("start", "A") + "\n" + audioLine("A", 0.4f, 8960) + "\n" +
                              commandLine("finish", "A");
    const ProgramResult result = run(input);
    expectCleanExit(result, 0);
    EXPECT_EQ(result.events(), (Events{readyGpu, {{"type", "started"}, {"session", "A"}}, partial("A", "four"),
                                       finalEvent("A", "four")}));
}

TEST_F(ScriptedEngine, EndOfInputMidSessionWritesNothingMore) {
    // 100 samples are less than a chunk and no `finish` follows, so end of input adds no event.
    const ProgramResult result = run(commandLine("start", "A") + "\n" + audioLine("A", 0.4f, 100) + "\n");
    expectCleanExit(result, 0);
    EXPECT_EQ(result.events(), (Events{readyGpu, {{"type", "started"}, {"session", "A"}}}));
}

TEST_F(ScriptedEngine, AWarmUpFailureIsReportedBeforeReady) {
    // A `fail-warm` file in the model folder makes the scripted warm-up fail. That gives
    // `warm_error`, then `ready` with the requested `ane`, and still status 0.
    std::ofstream(models.path() / "fail-warm") << "";
    const ProgramResult result = run("", {"--compute-units", "ane"});
    expectCleanExit(result, 0);
    EXPECT_EQ(result.events(), (Events{{{"type", "warm_error"}, {"error", "ASR processing failed: warm-up"}},
                                       {{"type", "ready"}, {"chunk_ms", 560}, {"compute_units", "ane"}}}));
}

TEST_F(ScriptedEngine, AClosedStandardOutputEndsTheProgramCleanly) {
    std::string input;
    // 2000 pings give many events to write after standard output is closed. The run must still end
    // with status 0 and no signal.
    for (int i = 0; i < 2000; ++i) input += "{\"type\":\"ping\"}\n";
    const ProgramResult result = run(input, {}, {.closeStdoutAtOnce = true});
    expectCleanExit(result, 0);
}

// Lines of every shape, seeded: each is answered (audio may be silent) and the engine keeps serving.
std::string randomLine(std::mt19937& rng) {
    // `pick(n)` draws uniformly from 0 to n-1 out of the shared seeded generator.
    auto pick = [&](auto n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    static const std::vector<std::string> types = {"start", "audio", "finish", "cancel", "warm", "ping",
                                                   "START", "", "shutdownx", "audio "};
    // Session values include a number, null, an array, an empty string and a UTF-8 accented
    // string.
    static const std::vector<Json> sessions = {"A", "B", "", 7, nullptr, Json::array(), "caf\xC3\xA9"};
    switch (pick(6)) {
    case 0: { // raw bytes, no line feed
        // Up to 299 random bytes; line feeds become spaces so the text stays one input line.
        std::string s(pick(300), '\0');
        for (auto& c : s) {
            c = static_cast<char>(pick(256));
            if (c == '\n') c = ' ';
        }
        return s;
    }
    case 1: { // a command with random members
        Json command = Json::object();
        // One command in ten has no type and one in four has no session.
        if (pick(10) != 0) command["type"] = types[pick(types.size())];
        if (pick(4) != 0) command["session"] = sessions[pick(sessions.size())];
        switch (pick(6)) {
        // Audio from level 0.0 to 1.1 with up to 999 samples. A payload holding a newline (escaped
        // by `dump`), bytes not a multiple of 4, a number, or characters outside base64 may appear
        // instead.
        case 0: command["audio"] = foundation::base64::encode(samplesBytes(0.1f * static_cast<float>(pick(12)), pick(1000))); break;
        case 1: command["audio"] = "AAAA\nAAAA"; break;
        case 2: command["audio"] = foundation::base64::encode(std::vector<std::uint8_t>(pick(20), 1)); break;
        case 3: command["audio"] = 12; break;
        case 4: command["audio"] = "@@@@"; break;
        default: break;
        }
        std::string line = command.dump();
        // One line in five ends with `\r`.
        if (pick(5) == 0) line += "\r";
        return line;
    }
    case 2: { // a valid command cut short
        const std::string line = audioLine("A", 0.3f, pick(100));
        // An audio line cut at a random length, possibly to nothing.
        return line.substr(0, pick(line.size()));
    }
    // Up to 399 opening brackets, then up to 399 closing ones, whose counts need not match.
    case 3: return std::string(pick(400), '[') + std::string(pick(400), ']');
    // A type of x's, usually up to 299 long. One time in 500 it is 20000 to 99999 long.
    case 4: return "{\"type\":\"" + std::string(pick(500) == 0 ? 20000 + pick(80000) : pick(300), 'x') + "\"}";
    default: {
        // Fixed edge cases: a bare null, an overflowing number, a lone surrogate, a duplicate key,
        // a NUL escape, blanks only, and an object as session.
        const std::vector<std::string> fixed = {"null", "1e999", "\"\\ud800\"", "{\"type\":\"ping\",\"type\":5}",
                                                "{\"type\":\"\\u0000\"}", "   ", "{\"session\":{}}"};
        return fixed[pick(fixed.size())];
    }
    }
}

} // namespace

// Sends `count` seeded random lines, each followed by a marker command, then a ping, and checks that
// every line was answered (audio may be silent), the engine kept serving and ended cleanly.
void expectEveryLineAnswered(const std::string& binary, const std::string& modelDir, int count) {
    // A fixed seed gives the same lines each run, so a failure repeats.
    std::mt19937 rng(20261212);
    std::vector<std::string> lines;
    std::string input;
    for (int i = 0; i < count; ++i) {
        lines.push_back(randomLine(rng));
        // `mark` is an unknown command, so its error event fences off the answers to the line
        // before it.
        input += lines.back() + "\n{\"type\":\"mark\"}\n"; // marks where the line's answer ends
    }
    input += "{\"type\":\"ping\"}\n";
    const ProgramResult result = runProgram(binary, {"--model-dir", modelDir}, input);
    expectCleanExit(result, 0);
    const Events events = result.events();
    ASSERT_FALSE(events.empty());
    const Json marker = error("", "Unknown command mark");
    // Index 0 is the `ready` event.
    std::size_t at = 1; // after "ready"
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::size_t answers = 0;
        while (at < events.size() && events[at] != marker) ++answers, ++at;
        ASSERT_LT(at, events.size()) << "no answer to the mark after line " << i;
        ++at;
        // Lines with an audio member may get no answer, since audio can fill no chunk.
        const bool mayBeSilent = lines[i].find("\"audio\"") != std::string::npos;
        if (!mayBeSilent) {
            EXPECT_GE(answers, 1u) << "line " << i << ": " << lines[i].substr(0, 200);
        }
        // More than two events for one line fails.
        EXPECT_LE(answers, 2u) << "line " << i;
    }
    // After the last marker only the pong may remain, proving the engine still served after all
    // the lines.
    EXPECT_EQ(Events(events.begin() + static_cast<std::ptrdiff_t>(at), events.end()), (Events{{{"type", "pong"}}}));
}

namespace {

TEST_F(ScriptedEngine, TenThousandRandomAndMalformedLinesAreEachAnsweredAndServingGoesOn) {
    // 10000 random lines, each followed by its marker.
    expectEveryLineAnswered(binaryPath("ScriptedOndrelNemotron"), models.path().string(), 10000);
}

} // namespace
} // namespace ondrel_nemotron::test
