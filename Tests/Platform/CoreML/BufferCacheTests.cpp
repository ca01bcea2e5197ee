// Large value buffers are kept for later values: by size class, within the capacity (the blocks freed longest
// ago given back first), and never handed to two values at once, also under concurrent predictions.
#include "Platform/CoreML/MIL/BufferCache.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/MILModelBuilder.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <thread>

using namespace coreml;
using coreml::mil::BufferCache;
using ondrel::test::MILModelBuilder;

namespace {
constexpr std::size_t KiB = 1024, MiB = KiB * KiB;
}

TEST(BufferCache, LargeSizesRoundUpToQuarterStepsWithinTheCapacity) {
    const BufferCache cache(60 * MiB);
    const std::pair<std::size_t, std::size_t> cases[] = {
        {960, 960},                       // small: the C library's
        {KiB, KiB},                       // the smallest kept
        {KiB + 64, 1280},                 // a quarter step up
        {2560, 2560},                     // a class size itself (640 fp32 values)
        {20 * KiB + 1, 24 * KiB},
        {256 * KiB, 256 * KiB},           // a class size itself
        {256 * KiB + 1, 320 * KiB},       // a quarter step up
        {12'288'000, 12 * MiB},           // [750, 4096] fp32
        {40 * MiB, 40 * MiB},
        {49 * MiB, 56 * MiB},
        {58 * MiB, 58 * MiB}, // its class (64 MiB) passes the capacity: not kept, not rounded
        {61 * MiB, 61 * MiB},
    };
    for (const auto& [bytes, block] : cases)
        EXPECT_EQ(cache.blockSize(bytes), block) << bytes;
}

TEST(BufferCache, ReleasedBlocksServeTheirClassAndTheOldestAreGivenBackFirst) {
    BufferCache cache(MiB);
    void* a = cache.acquire(300 * KiB);
    std::memset(a, 1, 320 * KiB); // the whole class size is the block's
    cache.release(a, 300 * KiB);
    EXPECT_EQ(cache.keptBytes(), 320 * KiB);
    void* b = cache.acquire(310 * KiB);
    EXPECT_EQ(b, a);
    EXPECT_EQ(cache.keptBytes(), 0u);
    void* other = cache.acquire(400 * KiB); // another class: a new block
    EXPECT_NE(other, b);
    cache.release(other, 400 * KiB);
    cache.release(b, 310 * KiB);

    // Three blocks of 320 KiB freed in turn, then one of 384 KiB: the first of them makes room.
    cache.clear();
    void* x[3];
    for (auto& p : x)
        p = cache.acquire(320 * KiB);
    void* y = cache.acquire(384 * KiB);
    for (auto* p : x)
        cache.release(p, 320 * KiB);
    cache.release(y, 384 * KiB);
    EXPECT_EQ(cache.keptBytes(), MiB);
    EXPECT_EQ(cache.acquire(384 * KiB), y);
    EXPECT_EQ(cache.acquire(320 * KiB), x[2]);
    EXPECT_EQ(cache.acquire(320 * KiB), x[1]);
    EXPECT_EQ(cache.keptBytes(), 0u);
    cache.release(y, 384 * KiB);
    for (auto* p : {x[2], x[1]})
        cache.release(p, 300 * KiB);

    // A block above the capacity is not kept.
    cache.release(cache.acquire(2 * MiB), 2 * MiB);
    EXPECT_EQ(cache.keptBytes(), 2 * 320 * KiB + 384 * KiB);
}

TEST(BufferCache, ConcurrentPredictionsWithLargeValuesKeepTheirOwnResults) {
    foundation::ScopedTemporaryDirectory dir;
    constexpr std::int64_t R = 256, C = 1024; // 1 MiB values
    MILModelBuilder b;
    auto x = b.input("x", "fp32", {R, C});
    auto m = b.op("mul", "m", {{"x", x}, {"y", b.f(3.0f)}}, "fp32", {R, C});
    auto a = b.op("add", "a", {{"x", m}, {"y", b.f(1.0f)}}, "fp32", {R, C});
    b.output(b.op("mul", "y", {{"x", a}, {"y", m}}, "fp32", {R, C}));
    auto model = MLModel::load(b.write(dir.path() / "large.mlmodelc"));

    constexpr int kThreads = 4, kRuns = 12;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRuns; ++r) {
                const float v = static_cast<float>(t * kRuns + r);
                auto in = makeArray({R, C}, MLMultiArrayDataType::float32, std::vector<float>(R * C, v));
                auto out = model->prediction(MLDictionaryFeatureProvider({{"x", in}}));
                const auto y = readFloats(*multiArrayFeature(*out, "y"));
                const float expected = (3.0f * v + 1.0f) * (3.0f * v);
                for (float e : y)
                    wrong[t] += e != expected;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
    EXPECT_GT(BufferCache::process().keptBytes(), 0u); // the values' blocks came back to the cache
}
