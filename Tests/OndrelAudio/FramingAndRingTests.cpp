/*
 * Checks the wire format byte for byte and the bounded audio ring. A frame is a type byte, then a
 * 32-bit little-endian payload length, then the payload; audio payloads are little-endian floats.
 * The ring holds float chunks up to a sample bound. It evicts the oldest whole chunks when over
 * the bound and hands chunks out through a pop that blocks until a push, close() or its timeout.
 */
#include "OndrelAudioCore/AudioRing.hpp"
#include "OndrelAudioCore/Framing.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace ondrelaudio;
using Bytes = std::vector<std::uint8_t>;

TEST(Framing, HeadersAndPayloadsAreByteExact) {
    EXPECT_EQ(Framing::header(WireType::audio, 0), (Bytes{0x41, 0, 0, 0, 0}));
    // The length is little-endian: 300 = 0x012C gives bytes 2C 01 00 00. 2^32-1 is the largest
    // length that fits; -1 and 2^32 throw.
    EXPECT_EQ(Framing::header(WireType::status, 300), (Bytes{0x53, 0x2C, 0x01, 0, 0}));
    EXPECT_EQ(Framing::header(WireType::status, 4294967295LL), (Bytes{0x53, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_THROW(Framing::header(WireType::audio, -1), std::invalid_argument);
    EXPECT_THROW(Framing::header(WireType::audio, 4294967296LL), std::invalid_argument);

    const float samples[] = {1.0f, -2.0f};
    // Two floats make a length of 8, and each float is stored as its four little-endian IEEE-754
    // bytes (1.0f is 00 00 80 3F).
    EXPECT_EQ(Framing::encodeAudio(samples), (Bytes{0x41, 0x08, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}));
    EXPECT_EQ(Framing::encodeAudio({}), (Bytes{0x41, 0, 0, 0, 0}));

    const std::string json = R"({"drops":0,"event":"alive"})";
    const auto frame = Framing::encodeStatus(Bytes(json.begin(), json.end()));
    // The 27-byte JSON is copied unchanged after a 5-byte header.
    ASSERT_EQ(frame.size(), Framing::headerSize + 27);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 5), (Bytes{0x53, 27, 0, 0, 0}));
    EXPECT_EQ(std::string(frame.begin() + 5, frame.end()), json);
}

TEST(Framing, WireTypeFromRawByte) {
    EXPECT_EQ(WireTypeFromRawValue(0x41), WireType::audio);
    EXPECT_EQ(WireTypeFromRawValue(0x53), WireType::status);
    // Values next to the two valid bytes, plus both extremes, all map to no type.
    for (int b : {0x00, 0x40, 0x42, 0x52, 0x54, 0x61, 0x73, 0xFF}) {
        EXPECT_FALSE(WireTypeFromRawValue(static_cast<std::uint8_t>(b)).has_value()) << b;
    }
}

TEST(AudioRing, DropsOldestWholeChunksBeyondTheBound) {
    struct Case {
        const char* name;
        std::vector<std::size_t> pushes;
        std::vector<std::int64_t> returns;
        std::vector<std::size_t> queued; // chunk sizes left, oldest first
        std::int64_t dropped;
    } cases[] = {
        {"four 10k chunks", {10000, 10000, 10000, 10000}, {0, 0, 0, 10000}, {10000, 10000, 10000}, 10000},
        {"one oversized chunk stays", {40000}, {0}, {40000}, 0},
        {"oversized chunk evicts the rest", {100, 40000}, {0, 100}, {40000}, 100},
        {"empty chunk changes nothing", {100, 0}, {0, 0}, {100}, 0},
        {"exactly full keeps everything", {16000, 16000}, {0, 0}, {16000, 16000}, 0},
        {"drops several at once", {5000, 5000, 5000, 30000}, {0, 0, 0, 15000}, {30000}, 15000},
    };
    for (const auto& c : cases) {
        AudioRing ring(32000);
        for (std::size_t i = 0; i < c.pushes.size(); ++i) {
            // Each chunk is filled with its push index.
            std::vector<float> chunk(c.pushes[i], static_cast<float>(i));
            EXPECT_EQ(ring.push(std::move(chunk)), c.returns[i]) << c.name << " push " << i;
        }
        EXPECT_EQ(ring.droppedSamples(), c.dropped) << c.name;
        std::vector<std::size_t> left;
        while (auto chunk = ring.pop(0)) left.push_back(chunk->size());
        EXPECT_EQ(left, c.queued) << c.name;
    }
}

TEST(AudioRing, PopTimesOutAndWakesOnPushFromAnotherThread) {
    using clock = std::chrono::steady_clock;
    AudioRing ring(32000);
    auto t0 = clock::now();
    EXPECT_FALSE(ring.pop(0.2).has_value());
    const auto waited = clock::now() - t0;
    // A timed-out pop must wait close to its full 0.2 s.
    EXPECT_GE(waited, std::chrono::milliseconds(190));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));

    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ring.push({1.0f, 2.0f, 3.0f});
    });
    t0 = clock::now();
    auto chunk = ring.pop(10.0);
    const auto woke = clock::now() - t0;
    producer.join();
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(*chunk, (std::vector<float>{1.0f, 2.0f, 3.0f}));
    // The pop wakes on the push after about 50 ms instead of running to its 10 s timeout.
    EXPECT_LT(woke, std::chrono::seconds(2));
}

TEST(AudioRing, CloseReleasesWaitersAndStillHandsOutQueuedChunks) {
    AudioRing ring(32000);
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ring.close();
    });
    const auto t0 = std::chrono::steady_clock::now();
    // close() releases a blocked pop with no value well before its 10 s timeout.
    EXPECT_FALSE(ring.pop(10.0).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    closer.join();

    AudioRing queued(32000);
    queued.push({1.0f});
    queued.push({2.0f, 2.0f});
    queued.close();
    // A push after close() is refused and returns 0, but chunks queued before it still come out in
    // order.
    EXPECT_EQ(queued.push({3.0f}), 0);
    EXPECT_EQ(queued.pop(5.0)->size(), 1u);
    EXPECT_EQ(queued.pop(5.0)->size(), 2u);
    const auto t1 = std::chrono::steady_clock::now();
    // A closed, empty ring returns at once instead of waiting 5 s. The refused push is not counted
    // as dropped.
    EXPECT_FALSE(queued.pop(5.0).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(500));
    EXPECT_EQ(queued.droppedSamples(), 0);
}
