// The real OndrelNemotron binary on the tone-model bundle: tone bursts dictated in 20 ms audio
// commands come back as known words, through the real recognizer, runtime and pipes.
#include "OndrelNemotron/Support/LoopHarness.hpp"
#include "OndrelNemotron/Support/ProgramRun.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/ToneBundle.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

namespace ondrel_nemotron::test {

// Called by the last test below with the engine binary, the bundle folder and 10,000 lines.
void expectEveryLineAnswered(const std::string& binary, const std::string& modelDir, int count);

namespace {

using foundation::Json;
using Events = std::vector<Json>;

// One tone bundle is written per suite and shared by every test through bundle(). Tests only read
// it; the load-error test damages private copies. folder_ is a static pointer so the directory
// outlives each test and is deleted once the suite ends.
class ToneBundleEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The bundle goes in a "bundle" subfolder, the same path that bundle() rebuilds.
        folder_ = new foundation::ScopedTemporaryDirectory("ondrel-tone-engine");
        ondrel::test::writeToneBundle(folder_->path() / "bundle");
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    static std::string bundle() { return (folder_->path() / "bundle").string(); }

    // The audio commands of the tone speech for `text`, 20 ms (320 samples) each.
    static std::vector<std::string> speechLines(const std::string& session, const std::string& text) {
        // Example: 1,000 samples become lines of 320, 320, 320 and 40 samples. Each float's four
        // bytes are copied as they sit in memory.
        const auto speech = ondrel::test::synthesizeToneSpeech(text);
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < speech.samples.size(); at += 320) {
            const std::size_t n = std::min<std::size_t>(320, speech.samples.size() - at);
            std::vector<std::uint8_t> bytes(n * 4);
            std::memcpy(bytes.data(), speech.samples.data() + at, bytes.size());
            lines.push_back(audioLine(session, bytes));
        }
        return lines;
    }

    static inline foundation::ScopedTemporaryDirectory* folder_ = nullptr;
};

Json started(const std::string& s) { return {{"type", "started"}, {"session", s}}; }

TEST_F(ToneBundleEngine, DictationSessionsOverPipes) {
    // The script mixes a CRLF ending after start, a second finish and late audio after s1 ends,
    // and warm and cancel in the middle of s2. It ends with a ping during s3 and a last line that
    // has no line feed.
    std::string input = "{\"type\":\"warm\"}\n" + commandLine("start", "s1") + "\r\n";
    for (const auto& line : speechLines("s1", "do re mi fa")) input += line + "\n";
    input += commandLine("finish", "s1") + "\n" + commandLine("finish", "s1") + "\n";
    input += audioLine("s1", 0.0f, 320) + "\n";
    input += commandLine("start", "s2") + "\n";
    for (const auto& line : speechLines("s2", "sol la")) input += line + "\r\n";
    input += "{\"type\":\"warm\"}\n{\"type\":\"cancel\"}\n";
    input += commandLine("start", "s3") + "\n";
    for (const auto& line : speechLines("s3", "ti do")) input += line + "\n";
    input += "{\"type\":\"ping\",\"session\":\"s3\"}\n" + commandLine("finish", "s3"); // no final line feed

    // No --compute-units is given, so the ready event reports the default "gpu".
    const ProgramResult run = runProgram(binaryPath("OndrelNemotron"), {"--model-dir", bundle()}, input);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "[nemotron] language: en (English-only model)\n");
    // Each tone word adds one partial, and the final repeats the last partial's text. The repeated
    // finish and the late audio get errors because s1 is no longer active. cancel answers with an
    // empty session, and s2 never gets a final. The last finish is handled although its line has
    // no feed.
    const Events expected = {
        {{"type", "ready"}, {"chunk_ms", 560}, {"compute_units", "gpu"}},
        {{"type", "warmed"}},
        started("s1"),
        {{"type", "partial"}, {"session", "s1"}, {"text", "do"}},
        {{"type", "partial"}, {"session", "s1"}, {"text", "do re"}},
        {{"type", "partial"}, {"session", "s1"}, {"text", "do re mi"}},
        {{"type", "partial"}, {"session", "s1"}, {"text", "do re mi fa"}},
        {{"type", "final"}, {"session", "s1"}, {"text", "do re mi fa"}, {"language_rejected", false},
         {"opening_repair", false}},
        {{"type", "error"}, {"session", "s1"}, {"error", "Finish session is not active"}},
        {{"type", "error"}, {"session", "s1"}, {"error", "Audio session is not active"}},
        started("s2"),
        {{"type", "partial"}, {"session", "s2"}, {"text", "sol"}},
        {{"type", "partial"}, {"session", "s2"}, {"text", "sol la"}},
        {{"type", "warmed"}},
        {{"type", "cancelled"}, {"session", ""}},
        started("s3"),
        {{"type", "partial"}, {"session", "s3"}, {"text", "ti"}},
        {{"type", "partial"}, {"session", "s3"}, {"text", "ti do"}},
        {{"type", "pong"}},
        {{"type", "final"}, {"session", "s3"}, {"text", "ti do"}, {"language_rejected", false},
         {"opening_repair", false}},
    };
    // events() throws on output without a trailing feed, so this also checks that the last event
    // line is complete.
    EXPECT_EQ(run.events(), expected);
}

TEST_F(ToneBundleEngine, ShutdownMidSessionWritesOnlyShutdown) {
    std::string input = commandLine("start", "s") + "\n";
    const auto lines = speechLines("s", "do re");
    // Only the first half of the speech is sent, so the session is still open when shutdown
    // arrives. The finish after it must not be acted on.
    for (std::size_t i = 0; i < lines.size() / 2; ++i) input += lines[i] + "\n";
    input += "{\"type\":\"shutdown\"}\n" + commandLine("finish", "s") + "\n";
    // "ane" is asked for here, so the ready event must report it.
    const ProgramResult run = runProgram(binaryPath("OndrelNemotron"), {"--model-dir", bundle(), "--compute-units", "ane"}, input);
    EXPECT_EQ(run.exitStatus, 0);
    const Events events = run.events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), (Json{{"type", "ready"}, {"chunk_ms", 560}, {"compute_units", "ane"}}));
    EXPECT_EQ(events.back(), (Json{{"type", "shutdown"}}));
    // Checked over all events, so no final appears even before the shutdown.
    for (const auto& event : events) EXPECT_NE(event["type"], "final");
}

// Refused input costs nothing: a payload holding a sample that is not a number or one of absurd magnitude
// (1e19), and a command line over
// 16 MiB (its bytes are skipped), are each answered with an error and the dictation around them is
// recognised as if they had never been sent.
TEST_F(ToneBundleEngine, NonFiniteSamplesAndOverLongLinesAreRefusedAndTheSessionGoesOn) {
    const auto lines = speechLines("s", "do re mi");
    // The otherwise silent 320-sample payload holds NaN at byte 40 (sample 10) and infinity at
    // byte 80 (sample 20).
    std::vector<std::uint8_t> nan(320 * 4, 0);
    const float notANumber = std::numeric_limits<float>::quiet_NaN(),
                infinity = std::numeric_limits<float>::infinity();
    std::memcpy(nan.data() + 40, &notANumber, 4);
    std::memcpy(nan.data() + 80, &infinity, 4);
    std::vector<std::uint8_t> huge(320 * 4, 0); // finite, but far past any real audio
    const float tooLoud = 1.0e19f;
    std::memcpy(huge.data() + 40, &tooLoud, 4);
    std::string input = commandLine("start", "s") + "\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The refused payloads are inserted a third of the way into the speech.
        if (i == lines.size() / 3) input += audioLine("s", nan) + "\n" + audioLine("s", huge) + "\n";
        // 17 MiB of spaces and a ping form one line, so the whole line is over the limit. That
        // ping gets no pong; only the last ping below is answered.
        if (i == 2 * lines.size() / 3) input += std::string(17 * 1024 * 1024, ' ') + "{\"type\":\"ping\"}\n";
        input += lines[i] + "\n";
    }
    input += commandLine("finish", "s") + "\n{\"type\":\"ping\"}\n";
    const ProgramResult run = runProgram(binaryPath("OndrelNemotron"), {"--model-dir", bundle()}, input);
    EXPECT_EQ(run.exitStatus, 0);
    Events events = run.events();
    // Partials are dropped because their number depends on chunk timing. The final text alone
    // shows that the refused lines added nothing.
    std::erase_if(events, [](const Json& e) { return e["type"] == "partial"; });
    const Events expected = {
        {{"type", "ready"}, {"chunk_ms", 560}, {"compute_units", "gpu"}},
        started("s"),
        {{"type", "error"},
         {"session", "s"},
         {"error", "Audio payload holds a sample that is not a finite number"}},
        {{"type", "error"},
         {"session", "s"},
         {"error", "Audio payload holds a sample above 1000 in magnitude (broken audio)"}},
        {{"type", "error"}, {"error", "Command line is longer than 16 MiB"}},
        {{"type", "final"},
         {"session", "s"},
         {"text", "do re mi"},
         {"language_rejected", false},
         {"opening_repair", false}},
        {{"type", "pong"}},
    };
    EXPECT_EQ(events, expected);
}

// Each damaged part of a bundle is named in the one fatal line; a tokenizer short of the model's ids
// still loads, with one warning that gives both counts.
TEST_F(ToneBundleEngine, LoadErrorsNameTheirFileAndAShortTokenizerIsWarnedAbout) {
    namespace fs = std::filesystem;
    // The temporary stream truncates the file, writes the text and closes at the end of the
    // statement.
    const auto overwrite = [](const fs::path& file, const std::string& text) { std::ofstream(file) << text; };
    // 200,000 nested brackets, far past the 512-level limit named in the expected errors.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    // Each case damages a fresh copy of the bundle. fatal is matched as a substring of the fatal
    // event's error, so the varying temporary path in front of it does not matter.
    const struct {
        std::string name;
        std::function<void(const fs::path&)> damage;
        std::string fatal; // part of the fatal event's error; empty: the engine starts
    } cases[] = {
        {"encoder",
         [&](const fs::path& b) { overwrite(b / "encoder/encoder_int8.mlmodelc/model.mil", "junk"); },
         "/encoder/encoder_int8.mlmodelc/model.mil:1: "},
        {"decoder", [](const fs::path& b) { fs::remove_all(b / "decoder.mlmodelc/weights"); },
         "/decoder.mlmodelc/"},
        {"joint", [&](const fs::path& b) { overwrite(b / "joint.mlmodelc/model.mil", "junk"); },
         "/joint.mlmodelc/model.mil:1: "},
        {"broken metadata", [&](const fs::path& b) { overwrite(b / "metadata.json", "{\"chunk_ms\": "); },
         "/metadata.json: not valid JSON: "},
        {"broken tokenizer", [&](const fs::path& b) { overwrite(b / "tokenizer.json", "{\"0\": \"<unk>\""); },
         "/tokenizer.json: not valid JSON: "},
        {"blank outside the joint",
         [&](const fs::path& b) {
             // 9 equals the joint's output count, one past the valid range 0 to 8.
             auto metadata = foundation::json::parseFile(b / "metadata.json");
             metadata["blank_idx"] = 9;
             overwrite(b / "metadata.json", metadata.dump());
         },
         "ASR processing failed: blank_idx 9 in metadata.json is outside the joint's 9 outputs (0 to 8)"},
        {"deep model metadata",
         [&](const fs::path& b) { overwrite(b / "encoder/encoder_int8.mlmodelc/metadata.json", deep); },
         "/encoder/encoder_int8.mlmodelc/metadata.json: JSON nested deeper than 512 levels"},
        {"deep bundle metadata", [&](const fs::path& b) { overwrite(b / "metadata.json", deep); },
         "/metadata.json: JSON nested deeper than 512 levels"},
        {"deep tokenizer", [&](const fs::path& b) { overwrite(b / "tokenizer.json", deep); },
         "/tokenizer.json: JSON nested deeper than 512 levels"},
        {"tokenizer of two pieces",
         [&](const fs::path& b) { overwrite(b / "tokenizer.json", R"({"1": "do", "2": "re"})"); },
         "/tokenizer.json: 2 of the model's 8 token ids have a piece"},
        {"id too large for one",
         [&](const fs::path& b) {
             auto tokens = foundation::json::parseFile(b / "tokenizer.json");
             // Twenty digits is more than any 64-bit integer can hold (about 1.8e19), so the key
             // cannot be read as an id.
             tokens["99999999999999999999"] = "x";
             overwrite(b / "tokenizer.json", tokens.dump());
         },
         "/tokenizer.json: \"99999999999999999999\" is not a token id"},
        {"id past the joint",
         [&](const fs::path& b) {
             auto tokens = foundation::json::parseFile(b / "tokenizer.json");
             // 12 is past the joint's 9 outputs, 0 to 8.
             tokens["12"] = "x";
             overwrite(b / "tokenizer.json", tokens.dump());
         },
         "/tokenizer.json: token id 12 is outside the model's 9 outputs"},
        {"decoder layers not the decoder's",
         [&](const fs::path& b) {
             auto metadata = foundation::json::parseFile(b / "metadata.json");
             metadata["decoder_layers"] = 100000;
             overwrite(b / "metadata.json", metadata.dump());
         },
         "metadata.json: decoder_layers 100000 and decoder_hidden "},
        // The caches are made at metadata.json's shapes before the first chunk: 40 GB here.
        {"cache shape not the encoder's",
         [&](const fs::path& b) {
             auto metadata = foundation::json::parseFile(b / "metadata.json");
             metadata["cache_channel_shape"] = {1, 1, 100000, 100000};
             overwrite(b / "metadata.json", metadata.dump());
         },
         "metadata.json: cache_channel_shape [1, 1, 100000, 100000] does not match the encoder's cache_channel "
         "input [1, 1, 4, 8]"},
        {"metadata missing", [](const fs::path& b) { fs::remove(b / "metadata.json"); },
         "/metadata.json (missing, so the default) is outside the joint's 9 outputs"},
        {"short tokenizer",
         [&](const fs::path& b) {
             // Removing id 7 leaves 7 of 8 pieces, which only warns, while the two-piece tokenizer
             // above is fatal.
             auto tokens = foundation::json::parseFile(b / "tokenizer.json");
             tokens.erase("7");
             overwrite(b / "tokenizer.json", tokens.dump());
         },
         ""},
    };
    // A fresh copy per case keeps the damage from piling up; each run gets a single ping.
    for (const auto& c : cases) {
        foundation::ScopedTemporaryDirectory folder("ondrel-damaged-bundle");
        fs::copy(bundle(), folder.path(), fs::copy_options::recursive);
        c.damage(folder.path());
        const ProgramResult run = runProgram(
            binaryPath("OndrelNemotron"), {"--model-dir", folder.path().string()}, "{\"type\":\"ping\"}\n");
        const Events events = run.events();
        ASSERT_FALSE(events.empty()) << c.name;
        if (c.fatal.empty()) {
            EXPECT_EQ(run.exitStatus, 0) << c.name;
            EXPECT_EQ(events.back(), (Json{{"type", "pong"}})) << c.name;
            EXPECT_NE(run.err.find(
                          "tokenizer.json has 7 of the model's 8 token ids; the others decode to nothing\n"),
                      std::string::npos)
                << run.err;
        } else {
            // Exit status 3 with exactly one event means the fatal line comes out before any ready
            // event.
            EXPECT_EQ(run.exitStatus, 3) << c.name;
            ASSERT_EQ(events.size(), 1u) << c.name;
            EXPECT_EQ(events[0]["type"], "fatal");
            EXPECT_NE(events[0]["error"].get<std::string>().find(c.fatal), std::string::npos)
                << c.name << ": " << events[0]["error"];
        }
    }
}

// `make run` through the Makefile on this build's engine: its standard output is the event stream and
// nothing else, so it can be piped into a JSON reader. Run as from a shell, not as a sub-make of `make test`.
// The build step only says what it would run (on standard output, as a build does): a real build here
// would rebuild the test programs of a changed tree while the suite runs them.
TEST_F(ToneBundleEngine, MakeRunWritesOnlyEventsOnStandardOutput) {
    // Run as a user would from a shell: under `make test` the inherited MAKELEVEL would make the inner make print
    // its directory lines.
    const std::string command = std::string("cd '") + ONDREL_SOURCE_DIR +
                                "' && exec env -u MAKELEVEL -u MAKEFLAGS -u MFLAGS make run CMAKE='echo cmake' JOBS=1 REL_BUILD='" +
                                ONDREL_BINARY_DIR + "' MODEL_DIR='" + bundle() + "'";
    // exec makes the shell's exit status make's own. The ping and shutdown reach the engine
    // through the standard input that make passes on.
    const ProgramResult run =
        runProgram("/bin/sh", {"-c", command}, "{\"type\":\"ping\"}\n{\"type\":\"shutdown\"}\n");
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    // Any other text on standard output would fail to parse in events() or break the equality.
    EXPECT_EQ(run.events(), (Events{{{"type", "ready"}, {"chunk_ms", 560}, {"compute_units", "gpu"}},
                                    {{"type", "pong"}},
                                    {{"type", "shutdown"}}}))
        << run.out;
}


// 10,000 lines against the shared bundle.
TEST_F(ToneBundleEngine, RandomAndMalformedLinesAreEachAnswered) {
    expectEveryLineAnswered(binaryPath("OndrelNemotron"), bundle(), 10000);
}

} // namespace
} // namespace ondrel_nemotron::test
