// Numbers the commands take from files, models and options: a numeric table of a model folder or voice
// file holding a value that is not finite ends the run with exit 3 naming the file; options are finite and
// within the bounds --help states (exit 2); durations are bounded by the text (exit 1); no output is written.
#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Shared/AudioWAV.hpp"
#include "Support/CommandRun.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>

namespace {

namespace fs = std::filesystem;
using ondrel::test::runShellCommand;

using ondrel::test::bin;

using ondrel::test::contents;

// Replaces the whole file with `bytes` in binary mode, so nothing is translated. The stream is a
// temporary, so it is flushed and closed before the statement ends.
void overwrite(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The file's floats with the one at `index` made NaN.
void poisonFloat(const fs::path& file, std::size_t index) {
    std::string bytes = contents(file);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The file must hold a float at `index`. For example, index 7 needs at least 32 bytes and has
    // its NaN written over bytes 28 to 31. A failed assertion returns from this void function
    // before `overwrite`, so the file stays as it was.
    ASSERT_GE(bytes.size(), 4 * (index + 1)) << file;
    std::memcpy(bytes.data() + 4 * index, &nan, 4);
    overwrite(file, bytes);
}

// The suite builds each pristine bundle once. Every row copies the one it needs into its own
// folder, so one row's spoiling never reaches another row.
class CommandsNumbers : public ::testing::Test {
  protected:
    // Each bundle is made by a separate make-tone-bundle run, and any failure stops the suite. The
    // conversation bundle goes to the root, where the tests read conversation.wav from.
    static void SetUpTestSuite() {
        dir_ = std::make_unique<foundation::ScopedTemporaryDirectory>("commands-numbers");
        const fs::path d = dir_->path() / "pristine";
        for (const std::string& made : {
                 "make-tone-bundle --family kokoro " + (d / "kokoro").string(),
                 "make-tone-bundle --family styletts2 " + (d / "styletts2/solvane/Models").string(),
                 "make-tone-bundle --family supertonic3 " + (d / "supertonic3").string() + " --duration-scale 0.05",
                 "make-tone-bundle --family pocket-tts " + (d / "pocket").string() + " --eos-offset -1000000",
                 "make-tone-bundle --family offline-diarizer " + (d / "offline").string(),
                 "make-tone-bundle --family conversation " + dir_->path().string() + " --seconds 20",
             }) {
            // Standard error is merged into the captured output, so a failed build shows the
            // tool's own diagnostics.
            const auto r = runShellCommand(bin(made) + " 2>&1");
            ASSERT_EQ(r.status, 0) << made << "\n" << r.output;
        }
        // The reference voice is 36000 samples at 24000 Hz, that is 1.5 s of a constant 0.25. Only
        // the styletts2 rows pass it as --ref.
        const auto wav = solvane::AudioWAV::data(std::vector<float>(36000, 0.25f), 24000.0, false);
        overwrite(dir_->path() / "reference.wav", std::string(wav.begin(), wav.end()));
    }
    // The shared directory is released after the last test of the suite.
    static void TearDownTestSuite() { dir_.reset(); }
    static std::unique_ptr<foundation::ScopedTemporaryDirectory> dir_;
};

// The static member's definition. It stays empty until SetUpTestSuite runs.
std::unique_ptr<foundation::ScopedTemporaryDirectory> CommandsNumbers::dir_;

// Each row is built, spoiled, run and checked on its own. Its folder is removed before the next
// row starts.
TEST_F(CommandsNumbers, EachBadNumberEndsTheRunNamingItsFileOrOption) {
    const fs::path root = dir_->path();
    const std::string conversation = (root / "conversation.wav").string();
    const std::string reference = (root / "reference.wav").string();
    struct Row {
        std::string name;
        std::string bundle;                         // copied from the pristine bundles to <name>/
        std::function<void(const fs::path&)> spoil; // given <name>/<bundle>
        std::string command;                        // "{}" is <name>/<bundle>, "{out}" the output file
        int status;
        std::string message; // "{}" as in the command
    };
    // The table is parsed, edited in place and dumped back whole. Only the edited value matters to
    // the tools, not the file's formatting.
    const auto json = [](const fs::path& file, const std::function<void(foundation::Json&)>& edit) {
        foundation::Json value = foundation::Json::parse(contents(file));
        edit(value);
        overwrite(file, value.dump());
    };
    // The voice file lies outside every bundle, so copying a bundle leaves it unchanged. The
    // cloned-voice row expects the message to name this path.
    const std::string nanVoice = (root / "nan-voice.bin").string();
    {
        // 1024 NaN floats make a 4096-byte file, so its value 0 is already non-finite.
        const std::vector<float> nan(1024, std::numeric_limits<float>::quiet_NaN());
        overwrite(nanVoice, std::string(reinterpret_cast<const char*>(nan.data()), nan.size() * 4));
    }
    // The path starts with '/', so it is joined by string concatenation. Using `b /
    // pocketLanguage` would discard `b`, because the right side is absolute.
    const std::string pocketLanguage = "/Models/pocket-tts/v2/english/constants_bin/";
    const std::string pocketSay = "solvane-say --model pocket-tts --models-dir {} --text 'hello world.' --out {out}";
    const std::string superSay = "solvane-say --model supertonic3 --text Hello --lang en --models-dir {} --cpu-only --out {out}";
    const std::vector<Row> rows = {
        // Item 2: numeric tables of model folders and voice files.
        {"plda", "offline",
         [&](const fs::path& b) {
             json(b / "speaker-diarization/plda-parameters.json", [](foundation::Json& v) {
                 // The float count is the decoded byte length divided by 4. The replacement has
                 // exactly that length, so the table keeps its size and only its values become
                 // non-finite, which makes psi value 0 the first one reported.
                 const auto count = foundation::base64::decode(v["tensors"]["psi"]["data_base64"].get<std::string>())->size() / 4;
                 const std::vector<float> nan(count, std::numeric_limits<float>::quiet_NaN());
                 const auto* bytes = reinterpret_cast<const std::uint8_t*>(nan.data());
                 v["tensors"]["psi"]["data_base64"] = foundation::base64::encode(std::vector<std::uint8_t>(bytes, bytes + 4 * count));
             });
         },
         "solvane-diarize --model-dir {} --rttm " + conversation, 3,
         "{}/speaker-diarization/plda-parameters.json: psi value 0 is not a finite number"},
        {"voice-pack", "kokoro", [](const fs::path& b) { poisonFloat(b / "kokoro-82m-coreml/ane-en/af_heart.bin", 7); },
         "solvane-say --model kokoro --phonemes --models-dir {} --compute-units cpu-only --out {out} ab", 3,
         "{}/kokoro-82m-coreml/ane-en/af_heart.bin: value 7 is not a finite number"},
        {"bos-emb", "pocket", [&](const fs::path& b) { poisonFloat(b.string() + pocketLanguage + "bos_emb.bin", 0); },
         pocketSay, 3, "{}" + pocketLanguage + "bos_emb.bin: value 0 is not a finite number"},
        {"text-embed", "pocket",
         [&](const fs::path& b) { poisonFloat(b.string() + pocketLanguage + "text_embed_table.bin", 2000); }, pocketSay, 3,
         "{}" + pocketLanguage + "text_embed_table.bin: value 2000 is not a finite number"},
        {"mimi-state", "pocket",
         [&](const fs::path& b) { poisonFloat(b.string() + pocketLanguage + "mimi_init_state/conv0_prev.bin", 1); },
         pocketSay, 3, "{}" + pocketLanguage + "mimi_init_state/conv0_prev.bin: value 1 is not a finite number"},
        {"cloned-voice", "pocket", [](const fs::path&) {}, pocketSay + " --voice-file " + nanVoice, 3,
         nanVoice + ": value 0 is not a finite number"},
        // Item 3: options finite and in range.
        {"alpha-nan", "styletts2", [](const fs::path&) {},
         "solvane-say --model styletts2 --models-dir {}/solvane/Models --cpu-only --text hello --ref " + reference +
             " --alpha nan --out {out}",
         2, "--alpha takes a number from 0 to 1 (got \"nan\")"},
        {"beta-inf", "styletts2", [](const fs::path&) {},
         "solvane-say --model styletts2 --models-dir {}/solvane/Models --cpu-only --text hello --ref " + reference +
             " --beta inf --out {out}",
         2, "--beta takes a number from 0 to 1 (got \"inf\")"},
        {"temperature", "pocket", [](const fs::path&) {}, pocketSay + " --temperature 1e9", 2,
         "--temperature takes a number from 0 to 2 (got \"1e9\")"},
        {"frame-ms", "offline", [](const fs::path&) {}, "engine-session --frame-ms 1152921504606846976 " + conversation,
         2, "--frame-ms takes a whole number from 1 to 60000 (got \"1152921504606846976\")"},
        {"concurrency", "offline", [](const fs::path&) {}, "solvane-transcribe --model-dir {} --concurrency 4x " + conversation,
         2, "--concurrency takes a whole number from 1 to 64 (got \"4x\")"},
        {"speaker-range", "offline", [](const fs::path&) {},
         "solvane-diarize --model-dir {} --min-speakers 5 --max-speakers 2 " + conversation, 2,
         "--min-speakers 5 is more than --max-speakers 2"},
        {"kokoro-speed", "kokoro", [](const fs::path&) {},
         "solvane-say --model kokoro --phonemes --models-dir {} --speed 1e9 --out {out} ab", 2,
         "--speed takes a number from 0.25 to 4 (got \"1e9\")"},
        // Item 4: bounded work.
        {"steps", "supertonic3", [](const fs::path&) {}, superSay + " --steps 1000000000", 2,
         "--steps takes a whole number from 0 to 100 (got \"1000000000\")"},
        {"style-duration", "supertonic3",
         [&](const fs::path& b) {
             // One entry of the style_dp table is raised to 300. The run must then end with exit
             // 1, and its message is matched only by the fragment given.
             json(b / "supertonic3/voice_styles/M1.json", [](foundation::Json& v) { v["style_dp"]["data"][0][0][0] = 300.0; });
         },
         superSay, 1, "characters is more than"},
    };
    // SCOPED_TRACE labels every failure below with the row's name.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path bundle = root / row.name / row.bundle;
        // fs::copy with recursive creates the bundle folder itself, but not its parents. Nested
        // bundles such as styletts2/solvane/Models need those parents made first.
        fs::create_directories(bundle.parent_path());
        // Each row works on a fresh copy, so a poisoned file never reaches a later row.
        fs::copy(root / "pristine" / row.bundle, bundle, fs::copy_options::recursive);
        // The spoil callback gets the copied bundle path.
        row.spoil(bundle);
        const fs::path out = root / row.name / "out.wav";
        std::string command = row.command, message = row.message;
        // Every "{}" is replaced, since some commands use it twice or with a suffix, such as
        // {}/solvane/Models. The message gets the same replacement, so paths in expected errors
        // match exactly.
        for (std::size_t at; (at = command.find("{}")) != std::string::npos;) command.replace(at, 2, bundle.string());
        for (std::size_t at; (at = message.find("{}")) != std::string::npos;) message.replace(at, 2, bundle.string());
        // "{out}" shares no "{}" with the earlier pattern, so it survives the first loop. It is
        // replaced once, as no command holds it twice.
        if (const auto at = command.find("{out}"); at != std::string::npos) command.replace(at, 5, out.string());
        // The environment assignments apply only to this command. The cache directory points
        // inside the row's copy, so nothing is read from or left in the user's cache.
        const auto r = runShellCommand("XDG_CACHE_HOME=" + bundle.string() + " CI=true " + bin(command) + " 2>&1");
        EXPECT_EQ(r.status, row.status) << r.output;
        EXPECT_NE(r.output.find(message), std::string::npos) << r.output;
        // The out file must not exist even when the command named it. A run stopped by a bad
        // number leaves no output behind.
        EXPECT_FALSE(fs::exists(out));
        // The row's folder is removed, so rows with the same bundle do not collide and the disk
        // does not fill across rows.
        fs::remove_all(root / row.name);
    }
}

// The help texts are checked for the ranges that the errors above cite. Short fragments such as "0
// to 10" may match anywhere in the text.
TEST(CommandsNumbersHelp, EveryBoundedOptionStatesItsRange) {
    const auto help = runShellCommand(bin("solvane-say --help"));
    for (const std::string range : {"--steps N          denoising steps, 0 to 100", "0.5 to 3", "0 to 10",
                                    "--alpha A          weight of the predicted style in the timbre half, 0 to 1",
                                    "noise temperature, 0 to 2", "speaking-rate factor, 0.25 to 4"})
        EXPECT_NE(help.output.find(range), std::string::npos) << range;
    // solvane-der and engine-session each need one range stated in their help.
    const auto der = runShellCommand(bin("solvane-der --help"));
    EXPECT_NE(der.output.find("--step S    frame length in seconds, 0.001 to 10"), std::string::npos) << der.output;
    const auto session = runShellCommand(bin("engine-session --help"));
    EXPECT_NE(session.output.find("audio per command in milliseconds, 1 to 60000"), std::string::npos)
        << session.output;
}

} // namespace
