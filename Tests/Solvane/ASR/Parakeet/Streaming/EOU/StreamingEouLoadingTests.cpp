// Loading the end-of-utterance recognizer: the fused switch, the model folder found or fetched from the
// loopback hub, and loading again after cleanup().
#include "Solvane/Download/HubFixture.hpp"

#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/Streaming/EOU/RnntDecoder.hpp"
#include "Solvane/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Solvane/Repo.hpp"
#include "Support/EouToneBundle.hpp"
#include "Support/LogCapture.hpp"

#include "Platform/AVFAudio/AVAudioPCMBuffer.hpp"

namespace solvane {
namespace {

namespace fs = std::filesystem;
using Env = foundation::environment::ScopedOverride;

std::string transcribe(StreamingEouAsrManager& recognizer, const std::vector<float>& samples) {
    avf::AVAudioPCMBuffer buffer(avf::AVAudioFormat(16000.0, 1),
                                 static_cast<avf::AVAudioFrameCount>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer.floatChannelData()[0]);
    buffer.setFrameLength(static_cast<avf::AVAudioFrameCount>(samples.size()));
    recognizer.appendAudio(buffer); // all of it buffered: finish() decodes every window
    return recognizer.finish();
}

// Fixture on the loopback hub: the constructor writes a 160 ms tone bundle under tmp/bundle before
// any test body runs, and speech and text give the samples and the transcript those tone bursts
// must produce. Tests that need the hub to serve the repository call publish() first.
class StreamingEouLoading : public ondrel::test::HubTest {
  protected:
    StreamingEouLoading() { ondrel::test::writeEouToneBundle(bundle, StreamingChunkSize::ms160); }

    // Mirrors the bundle onto the hub: each regular file goes under the repository's remote path,
    // at its sub-path plus its path relative to the bundle in forward-slash form. Directories are
    // skipped because only files carry content, so a folder fetched from the hub has the bundle's
    // layout.
    void publish() {
        const Repo repo = Repo::parakeetEou160;
        for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
            if (!entry.is_regular_file()) continue;
            hub.addFile(remotePath(repo),
                        *subPath(repo) + "/" + fs::relative(entry.path(), bundle).generic_string(),
                        read(entry.path()));
        }
    }
    // The folder the repository's files take inside a base directory, as used by the loads that
    // take a base and may download.
    fs::path modelFolder(const fs::path& base) const { return base / folderName(Repo::parakeetEou160); }

    fs::path bundle = tmp.path() / "bundle";
    ondrel::test::ToneSpeechWav speech = ondrel::test::eouToneSpeech();
    // Built from speech.bursts, so it relies on speech being declared, and so initialised, before
    // it.
    std::string text = ondrel::test::eouToneText(speech.bursts);
};

// Only the exact value "1" with the fused model present turns the fused decoder on. "1" without
// the model falls back and warns, while "true" or an unset variable stay off without a warning.
// Every case must still transcribe the same text.
TEST_F(StreamingEouLoading, UsesTheFusedDecoderOnlyWhenAskedAndPresent) {
    const fs::path withoutFused = tmp.path() / "without";
    fs::copy(bundle, withoutFused, fs::copy_options::recursive);
    // A copy of the bundle that lacks only the fused model, for the fallback case.
    fs::remove_all(withoutFused / "decoder_joint_decision_fused.mlmodelc");
    struct Case {
        std::optional<std::string> value;
        fs::path folder;
        bool fused;
        bool warns;
    };
    const Case cases[] = {
        {"1", bundle, true, false},
        {"1", withoutFused, false, true},
        {"true", bundle, false, false},
        {std::nullopt, bundle, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(absent)") + " " + c.folder.filename().string());
        Env env("SOLVA_EOU_FUSED", c.value);
        // Created before the recognizer so that warnings logged during loadModels are captured.
        ondrel::test::LogCapture logs;
        StreamingEouAsrManager recognizer;
        recognizer.loadModels(c.folder);
        EXPECT_EQ(recognizer.rnntDecoder()->usesFusedModel(), c.fused);
        EXPECT_EQ(
            logs.contains(AppLogger::Level::warning,
                          "SOLVA_EOU_FUSED=1 set but decoder_joint_decision_fused.mlmodelc not found in "),
            c.warns);
        EXPECT_EQ(transcribe(recognizer, speech.samples), text);
    }

    // A fused file that is there but broken fails the load.
    std::ofstream(bundle / "decoder_joint_decision_fused.mlmodelc" / "model.mil", std::ios::trunc)
        << "program(1.0) {";
    // Unlike the absent case, a present but unreadable fused model is not skipped in favour of the
    // plain decoder.
    Env env("SOLVA_EOU_FUSED", "1");
    StreamingEouAsrManager recognizer;
    EXPECT_ANY_THROW(recognizer.loadModels(bundle));
}

TEST_F(StreamingEouLoading, DownloadsOnlyWhenARequiredFileIsMissing) {
    publish();
    // Every required name present, contents damaged: no download of what is missing, but the damaged files are
    // fetched anew (a folder that may be repaired), one after another, and the load succeeds.
    const fs::path damaged = tmp.path() / "damaged";
    // The files sit in modelFolder(damaged), while the directory passed to loadModels is its base.
    fs::create_directories(modelFolder(damaged));
    for (const char* name :
         {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}) {
        std::ofstream(modelFolder(damaged) / name) << "damaged";
    }
    {
        StreamingEouAsrManager recognizer;
        // Null configuration and empty progress callback.
        recognizer.loadModels(damaged, nullptr, {});
        EXPECT_EQ(transcribe(recognizer, speech.samples), text);
    }
    // Clears the requests made while repairing the damaged folder, so the count below measures
    // only the fetch for the partial folder.
    hub.clearLog();

    // One missing: the repository is fetched and loads.
    const fs::path partial = tmp.path() / "partial";
    // Only the parent is created: a recursive fs::copy creates the target directory itself and
    // needs its parent to exist.
    fs::create_directories(modelFolder(partial).parent_path());
    fs::copy(bundle, modelFolder(partial), fs::copy_options::recursive);
    fs::remove(modelFolder(partial) / "vocab.json");
    std::vector<DownloadProgress> reports;
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    StreamingEouAsrManager fetched;
    fetched.loadModels(partial, configuration, [&](const DownloadProgress& p) { reports.push_back(p); });
    EXPECT_GT(hub.requestCount("/"), 0u);
    EXPECT_FALSE(reports.empty());
    // shared_ptr equality compares pointers, so the recognizer must keep the very configuration
    // object it was given.
    EXPECT_EQ(fetched.configuration(), configuration);
    EXPECT_TRUE(fs::exists(modelFolder(partial) / "vocab.json"));
    EXPECT_EQ(transcribe(fetched, speech.samples), text);
}

TEST_F(StreamingEouLoading, LoadsFromTheDefaultFolderAndAgainAfterCleanup) {
    // The default folder is then tmp/Solvane/Models/<repo folder>, where the bundle is copied
    // next.
    Env dataHome{"XDG_DATA_HOME", tmp.path().string()};
    const fs::path cached = modelFolder(tmp.path() / "Solvane" / "Models");
    fs::create_directories(cached.parent_path());
    fs::copy(bundle, cached, fs::copy_options::recursive);
    // With offline mode set, the load must come from the cached copy, and a request count of zero
    // confirms the hub was never asked.
    HFClient::setOfflineMode(true);
    StreamingEouAsrManager recognizer;
    std::vector<std::string> eous;
    recognizer.setEouCallback([&](const std::string& t) { eous.push_back(t); });
    recognizer.loadModels(); // the interface's entry: no folder
    EXPECT_EQ(hub.requestCount("/"), 0u);
    EXPECT_EQ(recognizer.displayName(), "Parakeet EOU 120M (160ms)");
    EXPECT_EQ(transcribe(recognizer, speech.samples), text);

    recognizer.cleanup();
    // cleanup() drops the decoder.
    EXPECT_EQ(recognizer.rnntDecoder(), nullptr);
    recognizer.injectSilence(1.0);
    // Buffered audio with no models loaded is an ASRError rather than a silent no-op.
    EXPECT_THROW(recognizer.processBufferedAudio(), ASRError);
    recognizer.loadModels();
    EXPECT_EQ(transcribe(recognizer, speech.samples), text);
    EXPECT_EQ(eous, (std::vector<std::string>{text, text})); // the callback survived cleanup()
}

} // namespace
} // namespace solvane
