/*
 * Checks the encoder cache helpers. createInitialCaches builds channel, time and length arrays of
 * the given shapes, zero-filled, with float32 for the channel and time caches and int32 for the
 * length. A negative dimension raises MLModelError. extractCachesFromOutput takes the named arrays
 * from a model output, giving null for a name that is absent or not a multi-array.
 */
#include "Platform/CoreML/MLModelError.hpp"
#include "Solvane/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"

#include <gtest/gtest.h>

using namespace solvane;
using coreml::MLMultiArrayDataType;

TEST(EncoderCacheManager, InitialCachesAreZeroFilledWithTheirTypes) {
    const auto caches = EncoderCacheManager::createInitialCaches({{1, 2, 3}, {1, 3, 2}, {1}});
    EXPECT_EQ(caches.channel->shape(), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(caches.time->shape(), (std::vector<std::int64_t>{1, 3, 2}));
    EXPECT_EQ(caches.channel->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(caches.len->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(coreml::readFloats(*caches.time), std::vector<float>(6, 0.0f));
    EXPECT_EQ(coreml::readInt32s(*caches.len), std::vector<std::int32_t>{0});
    EXPECT_THROW(EncoderCacheManager::createZeroArray({2, -1}, MLMultiArrayDataType::float32), coreml::MLModelError);
}

TEST(EncoderCacheManager, ExtractsTheOutputArraysThemselves) {
    auto channel = coreml::MLMultiArray::make({2}, MLMultiArrayDataType::float32);
    coreml::MLDictionaryFeatureProvider out({{"cache_channel_out", channel}, {"cache_len_out", coreml::MLFeatureValue::withInt64(3)}});
    const auto c = EncoderCacheManager::extractCachesFromOutput(out, "cache_channel_out", "cache_time_out", "cache_len_out");
    // Pointer identity: the output's array is handed back, not copied.
    EXPECT_EQ(c.channel.get(), channel.get());
    EXPECT_EQ(c.time, nullptr);
    EXPECT_EQ(c.len, nullptr); // present but not a multi-array
}
