/*
 * Builds the frame-coded v3 TDT bundle by writing the ordinary tone bundle, deleting its four
 * model folders, and writing in their place a preprocessor that averages each frame into its code,
 * an encoder that moves that code into channel 0, and a scripted decoder and joint driven by the
 * FrameScript. regularFrameScript and frameCodedAudio make a matching script and audio. The audio
 * level g / 8192, summed by the preprocessor with weights of 8192 / toneFrameSamples, gives back
 * g, the frame code the joint looks up.
 */
#include "Support/FrameCodedTdtBundle.hpp"

#include "Support/MILModelBuilder.hpp"
#include "Support/ScriptedTransducer.hpp"
#include "Support/TdtToneBundle.hpp"

#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"

#include <algorithm>

namespace ondrel::test {

namespace {

namespace fs = std::filesystem;
using Builder = MILModelBuilder;
using Var = MILModelBuilder::Var;
using solvane::AsrModelVersion;

// Scale between a frame's sample level and its code: frameCodedAudio divides by it and the
// preprocessor multiplies by it, so frame 3's level 3/8192 averages back to 3.
constexpr float kLevelsPerCode = 8192.0f;
// Encoder width; writeFrameCodedTdtBundle passes the same value as the scripted transducer's
// hiddenSize.
constexpr std::int64_t kHidden = 1024;

// "mel" [1, 1, 187]: the mean of each frame times 8192, i.e. the frame's code.
void writePreprocessor(const fs::path& folder) {
    Builder b;
    const Var audio = b.input("audio_signal", "fp32", {1, tdtToneWindowSamples});
    const Var audioLength = b.input("audio_length", "int32", {1});
    const Var signal =
        b.op("reshape", "signal", {{"x", audio}, {"shape", b.ints({1, 1, tdtToneWindowSamples})}}, "fp32",
             {1, 1, tdtToneWindowSamples});
    // Each of the toneFrameSamples weights is 8192 / toneFrameSamples, so the valid convolution
    // with stride toneFrameSamples turns each frame into its mean times 8192.
    const Var weight = b.constant("frame_mean", "fp32", {1, 1, toneFrameSamples},
                                  std::vector<float>(toneFrameSamples, kLevelsPerCode / toneFrameSamples));
    b.output(b.op("conv", "mel",
                  {{"x", signal},
                   {"weight", weight},
                   {"strides", b.ints({toneFrameSamples})},
                   {"pad_type", b.s("valid")},
                   {"dilations", b.ints({1})},
                   {"groups", b.i(1)}},
                  "fp32", {1, 1, tdtToneFrames}));
    // audio_length is rounded up to whole frames and capped at tdtToneFrames: toneFrameSamples + 1
    // samples give (2 toneFrameSamples) / toneFrameSamples = 2 frames.
    const Var rounded =
        b.op("add", "audio_length_up", {{"x", audioLength}, {"y", b.i(toneFrameSamples - 1)}}, "int32", {1});
    const Var frames =
        b.op("floor_div", "audio_frames", {{"x", rounded}, {"y", b.i(toneFrameSamples)}}, "int32", {1});
    b.output(b.op("minimum", "mel_length", {{"x", frames}, {"y", b.i(tdtToneFrames)}}, "int32", {1}));
    b.write(folder);
}

// "encoder" [1, 1024, 187]: the code in channel 0, zeros elsewhere.
void writeEncoder(const fs::path& folder) {
    Builder b;
    const Var mel = b.input("mel", "fp32", {1, 1, tdtToneFrames});
    const Var melLength = b.input("mel_length", "int32", {1});
    // A [kHidden, 1] weight with only row 0 set to 1, so the linear layer copies each frame's code
    // into channel 0 and leaves every other channel at zero.
    std::vector<float> firstChannel(kHidden, 0.0f);
    firstChannel[0] = 1.0f;
    const Var frames =
        b.op("transpose", "frames", {{"x", mel}, {"perm", b.ints({0, 2, 1})}}, "fp32", {1, tdtToneFrames, 1});
    const Var hidden =
        b.op("linear", "channels", {{"x", frames}, {"weight", b.constant("channel_weight", "fp32", {kHidden, 1}, firstChannel)}},
             "fp32", {1, tdtToneFrames, kHidden});
    b.output(b.op("transpose", "encoder", {{"x", hidden}, {"perm", b.ints({0, 2, 1})}}, "fp32",
                  {1, kHidden, tdtToneFrames}));
    b.output(b.op("identity", "encoder_length", {{"x", melLength}}, "int32", {1}));
    b.write(folder);
}

} // namespace

FrameScript regularFrameScript(int frames, int spacing) {
    FrameScript script;
    int k = 0;
    // Tokens start at frame 4 and stop before frames - 4: with 20 frames and spacing 5 they fall
    // at frames 4, 9 and 14 with ids 2000, 2001 and 2002, and ids start over after 500 tokens.
    for (int g = 4; g < frames - 4; g += spacing)
        script[g] = 2000 + (k++ % 500);
    return script;
}

std::vector<float> frameCodedAudio(int frames) {
    std::vector<float> samples(static_cast<std::size_t>(frames) * toneFrameSamples);
    for (int g = 0; g < frames; ++g)
        std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(g) * toneFrameSamples, toneFrameSamples,
                    static_cast<float>(g) / kLevelsPerCode);
    return samples;
}

void writeFrameCodedTdtBundle(const fs::path& folder, const FrameScript& script, int frames) {
    const AsrModelVersion v3 = AsrModelVersion::v3;
    writeTdtToneBundle(folder, {.version = v3});
    ScriptedTransducerOptions o;
    o.hiddenSize = static_cast<int>(kHidden);
    // One more than frames, to cover the codes up to `frames` that the header promises.
    o.frameCodes = frames + 1;
    o.classes = 2;
    o.maxTokenId = solvane::blankId(v3);
    o.fallback = {solvane::blankId(v3), 0.9f, 1};
    // Each scripted frame answers its token under both classes 0 and 1, and the token is put in
    // class 1; frames not in the script get the blank fallback.
    for (const auto& [frame, id] : script) {
        o.tokenClass[id] = 1;
        o.rows[{frame, 0}] = {id, 0.8f, 1};
        o.rows[{frame, 1}] = {id, 0.8f, 1};
    }
    // The tone bundle's preprocessor, int8 encoder, decoder and joint are removed first so each
    // model folder is written fresh, while the tone bundle's other files and vocabulary stay.
    fs::remove_all(folder / solvane::preprocessorFile(v3));
    fs::remove_all(folder / *solvane::encoderFile(v3, solvane::ParakeetEncoderPrecision::int8));
    fs::remove_all(folder / solvane::decoderFile(v3));
    fs::remove_all(folder / solvane::jointFile(v3));
    writePreprocessor(folder / solvane::preprocessorFile(v3));
    writeEncoder(folder / *solvane::encoderFile(v3, solvane::ParakeetEncoderPrecision::int8));
    writeScriptedDecoder(folder / solvane::decoderFile(v3), o);
    writeScriptedJoint(folder / solvane::jointFile(v3), o);
}

} // namespace ondrel::test
