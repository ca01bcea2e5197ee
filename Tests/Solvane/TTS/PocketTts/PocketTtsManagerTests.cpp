// The PocketTTS manager on the toy pack: the initialization gate over every kind of call, the default voice,
// voices resolved by the store, the WAV file written only when synthesis succeeded, and cloning without
// initialization.
#include "CountingPack.hpp"
#include "ScriptedPocketTtsModel.hpp"
#include "Solvane/Download/HubFixture.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsManager.hpp"
#include "Support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace solvane;
using namespace ondrel::test;
namespace fs = std::filesystem;

namespace {

// Fixture over HubTest that writes a toy PocketTTS pack into the hub's temporary folder and
// records, in `models`, every model that a manager built by `manager()` loads.
class PocketTtsManagerTest : public HubTest {
  protected:
    // The pack is written when the fixture is built, so it is already on disk before any test
    // creates a manager or calls initialize().
    PocketTtsManagerTest() {
        PocketTtsPackOptions options;
        options.eosOffset = -1e6f; // five frames for a short sentence
        writePocketTtsPack(tmp.path(), options);
    }
    // The manager's models count their predictions; the flow-LM step can be made to fail.
    std::unique_ptr<PocketTtsManager> manager(std::string voice = "alba") {
        // Builds an English, fp16, GPU-placed manager over tmp.path() whose loader wraps each real
        // CoreML model in a CountingModel. The voice given here becomes the manager's default
        // voice.
        return std::make_unique<PocketTtsManager>(
            std::move(voice), PocketTtsLanguage::english, tmp.path(), PocketTtsPrecision::fp16,
            PocketTtsModelPlacement::gpu,
            [this](const fs::path& folder, const coreml::MLModelConfiguration& c) {
                // The model is keyed by its folder's file name, for example
                // "flowlm_step.mlmodelc". Tests use that key to read prediction counts or to arm a
                // failure. A second load of the same folder would replace the entry rather than
                // add one.
                auto model = std::make_shared<CountingModel>(CoreMLPocketTtsModel::load(folder, c));
                models[folder.filename().string()] = model;
                return model;
            });
    }
    // Stays empty until the manager's loader runs, so its size shows whether, and how often,
    // models were loaded.
    std::map<std::string, std::shared_ptr<CountingModel>> models;
};

// Consumes the stream to its end, so any error raised while frames are produced surfaces inside
// the call being tested.
void drainFrames(PocketTtsSynthesizer::FrameStream stream) {
    while (stream.next()) {
    }
}

// Returns the payload of the PocketTTSError the call throws, after checking that its kind is
// modelNotFound. Returns "no error" when nothing is thrown. Exceptions of other types escape to
// gtest.
std::string notInitialized(const std::function<void()>& call) {
    try {
        call();
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.kind(), PocketTTSError::Kind::modelNotFound);
        return error.payload();
    }
    return "no error";
}

} // namespace

TEST_F(PocketTtsManagerTest, EveryCallWaitsForInitialize) {
    auto m = manager();
    const PocketTtsVoiceData empty;
    const fs::path wav = tmp.path() / "out.wav";
    // All eight public synthesis entry points, each with and without explicit voice data, so the
    // initialization gate is checked on every path.
    const std::vector<std::pair<const char*, std::function<void()>>> calls{
        {"synthesize", [&] { m->synthesize("hello.", std::nullopt, 0.7f, false, 50, 1); }},
        {"synthesize voice data", [&] { m->synthesize("hello.", empty, 0.7f, false, 50, 1); }},
        {"synthesizeDetailed", [&] { m->synthesizeDetailed("hello.", std::nullopt, 0.7f, false, 50, 1); }},
        {"synthesizeStreaming",
         [&] { drainFrames(m->synthesizeStreaming("hello.", std::nullopt, 0.7f, 50, 1)); }},
        {"synthesizeStreaming voice data",
         [&] { drainFrames(m->synthesizeStreaming("hello.", empty, 0.7f, 50, 1)); }},
        {"makeSession", [&] { m->makeSession(std::nullopt, 0.7f, 1)->finish(); }},
        {"makeSession voice data", [&] { m->makeSession(empty, 0.7f, 1)->finish(); }},
        {"synthesizeToFile", [&] { m->synthesizeToFile("hello.", wav, std::nullopt, 0.7f, false, 50, 1); }},
    };
    // Expects the same outcome from each call. SCOPED_TRACE names whichever one differs.
    const auto everyCall = [&](const std::string& expected) {
        for (const auto& [name, call] : calls) {
            SCOPED_TRACE(name);
            EXPECT_EQ(notInitialized(call), expected);
        }
    };
    EXPECT_FALSE(m->isAvailable());
    EXPECT_FALSE(m->isVoiceCloningAvailable()); // the encoder is on disk, but no pack was found yet
    everyCall("PocketTTS model not initialized");
    // The refused calls loaded nothing, so the gate is checked before any model loading.
    EXPECT_TRUE(models.empty());

    m->initialize();
    EXPECT_TRUE(m->isAvailable());
    EXPECT_TRUE(m->isVoiceCloningAvailable());
    everyCall("no error");
    const auto wavBytes = m->synthesize("hello.", std::nullopt, 0.7f, false, 50, 1);
    // A 44-byte WAV header plus five frames of 1920 samples at 2 bytes each: 44 + 2 × 5 × 1920 =
    // 19244 bytes.
    EXPECT_EQ(wavBytes.size(), 44u + 2u * 5u * 1920u);

    m->cleanup();
    EXPECT_FALSE(m->isAvailable());
    // cleanup() closes the gate again, with the same message as before the first initialize().
    everyCall("PocketTTS model not initialized");
    const auto loads = models.size();
    m->initialize(); // at once: everything is still loaded
    // The loader ran no second time, yet the next synthesis matches the earlier bytes exactly.
    EXPECT_EQ(models.size(), loads);
    EXPECT_EQ(m->synthesize("hello.", std::nullopt, 0.7f, false, 50, 1), wavBytes);
}

TEST_F(PocketTtsManagerTest, TheDefaultVoiceIsResolvedByTheStore) {
    auto m = manager("bob");
    m->initialize();
    // The store fetches the unknown voice from the hub and fails there, whichever call asked for it.
    EXPECT_THROW(m->synthesize("hello."), std::exception);
    // Snapshot taken after the failing synthesize, so the next two asserts show that makeSession
    // fails before any flow-LM step prediction.
    const int before = models.at("flowlm_step.mlmodelc")->calls;
    EXPECT_THROW(m->makeSession(), std::exception);
    EXPECT_THROW(m->makeSession(std::string("nobody")), std::exception);
    EXPECT_EQ(models.at("flowlm_step.mlmodelc")->calls, before);
    // The unknown voices reached the hub at least twice, rather than failing from a local lookup
    // only.
    EXPECT_GE(hub.requestCount("/"), 2u);

    // With a default voice that is in the pack, the calls passing std::nullopt succeed.
    m->setDefaultVoice("alba");
    EXPECT_EQ(m->synthesizeDetailed("hello.", std::nullopt, 0.7f, false, 50, 1).frameCount, 5);
    auto session = m->makeSession(std::nullopt, 0.7f, 1);
    // The frame stream is taken before any text is enqueued and is read only after finish(), which
    // ends it after five frames.
    auto frames = session->frames();
    session->enqueue("hello");
    session->finish();
    int count = 0;
    while (frames.next())
        ++count;
    EXPECT_EQ(count, 5);
}

TEST_F(PocketTtsManagerTest, SynthesizeToFileReplacesTheFileOnlyOnSuccess) {
    auto m = manager();
    const fs::path wav = tmp.path() / "out.wav";
    // Known contents let the test show that a failed call leaves the file untouched.
    write(wav, "old");
    // Before initialize(): the file stays.
    EXPECT_THROW(m->synthesizeToFile("hello.", wav), PocketTTSError);
    EXPECT_EQ(read(wav), "old");

    m->initialize();
    // A synthesis that fails leaves it too, and no temporary file behind.
    models.at("flowlm_step.mlmodelc")->failAt = 2;
    EXPECT_THROW(m->synthesizeToFile("hello.", wav), PocketTTSError);
    EXPECT_EQ(read(wav), "old");

    LogCapture log;
    m->synthesizeToFile("hello.", wav, std::nullopt, 0.7f, true, 50, 1);
    // Same size as the in-memory result above: the header plus five frames.
    EXPECT_EQ(read(wav).size(), 44u + 2u * 5u * 1920u);
    EXPECT_EQ(read(wav).substr(0, 4), "RIFF");
    // The notice names the saved file by its file name only.
    EXPECT_TRUE(log.contains(AppLogger::Level::notice, "Saved synthesized audio to: out.wav"));
    // Only two entries may remain in the folder, so no temporary file from the replacement is left
    // beside out.wav.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(tmp.path()))
        ++entries;
    EXPECT_EQ(entries, 2u); // Models/ and out.wav

    // A folder at the path is refused and kept.
    fs::create_directories(tmp.path() / "folder.wav" / "inside");
    // Replacing a directory fails with a filesystem_error, not a PocketTTSError, and its contents
    // survive.
    EXPECT_THROW(m->synthesizeToFile("hello.", tmp.path() / "folder.wav"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(tmp.path() / "folder.wav" / "inside"));
}

TEST_F(PocketTtsManagerTest, CloningNeedsNoInitialize) {
    auto m = manager();
    std::vector<float> samples(24000, 0.5f);
    // Cloning succeeds on a manager that was never initialized, and the manager stays unavailable
    // for synthesis afterwards.
    const auto voice = m->cloneVoice(samples);
    EXPECT_EQ(voice.promptLength, 13);
    EXPECT_FALSE(m->isAvailable());
    const fs::path file = tmp.path() / "voice.bin";
    // saveClonedVoice and loadClonedVoice are static, and the round trip through voice.bin must
    // keep the audio prompt exactly.
    PocketTtsManager::saveClonedVoice(voice, file);
    EXPECT_EQ(PocketTtsManager::loadClonedVoice(file).audioPrompt, voice.audioPrompt);
    // Neither cloning nor the save and load round trip sent any request to the hub.
    EXPECT_EQ(hub.requestCount("/"), 0u);
}
