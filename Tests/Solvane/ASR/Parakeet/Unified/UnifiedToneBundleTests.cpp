// The unified recognizers through the real runtime on the unified tone bundle: every streaming latency and
// the offline mode give the text of the tone speech, and loading finds or fetches the right files.
#include "Solvane/Download/HubFixture.hpp"

#include "Platform/AVFAudio/AVAudioPCMBuffer.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/Download/FolderAccess.hpp"
#include "Support/UnifiedToneBundle.hpp"

#include <gtest/gtest.h>

#include <set>

namespace solvane {
namespace {

namespace fs = std::filesystem;
using ondrel::test::ToneSpeechWav;

// One bundle for every test of this file: writing it takes a moment.
const fs::path& bundle() {
    static foundation::ScopedTemporaryDirectory folder{"unified-tone"};
    // A function-local static: the comma expression runs the writer once, on the first call, and
    // every later call returns the same folder.
    static const bool written = (ondrel::test::writeUnifiedToneBundle(folder.path()), true);
    (void)written;
    return folder.path();
}

avf::AVAudioPCMBuffer pcm(std::span<const float> samples) {
    avf::AVAudioPCMBuffer buffer(avf::AVAudioFormat(16000.0, 1),
                                 static_cast<avf::AVAudioFrameCount>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer.floatChannelData()[0]);
    // The length is set after the copy so the buffer reports exactly the copied samples as its
    // content.
    buffer.setFrameLength(static_cast<avf::AVAudioFrameCount>(samples.size()));
    return buffer;
}

struct StreamResult {
    std::string text;
    std::vector<std::string> partials;
    std::vector<TokenTiming> timings;
};

// Feeds the speech in 20 ms buffers, decoding after each, as a live caller does.
StreamResult stream(StreamingUnifiedAsrManager& recognizer, const std::vector<float>& samples) {
    StreamResult result;
    // Collects every partial the recognizer reports while the audio is fed.
    recognizer.setPartialTranscriptCallback(
        [&](const std::string& text) { result.partials.push_back(text); });
    // 320 samples at 16 kHz is 20 ms, and the last buffer takes what is left; for example, 1000
    // samples give 320, 320, 320 and 40.
    for (std::size_t at = 0; at < samples.size(); at += 320) {
        const std::size_t n = std::min<std::size_t>(320, samples.size() - at);
        recognizer.appendAudio(pcm(std::span(samples).subspan(at, n)));
        recognizer.processBufferedAudio();
    }
    result.text = recognizer.finish();
    result.timings = recognizer.consumeTokenTimings();
    return result;
}

TEST(UnifiedToneBundle, EveryStreamingLatencyHearsTheSpeech) {
    const ToneSpeechWav speech = ondrel::test::unifiedToneSpeech();
    const std::string expected = ondrel::test::unifiedToneText(speech.bursts);
    ASSERT_EQ(expected, "do re mi fa sol la ti si do re mi");
    // Chunk and right-context pairs, from the largest latency down to a right context of 1.
    for (const auto& [chunk, right] : {std::pair{13, 13}, {7, 7}, {2, 2}, {7, 1}}) {
        const UnifiedConfig config = UnifiedConfig::shipped(chunk, right);
        SCOPED_TRACE(config.contextSuffix());
        StreamingUnifiedAsrManager recognizer(nullptr, config, UnifiedEncoderPrecision::int8);
        recognizer.loadModels(bundle());
        const StreamResult result = stream(recognizer, speech.samples);
        EXPECT_EQ(result.text, expected);
        // Each token on its burst's first frame.
        ASSERT_EQ(result.timings.size(), speech.bursts.size());
        for (std::size_t i = 0; i < speech.bursts.size(); ++i) {
            EXPECT_EQ(result.timings[i].tokenId, ondrel::test::unifiedToneTokenId(speech.bursts[i].tone));
            // Each encoder frame spans 0.08 s, so a burst starting at frame 25 should report 2.0
            // s.
            EXPECT_NEAR(result.timings[i].startTime, 0.08 * static_cast<double>(speech.bursts[i].startFrame),
                        1e-9);
        }
        // A partial only for windows that added tokens: each one longer than the one before, the last the
        // text.
        ASSERT_FALSE(result.partials.empty());
        // Strictly growing sizes mean that no partial repeats or shrinks the one before it.
        for (std::size_t i = 1; i < result.partials.size(); ++i)
            EXPECT_GT(result.partials[i].size(), result.partials[i - 1].size());
        EXPECT_EQ(result.partials.back(), expected);
    }
}

TEST(UnifiedToneBundle, Int8AndFp16EncodersAgree) {
    const ToneSpeechWav speech = ondrel::test::unifiedToneSpeech();
    for (const auto& [chunk, right] : {std::pair{7, 1}}) {
        std::vector<std::vector<TokenTiming>> results;
        // The comparisons below index the first two results, one per precision, in the order
        // allUnifiedEncoderPrecisions lists them.
        for (const UnifiedEncoderPrecision precision : allUnifiedEncoderPrecisions) {
            StreamingUnifiedAsrManager recognizer(nullptr, UnifiedConfig::shipped(chunk, right), precision);
            recognizer.loadModels(bundle());
            results.push_back(stream(recognizer, speech.samples).timings);
        }
        // The same tokens at the same times; the probabilities differ by the fp16 rounding of the output.
        ASSERT_EQ(results[0].size(), results[1].size());
        for (std::size_t i = 0; i < results[0].size(); ++i) {
            EXPECT_EQ(results[0][i].tokenId, results[1][i].tokenId);
            EXPECT_EQ(results[0][i].startTime, results[1][i].startTime);
            EXPECT_NEAR(results[0][i].confidence, results[1][i].confidence, 1e-3);
        }
    }
    std::vector<std::string> texts;
    // Twenty seconds of speech make the offline recognizer decode more than one window, so the
    // precisions are also compared across a seam.
    const ToneSpeechWav longer = ondrel::test::unifiedToneSpeech(20.0);
    for (const UnifiedEncoderPrecision precision : allUnifiedEncoderPrecisions) {
        UnifiedAsrManager offline(nullptr, UnifiedConfig::shipped(13, 13), precision);
        offline.loadModels(bundle());
        texts.push_back(offline.transcribe(longer.samples));
    }
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_EQ(texts[0], ondrel::test::unifiedToneText(longer.bursts));
}

TEST(UnifiedToneBundle, OfflineJoinsTwoWindowsAtTheirSeam) {
    const ToneSpeechWav speech = ondrel::test::unifiedToneSpeech(20.0); // windows 0 and 207,360 (12.96 s)
    UnifiedAsrManager recognizer(nullptr, UnifiedConfig::shipped(13, 13), UnifiedEncoderPrecision::int8);
    recognizer.loadModels(bundle());
    // The test only holds meaning with exactly two windows for this sample count.
    ASSERT_EQ(recognizer.layout().chunkStarts(static_cast<std::int64_t>(speech.samples.size())).size(), 2u);
    // Bursts inside the overlap (frames 162 ..< 187) are heard by both windows and kept once.
    bool burstInOverlap = false;
    // Frame 162 × 0.08 s = 12.96 s, which is where the second window starts, and frame 187 is
    // 14.96 s. A burst wholly between them is heard by both windows.
    for (const auto& burst : speech.bursts)
        burstInOverlap |= burst.startFrame >= 162 && burst.endFrame <= 187;
    ASSERT_TRUE(burstInOverlap);
    recognizer.appendAudio(pcm(speech.samples));
    EXPECT_EQ(recognizer.finish(), ondrel::test::unifiedToneText(speech.bursts));
}

class UnifiedLoading : public ondrel::test::HubTest {
  protected:
    // Serves every regular file of the bundle from the hub under the repo's remote path. Each file
    // is prefixed with the repo's sub path when it has one and uses forward slashes whatever the
    // host separator.
    void publish() {
        const Repo repo = Repo::parakeetUnified;
        const std::string prefix = subPath(repo) ? *subPath(repo) + "/" : "";
        for (const auto& entry : fs::recursive_directory_iterator(bundle())) {
            if (!entry.is_regular_file()) continue;
            hub.addFile(remotePath(repo), prefix + fs::relative(entry.path(), bundle()).generic_string(),
                        read(entry.path()));
        }
    }
    // The top-level files and model folders the hub served.
    std::set<std::string> fetched() const {
        std::set<std::string> names;
        for (const auto& seen : hub.requests()) {
            // A served path ending in /resolve/main/vocab.json gives vocab.json, and a path inside
            // a model folder gives the folder's name; 14 is the length of "/resolve/main/".
            const auto at = seen.path.find("/resolve/main/");
            if (at == std::string::npos) continue;
            const std::string rest = seen.path.substr(at + 14);
            names.insert(rest.substr(0, rest.find('/')));
        }
        return names;
    }
    fs::path modelFolder(const fs::path& base) const { return base / folderName(Repo::parakeetUnified); }
};

TEST_F(UnifiedLoading, FetchesTheVariantAndTheEncoderFile) {
    publish();
    const std::set<std::string> shared{"parakeet_unified_decoder.mlmodelc",
                                       "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json",
                                       "metadata.json"};
    const ToneSpeechWav speech = ondrel::test::unifiedToneSpeech();
    const std::string text = ondrel::test::unifiedToneText(speech.bursts);
    {
        StreamingUnifiedAsrManager recognizer(nullptr, UnifiedConfig::shipped(7, 7),
                                              UnifiedEncoderPrecision::fp16);
        std::vector<DownloadProgress> reports;
        recognizer.loadModels(tmp.path() / "streaming", nullptr,
                              [&](const DownloadProgress& p) { reports.push_back(p); });
        std::set<std::string> want = shared;
        // The fp16 streaming encoder is named without a precision suffix, and only the chosen
        // latency's file is fetched.
        want.insert("parakeet_unified_encoder_streaming_70_7_7.mlmodelc");
        EXPECT_EQ(fetched(), want);
        EXPECT_FALSE(reports.empty());
        EXPECT_EQ(stream(recognizer, speech.samples).text, text);
    }
    // Clearing the log lets the offline set count only its own requests. The offline recognizer
    // also loads into a separate folder, so nothing from the streaming download is reused.
    hub.clearLog();
    {
        UnifiedAsrManager recognizer(nullptr, UnifiedConfig::shipped(13, 13), UnifiedEncoderPrecision::int8);
        recognizer.loadModels(tmp.path() / "offline", nullptr, {});
        std::set<std::string> want = shared;
        // Offline fetches the int8 encoder whose name carries no latency.
        want.insert("parakeet_unified_encoder_int8.mlmodelc");
        EXPECT_EQ(fetched(), want);
        EXPECT_EQ(recognizer.transcribe(speech.samples), text);
    }
}

TEST_F(UnifiedLoading, TheEncoderFileAloneDecides) {
    // Encoder present, decoder missing: no download, and the load fails on the decoder; a folder that may not be
    // repaired (one the user named) asks the hub nothing.
    const fs::path folder = modelFolder(tmp.path() / "partial");
    fs::create_directories(folder);
    // Only the encoder of the requested variant is in place; its name carries the 13_13 latency
    // and the _int8 suffix.
    fs::copy(bundle() / "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc",
             folder / "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc",
             fs::copy_options::recursive);
    StreamingUnifiedAsrManager recognizer(nullptr, UnifiedConfig::shipped(13, 13),
                                          UnifiedEncoderPrecision::int8);
    // Constructed before loadModels and kept to the end of the test, so the read-only access
    // covers the whole load.
    const solvane::ModelHub::ScopedFolderAccess named(tmp.path() / "partial",
                                                      solvane::ModelHub::FolderAccess::readOnly());
    EXPECT_ANY_THROW(recognizer.loadModels(tmp.path() / "partial", nullptr, {}));
    EXPECT_EQ(hub.requestCount("/"), 0u);
    EXPECT_NE(recognizer.models().encoder, nullptr); // loaded before the failure, and kept
    EXPECT_EQ(recognizer.models().decoder, nullptr);
}

TEST_F(UnifiedLoading, ComputeUnitsOfEachModel) {
    // Points the data home at the temporary folder, so the bundle copied under tmp/Solvane/Models
    // is found as the default models folder.
    Env dataHome{"XDG_DATA_HOME", tmp.path().string()};
    const fs::path cached = modelFolder(tmp.path() / "Solvane" / "Models");
    fs::create_directories(cached.parent_path());
    fs::copy(bundle(), cached, fs::copy_options::recursive);
    // Offline mode keeps the hub out of the loads, and the request count of zero at the end checks
    // that.
    HFClient::setOfflineMode(true);
    const auto units = [](const std::shared_ptr<UnifiedModel>& model) {
        return dynamic_cast<CoreMLUnifiedModel&>(*model).model()->configuration().computeUnits;
    };
    struct Case {
        UnifiedEncoderPrecision precision;
        coreml::MLComputeUnits requested, encoder;
    };
    // An int8 encoder asked for all units is narrowed to CPU and Neural Engine, fp16 keeps all,
    // and a request that already leaves out the Neural Engine is passed on as it is. The decoder
    // and joint are CPU-only in every case.
    const Case cases[] = {
        {UnifiedEncoderPrecision::int8, coreml::MLComputeUnits::all,
         coreml::MLComputeUnits::cpuAndNeuralEngine},
        {UnifiedEncoderPrecision::fp16, coreml::MLComputeUnits::all, coreml::MLComputeUnits::all},
        {UnifiedEncoderPrecision::int8, coreml::MLComputeUnits::cpuAndGPU, coreml::MLComputeUnits::cpuAndGPU},
    };
    for (const Case& c : cases) {
        auto configuration = std::make_shared<coreml::MLModelConfiguration>();
        configuration->computeUnits = c.requested;
        StreamingUnifiedAsrManager streaming(nullptr, UnifiedConfig::shipped(2, 2), c.precision);
        streaming.loadModels(std::nullopt, configuration, {}); // the package's models folder
        // The streaming recognizer keeps the very configuration object it was given.
        EXPECT_EQ(streaming.mlConfiguration(), configuration);
        UnifiedAsrManager offline(configuration, UnifiedConfig::shipped(13, 13), c.precision);
        offline.loadModels();
        // The streaming and the offline loaders pick the same units.
        for (const UnifiedModels& models : {streaming.models(), offline.models()}) {
            EXPECT_EQ(units(models.encoder), c.encoder);
            EXPECT_EQ(units(models.decoder), coreml::MLComputeUnits::cpuOnly);
            EXPECT_EQ(units(models.jointDecision), coreml::MLComputeUnits::cpuOnly);
        }
        // cleanup releases the loaded encoder.
        streaming.cleanup();
        EXPECT_EQ(streaming.models().encoder, nullptr);
    }
    EXPECT_EQ(hub.requestCount("/"), 0u);
}

} // namespace
} // namespace solvane
