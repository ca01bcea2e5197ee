// The real OndrelNemotron binary running the multilingual recognizer on the multilingual tone bundle:
// tone bursts speak words and language tags, dictated in 20 ms audio commands through the real
// recognizer, runtime and pipes. Language events, the language check of the final event.
#include "OndrelNemotron/Support/LoopHarness.hpp"
#include "OndrelNemotron/Support/ProgramRun.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/MultilingualToneBundle.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

namespace ondrel_nemotron::test {
namespace {

using foundation::Json;
using Events = std::vector<Json>;

// All tests in the suite share one temporary directory, and the tone bundle is written into it
// once. Every run points --model-dir at that bundle.
class MultilingualToneEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The directory is held on the heap so TearDownTestSuite can end its lifetime after the
        // last test of the suite.
        folder_ = new foundation::ScopedTemporaryDirectory("ondrel-multilingual-engine");
        ondrel::test::writeMultilingualToneBundle(folder_->path() / "bundle");
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }

    // One session: "start", the tone speech of `text` in 20 ms (320 sample) audio commands, "finish".
    static std::string session(const std::string& id, const std::string& text) {
        const auto speech = ondrel::test::synthesizeMultilingualToneSpeech(text);
        std::string lines = commandLine("start", id) + "\n";
        // The speech is cut into 320-sample audio commands, and the last one carries the
        // remainder. For 700 samples that gives 320, 320 and 60 samples, or 1280, 1280 and 240
        // bytes.
        for (std::size_t at = 0; at < speech.size(); at += 320) {
            const std::size_t n = std::min<std::size_t>(320, speech.size() - at);
            // Each sample takes four bytes, so n samples copy n * 4 bytes starting at element
            // `at`.
            std::vector<std::uint8_t> bytes(n * 4);
            std::memcpy(bytes.data(), speech.data() + at, bytes.size());
            lines += audioLine(id, bytes) + "\n";
        }
        return lines + commandLine("finish", id) + "\n";
    }

    static ProgramResult run(std::vector<std::string> options, const std::string& input) {
        // Options follow the model folder, so each test adds only its language flags.
        std::vector<std::string> arguments{"--model-dir", (folder_->path() / "bundle").string()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        return runProgram(binaryPath("OndrelNemotron"), arguments, input);
    }

    static inline foundation::ScopedTemporaryDirectory* folder_ = nullptr;
};

const Json ready = {{"type", "ready"}, {"chunk_ms", 560}, {"compute_units", "gpu"}};
Json started(const std::string& s) { return {{"type", "started"}, {"session", s}}; }
Json language(const std::string& s, const std::string& tag) { return {{"type", "language"}, {"session", s}, {"lang", tag}}; }
Json partial(const std::string& s, const std::string& text) { return {{"type", "partial"}, {"session", s}, {"text", text}}; }
// opening_repair is always false in the finals these tests expect.
Json finalEvent(const std::string& s, const std::string& text, bool rejected) {
    return {{"type", "final"}, {"session", s}, {"text", text}, {"language_rejected", rejected}, {"opening_repair", false}};
}

TEST_F(MultilingualToneEngine, AutomaticLanguageAnnouncesEachSessionsLanguageOnceAndRejectsAnUnallowedOne) {
    // " Auto " is accepted with spaces and mixed case, and the stderr line reports it as "auto".
    const ProgramResult result = run({"--language", " Auto "}, session("en", "<en-US> do re mi") +
                                                                   session("fr", "<fr-FR> sol la") +
                                                                   session("mixed", "<en-US> do <fr-FR> re"));
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "[nemotron] language: auto (multilingual model)\n");
    // The "mixed" session stops at "do re": the final text holds only the words before the French
    // tag.
    const Events expected = {
        ready,
        started("en"),
        language("en", "en-US"),
        partial("en", "do"),
        partial("en", "do re"),
        partial("en", "do re mi"),
        finalEvent("en", "do re mi", false),
        started("fr"), // a new session announces its language again
        language("fr", "fr-FR"),
        partial("fr", "sol"),
        partial("fr", "sol la"),
        finalEvent("fr", "", true), // French is outside the allowed {"en"}: the text is withheld
        started("mixed"),
        language("mixed", "en-US"), // the first tag is the session's language: no second announcement
        partial("mixed", "do"),
        partial("mixed", "do re"),
        finalEvent("mixed", "do re", false),
    };
    EXPECT_EQ(result.events(), expected);
}

TEST_F(MultilingualToneEngine, AllowedRootsAndFixedLanguages) {
    struct Case {
        std::vector<std::string> options;
        std::string errLine;
        std::string speech;
        Json final;
    };
    // In the first case the English speech is rejected because only "hi" is allowed. In the
    // second, French speech is accepted because the language is fixed.
    const std::vector<Case> cases = {
        // English itself can be left out of the allowed roots.
        {{"--language", "auto", "--allowed-languages", "hi"}, "auto", "<en-US> do", finalEvent("s", "", true)},
        // A fixed language is never judged against the allowed roots.
        {{"--language", "fr"}, "fr", "<fr-FR> do", finalEvent("s", "do", false)},
    };
    for (const auto& c : cases) {
        const ProgramResult result = run(c.options, session("s", c.speech));
        EXPECT_EQ(result.exitStatus, 0) << c.errLine;
        EXPECT_EQ(result.err, "[nemotron] language: " + c.errLine + " (multilingual model)\n");
        const Events events = result.events();
        // Expected event order: ready, started, language, one partial, final.
        ASSERT_EQ(events.size(), 5u) << result.out;
        EXPECT_EQ(events[2]["type"], "language") << c.errLine;
        EXPECT_EQ(events[3], partial("s", "do")) << c.errLine;
        EXPECT_EQ(events[4], c.final) << c.errLine;
    }
}

TEST_F(MultilingualToneEngine, AFolderWithoutTheMultilingualMetadataEndsStartUp) {
    const foundation::ScopedTemporaryDirectory empty("ondrel-multilingual-empty");
    const ProgramResult result =
        runProgram(binaryPath("OndrelNemotron"), {"--model-dir", empty.path().string(), "--language", "auto"}, "");
    // Exit status 3 with an empty stderr. The only output is a single fatal event on stdout naming
    // the missing metadata.json path.
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.err, "");
    const std::string expected = "ASR processing failed: metadata.json not found at " +
                                 (empty.path() / "metadata.json").string() +
                                 ". The multilingual variant requires it for prompt_dictionary and lang_tag_token_ids.";
    EXPECT_EQ(result.events(), (Events{{{"type", "fatal"}, {"error", expected}}}));
}

// The multilingual recognizer refuses what the English one refuses: a tokenizer that is another model's, and
// a decoder state of another size than metadata.json gives. One fatal line names the file.
TEST_F(MultilingualToneEngine, ATokenizerOrDecoderStateThatDoesNotFitEndsStartUp) {
    namespace fs = std::filesystem;
    // edit parses a JSON file, applies the change, and rewrites the file truncated, so nothing of
    // the old content remains.
    const auto edit = [](const fs::path& file, const std::function<void(Json&)>& change) {
        Json json = foundation::json::parseFile(file);
        change(json);
        std::ofstream(file, std::ios::trunc) << json.dump();
    };
    const struct {
        std::string name;
        std::function<void(const fs::path&)> damage;
        std::string fatal;
    } cases[] = {
        {"empty tokenizer", [&](const fs::path& b) { edit(b / "tokenizer.json", [](Json& t) { t = Json::object(); }); },
         "/tokenizer.json: 0 of the model's 10 token ids have a piece"},
        {"tokenizer of two pieces",
         [&](const fs::path& b) { edit(b / "tokenizer.json", [](Json& t) { t = {{"1", "a"}, {"2", "b"}}; }); },
         "/tokenizer.json: 2 of the model's 10 token ids have a piece"},
        {"id past the joint", [&](const fs::path& b) { edit(b / "tokenizer.json", [](Json& t) { t["12"] = "x"; }); },
         "/tokenizer.json: token id 12 is outside the model's 11 outputs"},
        {"decoder layers not the decoder's",
         [&](const fs::path& b) { edit(b / "metadata.json", [](Json& m) { m["decoder_layers"] = 3; }); },
         "metadata.json: decoder_layers 3 and decoder_hidden 640 do not match the decoder's state [1, 1, 640]"},
        {"decoder hidden not the decoder's",
         [&](const fs::path& b) { edit(b / "metadata.json", [](Json& m) { m["decoder_hidden"] = 64; }); },
         "metadata.json: decoder_layers 1 and decoder_hidden 64 do not match the decoder's state [1, 1, 640]"},
    };
    // Each case damages its own copy of the shared bundle, so later cases and tests still see the
    // intact one.
    for (const auto& c : cases) {
        foundation::ScopedTemporaryDirectory folder("ondrel-multilingual-damaged");
        fs::copy(folder_->path() / "bundle", folder.path(), fs::copy_options::recursive);
        c.damage(folder.path());
        const ProgramResult result = runProgram(
            binaryPath("OndrelNemotron"), {"--model-dir", folder.path().string(), "--language", "auto"}, "");
        EXPECT_EQ(result.exitStatus, 3) << c.name;
        const Events events = result.events();
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0]["type"], "fatal");
        // A substring match is used because the fatal message carries the copied folder's path
        // before the file name.
        EXPECT_NE(events[0]["error"].get<std::string>().find(c.fatal), std::string::npos)
            << c.name << ": " << events[0]["error"];
    }
}

} // namespace
} // namespace ondrel_nemotron::test
