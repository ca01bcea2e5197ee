// The TDT tone bundles that the TDT tests stand on: every version's file set, front ends that put each
// tone on its own channel in the right frames, and decoder and joint models that a plain greedy TDT loop
// turns into the expected tokens at the bursts' first frames (with the v3 top-K runner-ups).
#include "Support/TdtToneBundle.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace ondrel::test {
namespace {

namespace fs = std::filesystem;
using coreml::MLDictionaryFeatureProvider;
using coreml::MLModel;
using coreml::MLMultiArrayDataType;
using solvane::AsrModelVersion;

// Each case names one bundle configuration for SCOPED_TRACE and carries the options that both
// write the bundle and pick the version, precision and encoder layout checked below.
struct Case {
    const char* name;
    TdtToneBundleOptions options;
};

// Covers v2, v3 with the default layout and v3 with an int4 time-major encoder, tdtCtc110m with a
// CTC head, and tdtJa with encoderDepth 1. The main test runs one full pass of its loop for each
// entry.
const Case kCases[] = {
    {"v2", {.version = AsrModelVersion::v2}},
    {"v3", {.version = AsrModelVersion::v3}},
    {"v3 int4 time-major", {.version = AsrModelVersion::v3, .int4 = true, .timeMajor = true}},
    {"tdtCtc110m", {.version = AsrModelVersion::tdtCtc110m, .ctcHead = true}},
    {"tdtJa deep encoder", {.version = AsrModelVersion::tdtJa, .encoderDepth = 1}},
};

// Builds an int32 array from a single value handed over as a float. Callers only ask for
// one-element shapes, {1} and {1, 1}, for the length and target inputs.
std::shared_ptr<coreml::MLMultiArray> int32Array(std::vector<std::int64_t> shape, std::int32_t value) {
    const float v = static_cast<float>(value);
    return coreml::makeArray(std::move(shape), MLMultiArrayDataType::int32, std::span<const float>(&v, 1));
}

// Encoder output as frames x channels, whatever its layout.
struct Frames {
    // count is the number of frames and hidden is the number of channels per frame; at() indexes
    // values as frame * hidden + channel.
    std::int64_t count = 0, hidden = 0;
    std::vector<float> values; // frame-major
    float at(std::int64_t frame, std::int64_t channel) const { return values[frame * hidden + channel]; }
};

// Turns the encoder output into frame-major order whatever its layout. For a channel-major [1,
// hidden, T] array, frame t of channel c sits at raw[c * T + t]. With T = 4, frame 2 of channel 1
// is read from raw[6] and stored at values[2 * hidden + 1].
Frames readEncoder(const coreml::MLFeatureProvider& out, std::int64_t hidden, bool timeMajor) {
    const auto array = coreml::multiArrayFeature(out, "encoder");
    const std::vector<float> raw = coreml::readFloats(*array);
    // count is the full window's tdtToneFrames, not the real frame count, so padded frames are
    // kept; callers bound their loops by the real length themselves.
    Frames f{tdtToneFrames, hidden, std::vector<float>(raw.size())};
    EXPECT_EQ(array->shape(), timeMajor ? std::vector<std::int64_t>({1, tdtToneFrames, hidden})
                                        : std::vector<std::int64_t>({1, hidden, tdtToneFrames}));
    for (std::int64_t t = 0; t < f.count; ++t)
        for (std::int64_t c = 0; c < hidden; ++c)
            f.values[t * hidden + c] = timeMajor ? raw[t * hidden + c] : raw[c * tdtToneFrames + t];
    return f;
}

// id is the emitted token, frame is the t at which the joint chose it, and topK is filled only
// when the joint exposes top_k_ids.
struct Emission {
    std::int64_t id, frame;
    std::vector<std::int32_t> topK;
};

// The plainest greedy TDT walk: a blank advances max(bin, 1) frames, a token is fed to the decoder and
// advances its bin.
std::vector<Emission> greedyDecode(const MLModel& decoder, const MLModel& joint, const Frames& frames,
                                   std::int64_t length, AsrModelVersion version) {
    const std::int64_t layers = solvane::decoderLayers(version);
    auto h = coreml::MLMultiArray::make({layers, 1, 640}, MLMultiArrayDataType::float32);
    auto c = coreml::MLMultiArray::make({layers, 1, 640}, MLMultiArrayDataType::float32);
    // Feeds one token with target_length 1, then replaces h and c with h_out and c_out, so each
    // call continues from the state the previous call left. Returns the "decoder" projection for
    // the joint.
    const auto runDecoder = [&](std::int64_t token) {
        const auto out = decoder.prediction(
            MLDictionaryFeatureProvider({{"targets", int32Array({1, 1}, static_cast<std::int32_t>(token))},
                                         {"target_length", int32Array({1}, 1)},
                                         {"h_in", h},
                                         {"c_in", c}}));
        h = coreml::multiArrayFeature(*out, "h_out");
        c = coreml::multiArrayFeature(*out, "c_out");
        return coreml::multiArrayFeature(*out, "decoder");
    };
    // Priming with the blank id gives the first joint step a projection before any token has been
    // emitted.
    auto projection = runDecoder(solvane::blankId(version));
    std::vector<Emission> emitted;
    for (std::int64_t t = 0; t < length;) {
        // Slices frame t's hidden values out of the frame-major storage; they are passed to the
        // joint as [1, hidden, 1].
        std::vector<float> step(frames.values.begin() + t * frames.hidden,
                                frames.values.begin() + (t + 1) * frames.hidden);
        const auto out = joint.prediction(MLDictionaryFeatureProvider(
            {{"encoder_step", coreml::makeArray({1, frames.hidden, 1}, MLMultiArrayDataType::float32, step)},
             {"decoder_step", projection}}));
        const std::int64_t id = coreml::readInt32s(*coreml::multiArrayFeature(*out, "token_id"))[0];
        const std::int64_t bin = coreml::readInt32s(*coreml::multiArrayFeature(*out, "duration"))[0];
        const float prob = coreml::readFloats(*coreml::multiArrayFeature(*out, "token_prob"))[0];
        EXPECT_GT(prob, 0.5f);
        EXPECT_LE(prob, 1.0f);
        // A blank always moves forward at least one frame: bin 0 gives t + 1 and bin 2 gives t +
        // 2. The decoder state and projection stay as they were.
        if (id == solvane::blankId(version)) {
            t += std::max<std::int64_t>(bin, 1);
            continue;
        }
        Emission e{id, t, {}};
        // Only some joints output top_k_ids. The test checks that they are empty for every version
        // except v3.
        if (const auto ids = out->featureValue("top_k_ids"))
            e.topK = coreml::readInt32s(*ids->multiArrayValue());
        emitted.push_back(e);
        // The decoder runs only after a token, so the next joint step sees that token's
        // projection.
        projection = runDecoder(id);
        // A token with bin 0 would leave t unchanged; the tone joints are expected to give at
        // least 1.
        EXPECT_GE(bin, 1);
        t += bin;
    }
    return emitted;
}

TEST(TdtToneBundle, EveryVersionTranscribesToneSpeechAtTheBurstFrames) {
    const ToneSpeechWav speech = synthesizeToneSpeechWav({.seconds = 8.0});
    ASSERT_EQ(speech.bursts.size(), 11u);
    std::vector<float> window = speech.samples;
    // Pads the speech with zeros up to the preprocessor's fixed window length. The real length is
    // passed separately as audio_length.
    window.resize(tdtToneWindowSamples, 0.0f);
    // Integer division gives the expected frame count. audio_length below is five samples short of
    // this, so the encoder must still count the cut last frame to report realFrames.
    const auto realFrames = static_cast<std::int64_t>(speech.samples.size()) / toneFrameSamples;

    for (const Case& test : kCases) {
        SCOPED_TRACE(test.name);
        const AsrModelVersion version = test.options.version;
        foundation::ScopedTemporaryDirectory dir;
        writeTdtToneBundle(dir.path(), test.options);
        std::vector<std::string> written;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            written.push_back(entry.path().filename().string());
        std::vector<std::string> expected = tdtToneBundleFiles(test.options);
        // Both lists are sorted before comparing, so directory order doesn't matter; any extra or
        // missing file fails the check.
        std::sort(written.begin(), written.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(written, expected);

        const std::int64_t hidden = solvane::encoderHiddenSize(version);
        const auto preprocessor = MLModel::load(dir.path() / solvane::preprocessorFile(version));
        auto out = preprocessor->prediction(MLDictionaryFeatureProvider(
            {{"audio_signal",
              coreml::makeArray({1, tdtToneWindowSamples}, MLMultiArrayDataType::float32, window)},
             {"audio_length", int32Array({1}, static_cast<std::int32_t>(speech.samples.size()) - 5)}}));
        // Fused versions produce "encoder" straight from the preprocessor and must not expose
        // "mel". Every other version runs the separate encoder file matching the case's precision
        // on the preprocessor's output.
        if (solvane::hasFusedEncoder(version)) {
            EXPECT_FALSE(out->featureValue("mel"));
        } else {
            const auto precision = test.options.int4 ? solvane::ParakeetEncoderPrecision::int4
                                                     : solvane::ParakeetEncoderPrecision::int8;
            const auto encoder = MLModel::load(dir.path() / *solvane::encoderFile(version, precision));
            out = encoder->prediction(*out);
        }
        // A partial last frame of real audio counts as a frame.
        EXPECT_EQ(coreml::readInt32s(*coreml::multiArrayFeature(*out, "encoder_length"))[0], realFrames);
        const Frames frames = readEncoder(*out, hidden, test.options.timeMajor);

        // For each real frame, finds the burst whose [startFrame, endFrame) covers it. The burst's
        // tone channel must sit within 0.1 of log(0.09), and the other seven tone channels must
        // stay below -14.
        for (std::int64_t t = 0; t < realFrames; ++t) {
            const auto burst =
                std::find_if(speech.bursts.begin(), speech.bursts.end(),
                             [&](const ToneSpeechBurst& b) { return t >= b.startFrame && t < b.endFrame; });
            for (int k = 0; k < 8; ++k) {
                const bool sounding = burst != speech.bursts.end() && burst->tone == k;
                if (sounding)
                    EXPECT_NEAR(frames.at(t, k), std::log(0.09f), 0.1f) << "frame " << t << " tone " << k;
                else
                    EXPECT_LT(frames.at(t, k), -14.0f) << "frame " << t << " tone " << k;
            }
        }
        // Samples channels 8, 105, 202 and onward in steps of 97 at frame 40; each is expected to
        // be exactly zero.
        for (std::int64_t channel = 8; channel < hidden; channel += 97)
            EXPECT_EQ(frames.at(40, channel), 0.0f);

        const auto decoder = MLModel::load(dir.path() / solvane::decoderFile(version));
        const auto joint = MLModel::load(dir.path() / solvane::jointFile(version));
        // Decodes only the real frames, so the padded tail can emit nothing.
        const auto emitted = greedyDecode(*decoder, *joint, frames, realFrames, version);
        const auto ids = tdtToneIds(version, speech.bursts);
        // There must be exactly one emission per burst, at that burst's first frame.
        ASSERT_EQ(emitted.size(), ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(emitted[i].id, ids[i]) << i;
            EXPECT_EQ(emitted[i].frame, speech.bursts[i].startFrame) << i;
            if (version != AsrModelVersion::v3) {
                EXPECT_TRUE(emitted[i].topK.empty());
            }
        }
        if (version == AsrModelVersion::v3) {
            // Tone 2: Cyrillic runner-up; tone 4: a blocklisted id with a Latin runner-up; then the blank.
            EXPECT_EQ(emitted[2].topK, (std::vector<std::int32_t>{301, 5000, 8192, 35}));
            EXPECT_EQ(emitted[4].topK, (std::vector<std::int32_t>{506, 1200, 8192, 35}));
            EXPECT_EQ(emitted[0].topK, (std::vector<std::int32_t>{35, 8192, 120, 301}));
        }
    }
}

// With seconds 0, the sample count is exactly the scripted frame total times toneFrameSamples, and
// the second burst starts at frame 12.
TEST(TdtToneBundle, TextAndSpeechScripts) {
    const ToneSpeechWav speech = synthesizeToneSpeechWav({.tones = {7, 0, 3}, .seconds = 0});
    EXPECT_EQ(speech.samples.size(), static_cast<std::size_t>((4 + 8 + 8 + 5 + 4) * toneFrameSamples));
    EXPECT_EQ(speech.bursts[1].startFrame, 12);
    EXPECT_EQ(tdtToneText(AsrModelVersion::v2, speech.bursts), ". do fa");
    EXPECT_EQ(tdtToneText(AsrModelVersion::tdtJa, speech.bursts), "\u3002 \u30c9 \u30d5\u30a1");
    // Each of these throws invalid_argument: a tone repeated back to back, tone 8 (past the eight
    // channels checked above), and three tones asked to fit in one second.
    EXPECT_THROW(synthesizeToneSpeechWav({.tones = {1, 1}}), std::invalid_argument);
    EXPECT_THROW(synthesizeToneSpeechWav({.tones = {8}}), std::invalid_argument);
    EXPECT_THROW(synthesizeToneSpeechWav({.tones = {0, 1, 2}, .seconds = 1.0}), std::invalid_argument);
}

} // namespace
} // namespace ondrel::test
