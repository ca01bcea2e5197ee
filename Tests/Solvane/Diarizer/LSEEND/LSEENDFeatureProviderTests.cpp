// The LS-EEND feature provider: the chunk queues, chunks independent of how the audio arrives and equal to
// one transform over the whole stream, masks and warm-up counts, drains, snapshots and resets.
#include "LSEENDFixture.hpp"

#include "Solvane/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Solvane/Diarizer/LS-EEND/LSEENDFeatureProvider.hpp"
#include "Solvane/Shared/AudioMelFrontEnd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace solvane {
namespace {

using ondrel::test::lseendToneMetadata;

// One emitted chunk copied out by value, so chunks taken at different times can be compared with
// ==.
struct Chunk {
    std::vector<float> features, mask;
    std::int64_t warmup = 0;
    bool operator==(const Chunk&) const = default;
};

Chunk read(const LSEENDInput& input) {
    return {coreml::readFloats(*input.melFeatures()), coreml::readFloats(*input.decoderMask()), input.warmupFrames()};
}

// Pulls chunks until emitNextChunk returns null.
std::vector<Chunk> emitAll(LSEENDFeatureProvider& provider) {
    std::vector<Chunk> chunks;
    while (const LSEENDInput* input = provider.emitNextChunk())
        chunks.push_back(read(*input));
    return chunks;
}

// Seeded noise over a tone that changes pitch: every frame differs.
std::vector<float> audio(double seconds) {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    // 16 kHz samples: a 0.3-amplitude sweep whose frequency is 300 + 400·t, plus Gaussian noise
    // with deviation 0.02 from a fixed seed.
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        samples[i] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * (300.0 + 400.0 * t) * t)) + noise(random);
    }
    return samples;
}

TEST(StreamingChunkQueue, ContextChunksAndTheHead) {
    // Samples with nFFT 512 and hop 160: 256 zeros in front, 352 samples of context.
    StreamingChunkQueue samples(16000, 256, 96, 1);
    EXPECT_EQ(samples.unreadFloats(), 256);
    EXPECT_EQ(samples.contextFloats(), 352);
    EXPECT_EQ(samples.paddedChunkFloats(), 16352);
    // 16352 − 256 − 1 = 16095 samples leave the chunk one float short.
    samples.append(16352 - 256 - 1, 0.5f);
    EXPECT_FALSE(samples.hasChunk());
    EXPECT_EQ(samples.readyChunks(), 0);
    EXPECT_FALSE(samples.popNextChunk());
    samples.append(std::vector<float>{0.25f});
    EXPECT_EQ(samples.readyChunks(), 1);
    // The popped chunk is the 256 zeros, then the appended floats, ending with the 0.25. The head
    // then moves by 16000, so the last 352 floats begin the next chunk.
    const auto chunk = samples.popNextChunk();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->size(), 16352u);
    EXPECT_EQ((*chunk)[255], 0.0f);
    EXPECT_EQ((*chunk)[256], 0.5f);
    EXPECT_EQ(chunk->back(), 0.25f);
    EXPECT_EQ(samples.unreadFloats(), 352); // the context is read again with the next chunk

    // Consumed floats stay until an append would grow the array.
    EXPECT_EQ(samples.head(), 16000);
    const std::size_t capacity = samples.capacity();
    samples.append(10, 2.0f); // fits
    EXPECT_EQ(samples.head(), 16000);
    // An append of a whole capacity cannot fit, so the consumed floats are dropped first and the
    // head returns to 0.
    samples.append(capacity, 3.0f); // would grow: compacted first
    EXPECT_EQ(samples.head(), 0);
    EXPECT_EQ(samples.unreadFloats(), 352 + 10 + static_cast<std::int64_t>(capacity));
    const std::int64_t ready = samples.readyChunks();
    // popAllChunks joins the ready chunks with their overlaps shared: ready × 16000 + 352 floats.
    EXPECT_EQ(samples.popAllChunks()->size(), static_cast<std::size_t>(ready * 16000 + 352));
    EXPECT_EQ(samples.head(), ready * 16000);

    // Feature frames of 32 mels with context 7 and 10 x 10 frames per chunk: the first chunk's left context
    // is zero frames.
    StreamingChunkQueue frames(100, 7, -2, 32);
    EXPECT_EQ(frames.unreadFloats(), 7 * 32);
    // (100 + 7 − 2) × 32 = 105 × 32.
    EXPECT_EQ(frames.paddedChunkFloats(), 105 * 32);
    // reset puts the 7 leading zero frames back, and those count as unread, so the queue is not
    // empty.
    frames.reset();
    EXPECT_EQ(frames.unreadFloats(), 7 * 32);
    EXPECT_FALSE(frames.isEmpty());
}

TEST(LSEENDFeatureProvider, ChunksDoNotDependOnHowTheAudioArrivesAndEqualOneTransform) {
    const LSEENDMetadata m = lseendToneMetadata();
    const std::vector<float> samples = audio(3.7);

    LSEENDFeatureProvider whole(m);
    // The whole clip at once, then a drain with silence, gives the reference chunks.
    whole.enqueueAudio(samples, std::nullopt, true);
    whole.drainRightContextWithSilence(true);
    const std::vector<Chunk> expected = emitAll(whole);
    ASSERT_EQ(expected.size(), 4u);
    // Only the first chunk carries warm-up: its first 2 of 10 mask entries are 0. Later chunks are
    // fully unmasked.
    EXPECT_EQ(expected[0].warmup, 2);
    EXPECT_EQ(expected[0].mask, (std::vector<float>{0, 0, 1, 1, 1, 1, 1, 1, 1, 1}));
    for (std::size_t c = 1; c < expected.size(); ++c) {
        EXPECT_EQ(expected[c].warmup, 0);
        EXPECT_EQ(expected[c].mask, std::vector<float>(10, 1.0f));
    }

    std::mt19937 random(11);
    std::uniform_int_distribution<std::size_t> length(1, 5000);
    for (int round = 0; round < 3; ++round) {
        LSEENDFeatureProvider pieces(m);
        std::vector<Chunk> got;
        for (std::size_t at = 0; at < samples.size();) {
            const std::size_t n = std::min(length(random), samples.size() - at);
            // Piece sizes of 1 to 5000, an explicit rate equal to the model's, a random third flag
            // and emits at random moments must all give the same chunks.
            pieces.enqueueAudio(std::span(samples).subspan(at, n), 16000.0, random() % 2 == 0);
            at += n;
            if (random() % 3 == 0)
                for (Chunk& chunk : emitAll(pieces))
                    got.push_back(std::move(chunk));
        }
        pieces.drainRightContextWithSilence(true);
        for (Chunk& chunk : emitAll(pieces))
            got.push_back(std::move(chunk));
        ASSERT_EQ(got, expected) << round;
    }

    // One transform over the stream with nFFT / 2 zeros in front and the drain's silence behind, in base 10,
    // less the running mean of every frame up to and including its own.
    std::vector<float> padded(256, 0.0f);
    padded.insert(padded.end(), samples.begin(), samples.end());
    padded.resize(padded.size() + 60000, 0.0f);
    AudioMelSpectrogram mel(16000, 32, 512, 160, 400, 0.0f, 1, 1e-10f, AudioMelSpectrogram::LogFloorMode::clamped, true);
    const auto all = mel.computeFlatTransposed(padded, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, std::nullopt);
    std::vector<double> mean(32, 0.0);
    std::vector<float> frames(all.mel.size());
    for (std::size_t f = 0; f < static_cast<std::size_t>(all.numFrames); ++f)
        for (std::size_t b = 0; b < 32; ++b) {
            // log10(exp(x)) turns the transform's natural-log values into base 10, that is x / ln
            // 10.
            const double x = std::log10(std::exp(static_cast<double>(all.mel[f * 32 + b])));
            // Incremental mean over frames 0…f, so each frame includes itself: mean += (x − mean)
            // / (f + 1).
            mean[b] += (x - mean[b]) / static_cast<double>(f + 1);
            frames[f * 32 + b] = static_cast<float>(x - mean[b]);
        }
    for (std::size_t c = 0; c < expected.size(); ++c)
        for (std::size_t r = 0; r < 105; ++r) {
            // Row r of chunk c is frame c·100 + r − 7. Chunk 0's first 7 rows fall before frame 0
            // and are zero, and chunk 1's row 0 is frame 93.
            const std::int64_t f = static_cast<std::int64_t>(c * 100 + r) - 7;
            for (std::size_t b = 0; b < 32; ++b) {
                const float want = f < 0 ? 0.0f : frames[static_cast<std::size_t>(f) * 32 + b];
                // The tolerance absorbs float arithmetic in the provider against double here.
                ASSERT_NEAR(expected[c].features[r * 32 + b], want, 2e-4f) << c << " " << r << " " << b;
            }
        }
}

TEST(LSEENDFeatureProvider, ResetSnapshotsAndRollbacks) {
    const auto model = ondrel::test::lseendToneModel();
    const LSEENDMetadata& m = model->metadata();
    const std::vector<float> samples = audio(3.0);
    const auto first = std::span(samples).first(20000), rest = std::span(samples).subspan(20000);

    LSEENDFeatureProvider fresh(m);
    fresh.enqueueAudio(samples, std::nullopt, true);
    // No drain here, so only chunks the 3 s fill on their own are expected.
    const std::vector<Chunk> expected = emitAll(fresh);

    LSEENDFeatureProvider provider(m);
    provider.enqueueAudio(audio(1.3), std::nullopt, true);
    while (LSEENDInput* input = provider.emitNextChunk())
        model->predict(*input);
    // After chunks went through the model, reset must zero the model state as well as the queues.
    provider.reset();
    EXPECT_TRUE(std::ranges::all_of(coreml::readFloats(*provider.state().encRetKv), [](float v) { return v == 0; }));
    provider.enqueueAudio(first, std::nullopt, true);
    // These chunks are not predicted, so the model state is still at its reset values when the
    // snapshot is taken.
    std::vector<Chunk> got = emitAll(provider);

    // Snapshot, more audio through the model, rollback: the same audio gives the same inputs again.
    auto snapshot = provider.takeSnapshot();
    provider.enqueueAudio(rest, std::nullopt, true);
    std::vector<Chunk> later;
    while (LSEENDInput* input = provider.emitNextChunk()) {
        later.push_back(read(*input));
        model->predict(*input);
    }
    ASSERT_FALSE(later.empty());
    const float advanced = coreml::readFloats(*provider.state().decRetScale)[0];
    // Rolling back with false restores the model state too. decRetScale[0] drops back by one for
    // each prediction made since the snapshot.
    provider.rollback(std::move(snapshot), false);
    EXPECT_EQ(coreml::readFloats(*provider.state().decRetScale)[0], advanced - static_cast<float>(later.size()));
    provider.enqueueAudio(rest, std::nullopt, true);
    EXPECT_EQ(emitAll(provider), later);
    got.insert(got.end(), later.begin(), later.end());
    // Reset, the split at 20000 samples and the rollback leave the chunks equal to the fresh
    // provider's.
    EXPECT_EQ(got, expected);

    // Keeping the state: queues and mean go back, the model state the predictions made stays.
    provider.reset();
    provider.enqueueAudio(first, std::nullopt, true);
    emitAll(provider);
    const auto queue = provider.audioQueue();
    auto kept = provider.takeSnapshot();
    provider.enqueueAudio(rest, std::nullopt, true);
    while (LSEENDInput* input = provider.emitNextChunk())
        model->predict(*input);
    // With true, the predictions' model state stays, so decRetScale[0] equals the number of
    // predictions, while the audio queue returns to its snapshot.
    provider.rollback(std::move(kept), true);
    EXPECT_EQ(coreml::readFloats(*provider.state().decRetScale)[0], static_cast<float>(later.size()));
    EXPECT_EQ(provider.audioQueue(), queue);
}

TEST(LSEENDFeatureProvider, DrainsLazyIntakeAndResampling) {
    const LSEENDMetadata m = lseendToneMetadata();
    LSEENDFeatureProvider provider(m);
    // 160 × (7 + 20) + 256 = 4576 samples.
    EXPECT_EQ(provider.flushSampleCount(), 160 * (7 + 2 * 10) + 256);
    // With the flag false the audio is only queued: no mel frames are computed yet, so the mel
    // queue holds just its 7 leading zero frames and no chunk is ready.
    provider.enqueueAudio(audio(2.2), std::nullopt, false);
    EXPECT_EQ(provider.readyChunks(), 0);
    EXPECT_EQ(provider.melQueue().unreadFloats(), 7 * 32);
    ASSERT_TRUE(provider.emitNextChunk()); // computes the features it needs
    EXPECT_EQ(provider.readyChunks(), 1);

    // After a drain with flush, chunks come until fewer than 105 frames are unread.
    provider.drainRightContextWithSilence(true);
    EXPECT_GE(emitAll(provider).size(), 2u);
    EXPECT_LT(provider.melQueue().unreadFloats(), 105 * 32);
    // The audio queue is left holding only its context.
    EXPECT_EQ(provider.audioQueue().unreadFloats(), provider.audioQueue().contextFloats());

    // An empty piece or one at the model's rate is appended as it is; another rate is resampled.
    LSEENDFeatureProvider plain(m), rated(m);
    const std::vector<float> piece = audio(0.5);
    plain.enqueueAudio(piece, std::nullopt, false);
    // An empty piece is taken as it is whatever rate it claims, and a piece at 16000 Hz is
    // appended unchanged, so both queues match.
    rated.enqueueAudio({}, 8000.0, false);
    rated.enqueueAudio(piece, 16000.0, false);
    EXPECT_EQ(rated.audioQueue(), plain.audioQueue());
    LSEENDFeatureProvider slow(m);
    slow.enqueueAudio(piece, 8000.0, false);
    // Audio at 8000 Hz is resampled to about twice as many samples. The 256 leading zeros are
    // taken off first, and the tolerance is 200 samples.
    EXPECT_NEAR(static_cast<double>(slow.audioQueue().unreadFloats() - 256), 2.0 * piece.size(), 200.0);
}

TEST(LSEENDFeatureProvider, RefusesGeometryItCannotStream) {
    const struct {
        const char* field;
        void (*bend)(LSEENDMetadata&);
    } cases[] = {
        {"subsampling", [](LSEENDMetadata& m) { m.subsampling = 2 * m.contextSize + 2; }},
        {"hop_length", [](LSEENDMetadata& m) { m.hopLength = 257; }},
        {"conv_delay", [](LSEENDMetadata& m) { m.convDelay = -1; }},
    };
    for (const auto& c : cases) {
        LSEENDMetadata m = lseendToneMetadata();
        c.bend(m);
        try {
            LSEENDFeatureProvider provider(m);
            // ADD_FAILURE, unlike FAIL, does not return, so the remaining cases still run.
            ADD_FAILURE() << c.field;
        } catch (const LSEENDError& e) {
            EXPECT_EQ(e.kind(), LSEENDError::Kind::initializationFailed);
            EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
        }
    }
}

} // namespace
} // namespace solvane
