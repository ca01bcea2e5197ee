/*
 * Exercises AudioStream, which buffers written samples at a fixed rate (16 kHz in these tests) and
 * hands out chunks of a set duration that advance by a skip. Written data flows into a buffer, and
 * a chunk becomes ready once enough samples are held. The chunk is then taken by
 * readChunkIfAvailable or withChunkIfAvailable, or pushed to a callback set by bind or bindAsync.
 * The tests check the geometry derived from the constructor's durations, the three startup
 * strategies, most-recent chunking and timed writes that pad or overwrite. They also check
 * callback delivery, including failure and self-unbinding, and writes from PCM buffers and
 * non-contiguous collections.
 */
#include "Solvane/Shared/AudioStream.hpp"

#include "Platform/AVFAudio/AVAudioPCMBuffer.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

using namespace solvane;
using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

namespace {

std::vector<float> ones(std::size_t n, float value = 1.0f) { return std::vector<float>(n, value); }

// Consecutive values make the position of each sample in a chunk readable.
std::vector<float> iota(std::size_t n, float from) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
    return v;
}

// Writes blocks of `block` samples, pulling every ready chunk after each, and returns (size, start).
std::vector<std::pair<std::size_t, double>> pullAll(AudioStream& stream, std::size_t total, std::size_t block) {
    std::vector<std::pair<std::size_t, double>> chunks;
    // Writes blocks until at least total samples have gone in, draining after each write, so the
    // list shows exactly what each write made ready.
    for (std::size_t written = 0; written < total; written += block) {
        stream.write(ones(block));
        while (auto c = stream.readChunkIfAvailable()) chunks.emplace_back(c->chunk.size(), c->chunkStartTime);
    }
    return chunks;
}

TEST(AudioStream, ConstructionGeometryAndErrors) {
    // With no skip given, the skip equals the chunk (16,000 samples for 1 s) and the overlap is 0.
    // The capacity comes out as 32,000, twice the chunk.
    AudioStream plain(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk);
    EXPECT_EQ(plain.chunkSize(), 16000);
    EXPECT_EQ(plain.skipSize(), 16000);
    EXPECT_EQ(plain.bufferCapacity(), 32000);
    EXPECT_EQ(plain.overlapSize(), 0);
    EXPECT_EQ(plain.chunkOverlap(), 0.0);

    struct Case {
        double duration;
        std::optional<double> skip;
        std::optional<double> capacity;
        AudioStreamError::Kind kind;
    };
    // Rejected inputs: a chunk too short to hold a sample, a skip longer than the chunk or too
    // small, and a capacity below one chunk.
    for (const Case& c : {Case{0.00001, {}, {}, AudioStreamError::Kind::invalidChunkDuration},
                          Case{1.0, 1.5, {}, AudioStreamError::Kind::invalidChunkSkip},
                          Case{1.0, 0.00001, {}, AudioStreamError::Kind::invalidChunkSkip},
                          Case{1.0, {}, 0.5, AudioStreamError::Kind::bufferTooSmall}}) {
        try {
            // A temporary built only to see whether the constructor throws.
            AudioStream(c.duration, c.skip, 0, Chunking::useFixedSkip, Startup::startSilent, 16000, c.capacity);
            ADD_FAILURE() << c.duration;
        } catch (const AudioStreamError& e) {
            EXPECT_EQ(e.kind(), c.kind);
        }
    }
}

TEST(AudioStream, StartupStrategies) {
    struct Case {
        Startup startup;
        std::vector<std::pair<std::size_t, double>> expected; // after 8,000-sample writes up to 56,000 samples
    };
    const std::vector<Case> cases = {
        {Startup::startSilent, {{32000, 8.5}, {32000, 9.0}, {32000, 9.5}, {32000, 10.0}, {32000, 10.5}, {32000, 11.0}, {32000, 11.5}}},
        {Startup::rampUpChunkSize, {{8000, 10.0}, {16000, 10.0}, {24000, 10.0}, {32000, 10.0}, {32000, 10.5}, {32000, 11.0}, {32000, 11.5}}},
        {Startup::waitForFullChunk, {{32000, 10.0}, {32000, 10.5}, {32000, 11.0}, {32000, 11.5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.startup));
        // Chunks of 32,000 samples advance by 8,000, so the overlap is 24,000 samples (1.5 s), and
        // the stream's audio starts at 10.0 s. startSilent starts full of silence, so the first
        // write already completes a chunk, which begins at 10.0 - 1.5 = 8.5. rampUpChunkSize
        // returns growing chunks anchored at 10.0 until they reach full size. waitForFullChunk
        // gives nothing until four writes have filled a chunk.
        AudioStream stream(2.0, 0.5, 10.0, Chunking::useFixedSkip, c.startup);
        EXPECT_EQ(stream.chunkOverlap(), 1.5);
        EXPECT_EQ(pullAll(stream, 56000, 8000), c.expected);
    }
    // startSilent: the first chunk is 24,000 samples of silence followed by the audio.
    AudioStream silent(2.0, 0.5, 10.0, Chunking::useFixedSkip, Startup::startSilent);
    // Before any write, even startSilent has no chunk.
    EXPECT_FALSE(silent.hasNewChunk());
    silent.write(ones(8000));
    const auto first = silent.readChunkIfAvailable();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->chunk[23999], 0.0f);
    EXPECT_EQ(first->chunk[24000], 1.0f);
}

TEST(AudioStream, MostRecentKeepsOnlyTheNewestChunk) {
    // Chunks are 16,000 samples in a 32,000-sample buffer.
    AudioStream stream(1.0, std::nullopt, 0.0, Chunking::useMostRecent, Startup::waitForFullChunk, 16000, 2.0);
    // The stream is given 40,000 samples, but only the newest 16,000 (values 24,000 to 39,999)
    // come back, as one chunk starting at 24,000 / 16,000 = 1.5 s.
    stream.write(iota(40000, 0));
    const auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk.size(), 16000u);
    EXPECT_EQ(chunk->chunk.front(), 24000.0f);
    EXPECT_EQ(chunk->chunk.back(), 39999.0f);
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 1.5); // 24,000 samples after the old start
    EXPECT_FALSE(stream.readChunkIfAvailable());
}

TEST(AudioStream, TimedWritesFillGapsAndOverwriteOverlaps) {
    struct Case {
        double secondBlockEnd;       // time the second block of 320 samples should end at
        std::int64_t expectedLength; // buffered samples after it
        float valueBeforeBlock;      // the sample just before the second block
    };
    // First block: 320 samples ending at 0.02 s. Gap: ends at 0.05 (160 zeros); overlap: ends at 0.03.
    for (const Case& c : {Case{0.05, 800, 0.0f}, Case{0.03, 480, 1.0f}}) {
        SCOPED_TRACE(c.secondBlockEnd);
        AudioStream stream(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk);
        stream.write(ones(320), 0.02);
        stream.write(ones(320, 2.0f), c.secondBlockEnd);
        // Pad to a full chunk so its contents can be pulled and inspected.
        stream.write(ones(16000 - static_cast<std::size_t>(c.expectedLength), 3.0f));
        const auto chunk = stream.readChunkIfAvailable();
        ASSERT_TRUE(chunk);
        const auto& s = chunk->chunk;
        const auto blockStart = static_cast<std::size_t>(c.expectedLength - 320);
        EXPECT_EQ(s[blockStart - 1], c.valueBeforeBlock);
        EXPECT_EQ(s[blockStart], 2.0f);
        EXPECT_EQ(s[static_cast<std::size_t>(c.expectedLength) - 1], 2.0f);
        EXPECT_EQ(s[static_cast<std::size_t>(c.expectedLength)], 3.0f);
        EXPECT_EQ(s[159], 1.0f);
    }
}

TEST(AudioStream, BoundCallbackReceivesChunksAndCanUnbindItself) {
    // A 0.01 s chunk is 160 samples, so writing 800 samples makes five chunks.
    AudioStream stream(0.01, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 1.0);
    std::vector<double> starts;
    stream.write(std::vector<float>{}); // empty: nothing at all
    // The callback takes two chunks and unbinds itself from inside the call. The other three stay
    // buffered for pulling.
    stream.bind([&](std::vector<float> chunk, double start) {
        EXPECT_EQ(chunk.size(), 160u);
        starts.push_back(start);
        if (starts.size() == 2) stream.unbind();
    });
    stream.write(ones(800));
    EXPECT_EQ(starts, (std::vector<double>{0.0, 0.01}));
    int pulled = 0;
    while (stream.readChunkIfAvailable()) ++pulled;
    EXPECT_EQ(pulled, 3);
}

TEST(AudioStream, FailingCallbackLeavesLaterChunksBuffered) {
    AudioStream stream(0.01, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 1.0);
    // The exception leaves write on the first chunk (start 0.0). That chunk is gone, and the two
    // after it stay buffered.
    stream.bind([](std::vector<float>, double) { throw std::runtime_error("consumer failed"); });
    EXPECT_THROW(stream.write(ones(480)), std::runtime_error);
    stream.unbind();
    EXPECT_EQ(stream.readChunkIfAvailable()->chunkStartTime, 0.01);
    EXPECT_EQ(stream.readChunkIfAvailable()->chunkStartTime, 0.02);
    EXPECT_FALSE(stream.readChunkIfAvailable());
}

TEST(AudioStream, AsyncCallbackDeliversEveryChunkInOrder) {
    std::vector<double> starts;
    std::mutex lock;
    {
        // 50 writes of 80 samples are 4,000 samples, or 25 chunks of 160, starting 0.01 s apart.
        AudioStream stream(0.01, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 1.0);
        stream.bindAsync(std::function<void(std::deque<float>, double)>([&](std::deque<float> chunk, double start) {
                             EXPECT_EQ(chunk.size(), 160u);
                             // The callback runs off the test's thread, hence the lock around the
                             // shared vector.
                             std::lock_guard guard(lock);
                             starts.push_back(start);
                         }),
                         AudioStream::TaskPriority::utility);
        EXPECT_EQ(stream.boundPriority(), AudioStream::TaskPriority::utility);
        for (int i = 0; i < 50; ++i) stream.write(ones(80));
    } // the stream finishes the handed-over chunks before it ends
    ASSERT_EQ(starts.size(), 25u);
    for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_NEAR(starts[i], 0.01 * i, 1e-9);
}

TEST(AudioStream, ConvertsBuffersAndOffersChunksAsOtherCollections) {
    AudioStream stream(0.01, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 1.0);
    // 960 frames at 48 kHz are 0.02 s, enough for a full 160-sample chunk once converted to the
    // stream's rate.
    avf::AVAudioPCMBuffer buffer(avf::AVAudioFormat(48000, 2), 960);
    std::fill_n(buffer.floatChannelData()[0], 960, 0.5f);
    std::fill_n(buffer.floatChannelData()[1], 960, 0.5f);
    // Only frames up to the frame length count as content, so the filled samples must be declared.
    buffer.setFrameLength(960);
    stream.write(buffer);
    const std::deque<float> values{1, 2, 3};
    stream.write(values); // a collection that is not contiguous is copied first
    // withChunkIfAvailable passes the chunk as a deque and returns the callback's result.
    const auto size = stream.withChunkIfAvailable<std::deque<float>>([](std::deque<float> chunk, double start) {
        EXPECT_EQ(start, 0.0);
        EXPECT_NEAR(chunk[80], 0.5f, 1e-3);
        return chunk.size();
    });
    EXPECT_EQ(size, 160u);
}

} // namespace
