// The real OndrelNemotron binary on the tone-model bundle: tone bursts dictated in 20 ms audio
// commands come back as known words, through the real recognizer, runtime and pipes.
#include "OndrelNemotron/Support/LoopHarness.hpp"
#include "OndrelNemotron/Support/ProgramRun.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/ToneBundle.hpp"

#include <gtest/gtest.h>

namespace ondrel_nemotron::test {

void expectEveryLineAnswered(const std::string& binary, const std::string& modelDir, int count);

namespace {

using foundation::Json;
using Events = std::vector<Json>;

class ToneBundleEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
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

    const ProgramResult run = runProgram(binaryPath("OndrelNemotron"), {"--model-dir", bundle()}, input);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "[nemotron] language: en (English-only model)\n");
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
    EXPECT_EQ(run.events(), expected);
}

TEST_F(ToneBundleEngine, ShutdownMidSessionWritesOnlyShutdown) {
    std::string input = commandLine("start", "s") + "\n";
    const auto lines = speechLines("s", "do re");
    for (std::size_t i = 0; i < lines.size() / 2; ++i) input += lines[i] + "\n";
    input += "{\"type\":\"shutdown\"}\n" + commandLine("finish", "s") + "\n";
    const ProgramResult run = runProgram(binaryPath("OndrelNemotron"), {"--model-dir", bundle(), "--compute-units", "ane"}, input);
    EXPECT_EQ(run.exitStatus, 0);
    const Events events = run.events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), (Json{{"type", "ready"}, {"chunk_ms", 560}, {"compute_units", "ane"}}));
    EXPECT_EQ(events.back(), (Json{{"type", "shutdown"}}));
    for (const auto& event : events) EXPECT_NE(event["type"], "final");
}

TEST_F(ToneBundleEngine, RandomAndMalformedLinesAreEachAnswered) {
    expectEveryLineAnswered(binaryPath("OndrelNemotron"), bundle(), 10000);
}

} // namespace
} // namespace ondrel_nemotron::test
