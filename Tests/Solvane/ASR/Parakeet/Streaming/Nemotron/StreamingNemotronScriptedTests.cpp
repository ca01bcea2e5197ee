// The English recognizer's own logic over scripted models: what it feeds the encoder and decoder, how
// it decodes logits into tokens and timings, how it buffers, and what a failure leaves behind.
#include "ScriptedNemotronModels.hpp"

#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Tokenizer.hpp"

#include "Platform/AVFAudio/AVAudioPCMBuffer.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace solvane::test {
namespace {

// The blank id used by every script here. The tokenizer has ids 0 to 3 and each logits vector has
// five entries, so blank is the last index.
constexpr int kBlank = 4;
// Samples per chunk under scriptedConfig: 2560 samples at 16 kHz is 160 ms. The tests read this as
// two 80 ms decoder frames and 16 mel frames.
constexpr std::size_t kChunk = 2560;

// Deterministic noise from a linear congruential step. The bits above the lowest eight are reduced
// to -1000..1000 and divided by 4000, so each sample lies in [-0.25, 0.25]. The same seed always
// gives the same samples, which lets a test recompute the mel the recognizer saw.
std::vector<float> noise(std::size_t count, unsigned seed) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        seed = seed * 1664525u + 1013904223u;
        samples[i] = static_cast<float>(static_cast<int>(seed >> 8) % 2001 - 1000) / 4000.0f;
    }
    return samples;
}

avf::AVAudioPCMBuffer pcm(const std::vector<float>& samples) {
    avf::AVAudioPCMBuffer buffer(avf::AVAudioFormat(16000.0, 1), static_cast<avf::AVAudioFrameCount>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer.floatChannelData()[0]);
    buffer.setFrameLength(static_cast<avf::AVAudioFrameCount>(samples.size()));
    return buffer;
}

// The frames [from, to) of a band-major [1, bands, frames] value list.
std::vector<float> frames(const std::vector<float>& values, int bands, int total, int from, int to) {
    // Copies to - from values out of each band's row of length total. For example, 8 bands with
    // total 19 and [0, 3) give 24 values, the size of the zero block checked for the first chunk.
    std::vector<float> out;
    for (int m = 0; m < bands; ++m) {
        out.insert(out.end(), values.begin() + m * total + from, values.begin() + m * total + to);
    }
    return out;
}

// Each test gets a fresh temporary directory, a four-piece tokenizer, scripted models and an
// unloaded recognizer. Tests that decode must call load() first.
class ScriptedRecognizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Pieces that start with the word marker begin a new word, while "c" joins the word before
        // it. This is why a, b, c decodes as "a bc" below.
        std::ofstream(dir.path() / "tokenizer.json")
            << R"({"0": "\u2581a", "1": "\u2581b", "2": "c", "3": "\u2581d"})";
        tokenizer = std::make_shared<const Tokenizer>(dir.path() / "tokenizer.json");
    }
    // loadModels runs the encoder once as a probe (see ProbeTable). Clearing its calls makes the
    // counts and indices in the tests refer to chunk calls only.
    void load(bool fused = false) {
        recognizer.loadModels(fused ? models.fused() : models.split(), tokenizer, scriptedConfig());
        models.encoder->calls.clear(); // the load-time probe
    }
    // Decoder calls of the split path, as (token, first h value).
    std::vector<std::pair<int, float>> decoderInputs() const {
        std::vector<std::pair<int, float>> inputs;
        for (const Call& call : models.decoder->calls) inputs.emplace_back(call.at("token")[0], call.at("h_in")[0]);
        return inputs;
    }

    foundation::ScopedTemporaryDirectory dir;
    std::shared_ptr<const Tokenizer> tokenizer;
    ScriptedModels models;
    StreamingNemotronAsrManager recognizer;
};

// A default recognizer uses 2240 ms chunks, 35840 samples at 16 kHz. Before loadModels, process
// fails with notInitialized, and finish and processChunk throw ASRError, while appendAudio still
// buffers.
TEST_F(ScriptedRecognizerTest, FreshRecognizerIsNotInitialized) {
    EXPECT_EQ(recognizer.displayName(), "Nemotron 0.6B (2240ms)");
    EXPECT_EQ(recognizer.getPartialTranscript(), "");
    EXPECT_EQ(recognizer.config().chunkSamples(), 35840);
    try {
        recognizer.process(pcm(noise(100, 1)));
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
    }
    EXPECT_THROW(recognizer.finish(), ASRError);
    EXPECT_THROW(recognizer.processChunk(noise(kChunk, 1)), ASRError);
    recognizer.appendAudio(pcm(noise(100, 1))); // buffering needs no model
    EXPECT_EQ(recognizer.bufferedSampleCount(), 100u);
}

// The encoder's mel input has 19 frames per band: 3 carried frames, then the chunk's first 16. The
// carry starts as zeros, and later caches come from the previous call's outputs.
TEST_F(ScriptedRecognizerTest, FirstChunkStartsFromZeroStateAndCarriesMelFrames) {
    load();
    const std::vector<float> first = noise(kChunk, 7), second = noise(kChunk, 8);
    recognizer.processChunk(first);
    recognizer.processChunk(second);
    ASSERT_EQ(models.encoder->calls.size(), 2u);

    // Eight bands, matching the width the test reads from the encoder's mel input. Recomputing the
    // spectrogram lets the test compare the exact frames that were fed.
    const auto extractor = NemotronMelExtractor::make(8);
    const auto mel1 = extractor.computeSpectrogram(first);
    const auto mel2 = extractor.computeSpectrogram(second);
    ASSERT_EQ(mel1.shape[2], 17); // 16 chunk frames and the one beyond

    const Call& c1 = models.encoder->calls[0];
    EXPECT_EQ(frames(c1.at("mel"), 8, 19, 0, 3), std::vector<float>(24, 0.0f)) << "no carried-over frames yet";
    EXPECT_EQ(frames(c1.at("mel"), 8, 19, 3, 19), frames(mel1.values, 8, 17, 0, 16));
    EXPECT_EQ(c1.at("mel_length"), std::vector<float>{19});
    EXPECT_EQ(c1.at("cache_len"), std::vector<float>{1});
    EXPECT_EQ(c1.at("cache_channel"), std::vector<float>(4, 0.0f));

    // The second chunk begins with the last 3 frames of the first chunk's mel, the unfed 17th included.
    const Call& c2 = models.encoder->calls[1];
    EXPECT_EQ(frames(c2.at("mel"), 8, 19, 0, 3), frames(mel1.values, 8, 17, 14, 17));
    EXPECT_EQ(frames(c2.at("mel"), 8, 19, 3, 19), frames(mel2.values, 8, 17, 0, 16));
    EXPECT_EQ(c2.at("cache_len"), std::vector<float>{2}) << "caches come from the encoder's outputs";

    // The first decoder call decodes blank from an all-zero two-value state, with a token length
    // of one.
    ASSERT_FALSE(models.decoder->calls.empty());
    EXPECT_EQ(models.decoder->calls[0].at("token"), std::vector<float>{kBlank});
    EXPECT_EQ(models.decoder->calls[0].at("token_length"), std::vector<float>{1});
    EXPECT_EQ(models.decoder->calls[0].at("h_in"), std::vector<float>(2, 0.0f));
}

// With cache_len_out dropped, the recognizer keeps passing the cache_len it already had. The
// second chunk is therefore decoded as if it were the first.
TEST_F(ScriptedRecognizerTest, MissingCacheOutputKeepsTheCache) {
    models.encoder->dropOutputs = {"cache_len_out"};
    // The joint picks "b" only on frame 2 while the decoder's last token is blank. Once "b" is
    // that token it picks blank, which ends the frame.
    models.jointScript = [](int frame, int token) { return frame == 2 && token == kBlank ? 1 : kBlank; };
    load();
    recognizer.processChunk(noise(kChunk, 1));
    recognizer.processChunk(noise(kChunk, 2));
    EXPECT_EQ(models.encoder->calls[1].at("cache_len"), std::vector<float>{1});
    // The encoder counts chunks by cache_len, so the second chunk is read as frames 0 and 1 again.
    EXPECT_EQ(recognizer.getPartialTranscript(), "");
    models.encoder->dropOutputs.clear();
    recognizer.processChunk(noise(kChunk, 3)); // cache_len 1 -> frames 0, 1; then 2 -> frames 2, 3
    recognizer.processChunk(noise(kChunk, 4));
    EXPECT_EQ(recognizer.getPartialTranscript(), "b");
}

// Each case scripts the raw logits by global frame and last token. It checks the emitted ids,
// their start times (frame times 0.08 s), an 80 ms span and a confidence of 1. It also checks that
// the partial callback ran at least once exactly when tokens came out.
TEST_F(ScriptedRecognizerTest, DecodingTable) {
    struct Case {
        const char* name;
        int framesPerChunk;
        int chunks;
        std::function<std::vector<float>(int frame, int token)> logits;
        std::vector<int> ids;
        std::vector<double> starts;
    };
    const auto oneHot = [](int id) { std::vector<float> v(5, 0.0f); v[id] = 1.0f; return v; };
    // Never blank: each frame stops after 10 tokens, so two frames give ten at 0 and ten at 0.08.
    // Ties: ids 1 and 2 both score 2 and id 1 wins, after which blank scores highest. Third chunk:
    // frame 59 is 2 × 28 + 3, and 59 × 0.08 = 4.72. Same frame: on frame 1, blank leads to 0, 0
    // leads to 2 and 2 leads to blank, so both tokens start at 0.08.
    const Case cases[] = {
        {"all blank", 2, 2, [&](int, int) { return oneHot(kBlank); }, {}, {}},
        {"never blank: 10 tokens per frame at its start", 2, 1, [&](int, int) { return oneHot(1); },
         std::vector<int>(20, 1), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.08, 0.08, 0.08, 0.08, 0.08, 0.08, 0.08, 0.08, 0.08, 0.08}},
        {"ties go to the lower id", 1, 1,
         [](int, int token) { return token == kBlank ? std::vector<float>{0, 2, 2, 0, 1} : std::vector<float>{0, 0, 0, 0, 1}; },
         {1}, {0}},
        {"a token at frame 3 of the third chunk of 28 frames", 28, 3,
         [&](int frame, int token) { return frame == 59 && token == kBlank ? oneHot(3) : oneHot(kBlank); }, {3}, {4.72}},
        {"a token then another on the same frame", 2, 1,
         [&](int frame, int token) { return frame == 1 ? oneHot(token == kBlank ? 0 : token == 0 ? 2 : kBlank) : oneHot(kBlank); },
         {0, 2}, {0.08, 0.08}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh model set and recognizer per case keeps calls, caches and frame counts from
        // leaking between cases.
        ScriptedModels scripted;
        scripted.framesPerChunk = c.framesPerChunk;
        scripted.logitsScript = c.logits;
        StreamingNemotronAsrManager r;
        int callbacks = 0;
        r.setPartialCallback([&](const std::string&) { ++callbacks; });
        r.loadModels(scripted.split(), tokenizer, scriptedConfig());
        for (int i = 0; i < c.chunks; ++i) r.processChunk(noise(kChunk, i));
        const std::vector<TokenTiming> timings = r.getTokenTimings();
        std::vector<int> ids;
        std::vector<double> starts;
        for (const TokenTiming& timing : timings) {
            ids.push_back(timing.tokenId);
            starts.push_back(timing.startTime);
            EXPECT_NEAR(timing.endTime - timing.startTime, 0.08, 1e-9);
            EXPECT_EQ(timing.confidence, 1.0f);
        }
        EXPECT_EQ(ids, c.ids);
        ASSERT_EQ(starts.size(), c.starts.size());
        for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_NEAR(starts[i], c.starts[i], 1e-9);
        EXPECT_EQ(callbacks > 0, !c.ids.empty());
    }
}

TEST_F(ScriptedRecognizerTest, BlankChangesNoDecoderStateButTheFrameBaseAdvances) {
    models.jointScript = [](int frame, int token) { return frame == 2 && token == kBlank ? 3 : kBlank; };
    load();
    recognizer.processChunk(noise(kChunk, 1)); // frames 0, 1: blank
    recognizer.processChunk(noise(kChunk, 2)); // frame 2 emits "d", frame 3 blank
    // The state a chunk starts from, once a chunk, and the token's: a blank changes nothing to decode again.
    EXPECT_EQ(decoderInputs(), (std::vector<std::pair<int, float>>{{kBlank, 0}, {kBlank, 0}, {3, 1}}));
    const auto timings = recognizer.getTokenTimings();
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_EQ(timings[0].token, "\u2581d");
    // 0.16 is frame 2 × 0.08: the first chunk's two blank frames still moved the frame base.
    EXPECT_NEAR(timings[0].startTime, 0.16, 1e-9);
}

TEST_F(ScriptedRecognizerTest, FusedModelReplacesDecoderAndJoint) {
    models.jointScript = [](int frame, int token) { return frame == 0 && token == kBlank ? 1 : kBlank; };
    load(/*fused=*/true);
    recognizer.processChunk(noise(kChunk, 1));
    EXPECT_TRUE(models.decoder->calls.empty());
    EXPECT_TRUE(models.joint->calls.empty());
    ASSERT_EQ(models.decoderJoint->calls.size(), 3u); // frame 0: token, blank; frame 1: blank
    // The second fused call decodes the emitted "b" (id 1) with the all-ones state that the first
    // call produced.
    EXPECT_EQ(models.decoderJoint->calls[1].at("token"), std::vector<float>{1});
    EXPECT_EQ(models.decoderJoint->calls[1].at("h_in"), std::vector<float>(2, 1.0f));
    EXPECT_EQ(recognizer.getPartialTranscript(), "b");
}

// Each dropped output must surface as processingFailed with its stage's message. Outputs are
// dropped only after loadModels, so the load-time probe, which needs encoded, still passes.
TEST_F(ScriptedRecognizerTest, MissingModelOutputsAreNamed) {
    struct Case {
        const char* output;
        bool fused;
        const char* message;
    };
    const Case cases[] = {
        {"encoded", false, "Encoder failed to produce output"},
        {"decoder_out", false, "Decoder failed"},
        {"c_out", false, "Decoder failed"},
        {"logits", false, "Joint failed"},
        {"h_out", true, "Fused decoder_joint failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        ScriptedModels scripted;
        StreamingNemotronAsrManager r;
        r.loadModels(c.fused ? scripted.fused() : scripted.split(), tokenizer, scriptedConfig());
        const std::string output = c.output;
        // encoded belongs to the encoder, any fused case to decoderJoint, logits to the joint, and
        // the rest to the split decoder.
        ScriptedModel& model = output == "encoded" ? *scripted.encoder
                               : c.fused           ? *scripted.decoderJoint
                               : output == "logits" ? *scripted.joint
                                                    : *scripted.decoder;
        model.dropOutputs = {output};
        try {
            r.processChunk(noise(kChunk, 1));
            FAIL();
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            EXPECT_EQ(error.message(), c.message);
        }
    }
}

// loadModels probes the encoder once with a fixed 8 by 19 mel and cache_len 1. An all-zero encoded
// output, negative zero included, fails as encoderInstantiationFailed. Any nonzero value, however
// small or negative, loads.
TEST_F(ScriptedRecognizerTest, ProbeTable) {
    struct Case {
        const char* name;
        std::vector<float> encoded;
        bool loads;
    };
    const Case cases[] = {
        {"all zero", {0, 0, 0}, false},
        {"negative zero is zero", {0, -0.0f, 0}, false},
        {"a tiny value", {0, 1e-30f, 0}, true},
        {"a negative value", {-2, 0, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedModels scripted;
        // This encoder answers with encoded only and no cache outputs, which is enough for
        // loading.
        auto probeOnly = std::make_shared<ScriptedModel>([&](const Call& call) {
            EXPECT_EQ(call.at("mel").size(), 8u * 19u);
            EXPECT_FLOAT_EQ(call.at("mel")[0], 0.1f);
            EXPECT_FLOAT_EQ(call.at("mel")[16], 0.26f);
            EXPECT_FLOAT_EQ(call.at("mel")[17], 0.1f);
            EXPECT_EQ(call.at("cache_len"), std::vector<float>{1});
            return Arrays{{"encoded", floats({1, 1, 3}, c.encoded)}};
        });
        StreamingNemotronAsrManager r;
        try {
            r.loadModels({probeOnly, scripted.decoder, scripted.joint, nullptr}, tokenizer, scriptedConfig());
            EXPECT_TRUE(c.loads);
        } catch (const ASRError& error) {
            EXPECT_FALSE(c.loads);
            EXPECT_EQ(error.kind(), ASRError::Kind::encoderInstantiationFailed);
            EXPECT_NE(std::string(error.what()).find("; re-download or update the encoder model."), std::string::npos);
        }
    }
    ScriptedModels scripted;
    scripted.encoder->dropOutputs = {"encoded"};
    StreamingNemotronAsrManager r;
    try {
        r.loadModels(scripted.split(), tokenizer, scriptedConfig());
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.message(), "Encoder probe produced no `encoded` output");
    }
}

// A chunk whose decode throws partway must leave transcript, timings, buffer, encoder caches and
// decoder state as they were. A retry then yields the word exactly once.
TEST_F(ScriptedRecognizerTest, FailedChunkCommitsNothingAndRetriesCleanly) {
    // Frame 0 emits "a"; the joint call on frame 1 fails once.
    models.jointScript = [](int frame, int token) { return frame == 0 && token == kBlank ? 0 : kBlank; };
    load();
    // Joint calls 0 and 1 decode frame 0 (token, then blank), so call 2 is frame 1's first call.
    models.joint->failOnCall = 2; // frame 0: token, blank; frame 1: fails
    std::vector<std::string> partials;
    recognizer.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    // One chunk plus 100 samples: the chunk fails, nothing is consumed, and the error reaches the
    // caller.
    EXPECT_THROW(recognizer.process(pcm(noise(kChunk + 100, 1))), std::runtime_error);
    EXPECT_EQ(recognizer.getPartialTranscript(), "");
    EXPECT_TRUE(recognizer.getTokenTimings().empty());
    EXPECT_EQ(recognizer.bufferedSampleCount(), kChunk + 100) << "the failed chunk stays buffered";

    models.joint->failOnCall.reset();
    // The retry feeds the same chunk again, so the second encoder call must match the first in mel
    // and cache_len. Only the 100 extra samples stay buffered.
    recognizer.processBufferedAudio();
    EXPECT_EQ(recognizer.getPartialTranscript(), "a") << "no duplicated word";
    EXPECT_EQ(partials, std::vector<std::string>{"a"});
    ASSERT_EQ(models.encoder->calls.size(), 2u);
    EXPECT_EQ(models.encoder->calls[1].at("cache_len"), std::vector<float>{1}) << "caches were not advanced";
    EXPECT_EQ(models.encoder->calls[1].at("mel"), models.encoder->calls[0].at("mel")) << "mel cache not advanced";
    EXPECT_EQ(models.decoder->calls.back().at("token"), std::vector<float>{0});
    EXPECT_EQ(recognizer.bufferedSampleCount(), 100u);
}

// The joint emits id frame % 4 only while the last token is blank. Frame 0 gives "a", and from
// then on the last token stays "a" because blanks never change it, so four frames still read "a".
TEST_F(ScriptedRecognizerTest, Buffering) {
    models.jointScript = [](int frame, int token) { return token == kBlank ? frame % 4 : kBlank; };
    load();
    // 2559 samples is one short of a chunk, so process only buffers them and returns empty text.
    EXPECT_EQ(recognizer.process(pcm(noise(kChunk - 1, 1))), "");
    EXPECT_TRUE(models.encoder->calls.empty()) << "less than a chunk runs no model";
    // 2559 + 3841 = 6400 samples, or 2.5 chunks. Two chunks run and 1280 samples stay buffered.
    recognizer.process(pcm(noise(kChunk * 3 / 2 + 1, 2))); // 2.5 chunks in all
    EXPECT_EQ(models.encoder->calls.size(), 2u);
    EXPECT_EQ(recognizer.bufferedSampleCount(), kChunk / 2);
    EXPECT_EQ(recognizer.getPartialTranscript(), "a");
}

// finish decodes the whole chunks, then zero-pads the remainder into one more chunk and returns
// the text. It clears buffer, transcript and timings but keeps the stream's frame count.
TEST_F(ScriptedRecognizerTest, FinishDecodesEveryAppendedChunkThenThePaddedRest) {
    // Every even frame emits the next id of a b c d, once.
    models.jointScript = [](int frame, int token) {
        const int id = (frame / 2) % 4;
        return frame % 2 == 0 && token != id ? id : kBlank;
    };
    load();
    recognizer.appendAudio(pcm(noise(kChunk * 2 + kChunk / 2, 1)));
    EXPECT_EQ(recognizer.finish(), "a bc");
    EXPECT_EQ(models.encoder->calls.size(), 3u);
    const std::vector<float> last = models.encoder->calls[2].at("mel");
    EXPECT_EQ(recognizer.bufferedSampleCount(), 0u);
    EXPECT_EQ(recognizer.getPartialTranscript(), "");
    EXPECT_TRUE(recognizer.getTokenTimings().empty());

    // An empty buffer decodes nothing; the stream goes on from where it was.
    EXPECT_EQ(recognizer.finish(), "");
    EXPECT_EQ(models.encoder->calls.size(), 3u);
    // One sample is padded to a full chunk whose frames are 6 and 7 of the stream. Frame 6 gives
    // id 3, "d", at 6 × 0.08 = 0.48 s.
    recognizer.appendAudio(pcm({0.25f}));
    const auto [text, timings] = recognizer.finishWithTokenTimings();
    EXPECT_EQ(text, "d"); // frame 6 of the stream
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_NEAR(timings[0].startTime, 0.48, 1e-9);
    EXPECT_EQ(models.encoder->calls.size(), 4u);
}

// "b" comes only on an even frame while the last token is blank, which means frame 0 after each
// start. reset must drop buffered audio, text, encoder caches and the frame base, so the new
// chunk's "b" starts at 0.0 with cache_len back to 1.
TEST_F(ScriptedRecognizerTest, ResetStartsTimingsAtZero) {
    models.jointScript = [](int frame, int token) { return frame % 2 == 0 && token == kBlank ? 1 : kBlank; };
    load();
    recognizer.processChunk(noise(kChunk, 1));
    recognizer.processChunk(noise(kChunk, 2));
    recognizer.appendAudio(pcm(noise(10, 3)));
    recognizer.reset();
    EXPECT_EQ(recognizer.bufferedSampleCount(), 0u);
    EXPECT_EQ(recognizer.getPartialTranscript(), "");
    recognizer.processChunk(noise(kChunk, 4));
    const auto timings = recognizer.getTokenTimings();
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_EQ(timings[0].startTime, 0.0);
    EXPECT_EQ(models.encoder->calls.back().at("cache_len"), std::vector<float>{1});
    // Ones is the state a token decode sees in a fresh stream, right after the single blank decode
    // from zero. This shows the decoder state was zeroed.
    EXPECT_EQ(models.decoder->calls.back().at("h_in"), std::vector<float>(2, 1.0f));
}

// cleanup unloads the models and clears the transcript. Buffered processing then throws, while the
// same recognizer can load and decode again.
TEST_F(ScriptedRecognizerTest, CleanupUnloads) {
    load();
    recognizer.cleanup();
    EXPECT_THROW(recognizer.processBufferedAudio(), ASRError);
    EXPECT_EQ(recognizer.getPartialTranscript(), "");
    recognizer.loadModels(models.split(), tokenizer, scriptedConfig()); // can be loaded again
    recognizer.processChunk(noise(kChunk, 1));
}

} // namespace
} // namespace solvane::test
