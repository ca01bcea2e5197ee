/*
 * Checks MLArrayCache, which keeps one list of reusable multi-arrays per shape and data type, and
 * the default model configuration helpers. getArray pops the newest array from its key's list, or
 * allocates a new one without adding a key. returnArray zeroes an array and pushes it, but only
 * while the list holds fewer than maxCacheSize divided by the key count. prewarm sets each pair's
 * list to a count that falls as the number of pairs grows. The tests follow these rules through
 * counts, pointer identity and zeroed values.
 */
#include "Platform/Foundation/Environment.hpp"
#include "Solvane/Shared/MLArrayCache.hpp"
#include "Solvane/Shared/MLModelConfigurationUtils.hpp"

#include <gtest/gtest.h>

using namespace solvane;
using coreml::MLMultiArrayDataType;
using Key = MLArrayCache::CacheKey;

TEST(MLArrayCache, TakesAndReturnsAsAStack) {
    MLArrayCache cache(100);
    auto fresh = cache.getArray({2, 3}, MLMultiArrayDataType::float32);
    EXPECT_EQ(cache.keyCount(), 0u);
    // Rows of 3 floats are padded to a stride of 16 elements.
    EXPECT_EQ(fresh->strides(), (std::vector<std::int64_t>{16, 1})); // aligned layout
    auto other = cache.getArray({2, 3}, MLMultiArrayDataType::float32);
    fresh->setValue(4, 9);
    fresh->setValue(0, -2);
    cache.returnArray(fresh);
    cache.returnArray(other);
    EXPECT_EQ(cache.count(Key{{2, 3}, MLMultiArrayDataType::float32}), 2u);
    // The array returned last comes out first.
    EXPECT_EQ(cache.getArray({2, 3}, MLMultiArrayDataType::float32).get(), other.get());
    auto again = cache.getArray({2, 3}, MLMultiArrayDataType::float32);
    EXPECT_EQ(again.get(), fresh.get());
    for (std::int64_t i = 0; i < again->count(); ++i) EXPECT_EQ(again->floatValue(i), 0.0f) << i; // zeroed when returned
    EXPECT_EQ(cache.count(Key{{2, 3}, MLMultiArrayDataType::float32}), 0u);
    EXPECT_EQ(cache.keyCount(), 1u); // the emptied list keeps its key
    // A different data type is a different key, so the int32 request is served by a new
    // allocation.
    EXPECT_NE(cache.getArray({2, 3}, MLMultiArrayDataType::int32).get(), fresh.get());
}

TEST(MLArrayCache, CapacityRuleAndPrewarmCounts) {
    MLArrayCache cache(100);
    std::vector<std::pair<std::vector<std::int64_t>, MLMultiArrayDataType>> hundred;
    for (int k = 1; k <= 100; ++k) hundred.push_back({{k}, MLMultiArrayDataType::float32});
    cache.prewarm(hundred); // 100 pairs: one array each
    EXPECT_EQ(cache.keyCount(), 100u);
    EXPECT_EQ(cache.count(Key{{7}, MLMultiArrayDataType::float32}), 1u);
    cache.returnArray(coreml::MLMultiArray::make({7}, MLMultiArrayDataType::float32)); // 1 is not < 100 / 100
    // The list already held 100 / 100 = 1 array, so the extra one was dropped.
    EXPECT_EQ(cache.count(Key{{7}, MLMultiArrayDataType::float32}), 1u);

    // The list of {1} held `returned` arrays before: it ends with exactly `each`, all zero.
    struct Case {
        int pairs;
        int returned;
        std::size_t each;
    } cases[] = {{1, 1, 5}, {1, 7, 5}, {30, 1, 3}, {101, 1, 0}};
    for (const auto& c : cases) {
        MLArrayCache fresh(100);
        for (int k = 0; k < c.returned; ++k) {
            const auto used = coreml::MLMultiArray::make({1}, MLMultiArrayDataType::float32);
            // A nonzero value, so a reused array that kept its data would fail the zero check
            // below.
            used->setValue(0, 3.0);
            fresh.returnArray(used);
        }
        std::vector<std::pair<std::vector<std::int64_t>, MLMultiArrayDataType>> shapes;
        for (int k = 1; k <= c.pairs; ++k) shapes.push_back({{k}, MLMultiArrayDataType::float32});
        fresh.prewarm(shapes);
        EXPECT_EQ(fresh.count(Key{{1}, MLMultiArrayDataType::float32}), c.each) << c.pairs;
        // The last pair gets the same count as the first.
        EXPECT_EQ(fresh.count(Key{{static_cast<std::int64_t>(c.pairs)}, MLMultiArrayDataType::float32}), c.each);
        for (std::size_t k = 0; k < c.each; ++k)
            EXPECT_EQ(fresh.getArray({1}, MLMultiArrayDataType::float32)->floatValue(0), 0.0f);
    }
    // A failing pair keeps its previous list and the others still get theirs.
    MLArrayCache partial(100);
    // Shape {-1} cannot be allocated; the key count of 1 shows it added no key.
    partial.prewarm({{{-1}, MLMultiArrayDataType::float32}, {{2}, MLMultiArrayDataType::float32}});
    EXPECT_EQ(partial.count(Key{{2}, MLMultiArrayDataType::float32}), 5u);
    EXPECT_EQ(partial.keyCount(), 1u);
    partial.clear();
    EXPECT_EQ(partial.keyCount(), 0u);
    EXPECT_EQ(sharedMLArrayCache().maxCacheSize(), 100);
    // Every call yields the same shared instance.
    EXPECT_EQ(&sharedMLArrayCache(), &sharedMLArrayCache());
}

TEST(MLModelConfigurationUtils, DefaultConfigurationAndModelsFolder) {
    auto config = MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(config->computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(config->allowLowPrecisionAccumulationOnGPU);
    // Each call builds a new configuration object.
    EXPECT_NE(config, MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine));

    // While this override lives, the models folder sits under the given data home.
    foundation::environment::ScopedOverride data("XDG_DATA_HOME", "/tmp/xdg-data");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), std::filesystem::path("/tmp/xdg-data/Solvane/Models"));
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::vad),
              std::filesystem::path("/tmp/xdg-data/Solvane/Models") / folderName(Repo::vad));
}
