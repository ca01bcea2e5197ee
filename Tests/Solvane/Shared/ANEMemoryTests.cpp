/*
 * Tests the memory helpers built around MLMultiArray. The ANEMemoryUtils free functions compute
 * padded strides and 64-byte-aligned storage sizes, allocate zeroed aligned arrays, make views
 * that share a source's storage, copy between arrays with different strides, and convert float32
 * to float16. ANEMemoryOptimizer pools buffers by key and copies float vectors into arrays at an
 * offset. The reset and prefetch extensions are also covered. ZeroCopyFeatureProvider renames or
 * batches features by passing the same array pointers on. Failure paths are checked by the kind of
 * error they raise or by their exact message.
 */
#include "Solvane/Diarizer/Core/DiarizerError.hpp"
#include "Solvane/Shared/ANEMemoryOptimizer.hpp"
#include "Solvane/Shared/ANEMemoryUtils.hpp"
#include "Solvane/Shared/MLMultiArrayExtensions.hpp"
#include "Solvane/Shared/ZeroCopyFeatureProvider.hpp"

#include <gtest/gtest.h>

using namespace solvane;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
namespace ane = solvane::ANEMemoryUtils;
using Shape = std::vector<std::int64_t>;

TEST(ANEMemoryUtils, AlignedStridesAndStorageSizes) {
    // In every case the innermost stride is 1 and each outer row is rounded up to a multiple of 16
    // elements whatever the type: a 17-wide float16 row takes 32 slots, and a 20-wide float64 row
    // also takes 32.
    struct Case {
        Shape shape;
        Shape strides;
        MLMultiArrayDataType type;
        // Outer dimension times its stride times element size, with at least 64: {2,3,20} float64
        // gives 2*96*8 = 1536, while {4}, {1} and the empty shape all give 64.
        std::size_t bytes;
    } cases[] = {
        {{4}, {1}, MLMultiArrayDataType::float32, 64},
        {{1}, {1}, MLMultiArrayDataType::float32, 64},
        {{2, 16}, {16, 1}, MLMultiArrayDataType::float32, 128},
        {{2, 17}, {32, 1}, MLMultiArrayDataType::float16, 128},
        {{3, 5, 7}, {80, 16, 1}, MLMultiArrayDataType::float32, 960},
        {{2, 3, 20}, {96, 32, 1}, MLMultiArrayDataType::float64, 1536},
        {{}, {}, MLMultiArrayDataType::float32, 64},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ane::calculateOptimalStrides(c.shape), c.strides);
        EXPECT_EQ(ane::alignedStorageBytes(c.shape, c.type), c.bytes);
        auto a = ane::createAlignedArray(c.shape, c.type, true);
        EXPECT_EQ(a->strides(), c.strides);
        // The data pointer itself must also start on a 64-byte boundary, not only each row.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a->dataPointer()) % 64, 0u);
        // The true last argument asks for zero-filled storage; ASSERT stops at the first nonzero
        // element instead of reporting every one.
        for (std::int64_t i = 0; i < a->count(); ++i) ASSERT_EQ(a->doubleValue(i), 0.0);
    }
    EXPECT_EQ(ane::getElementSize(MLMultiArrayDataType::int32), 4u);
    try {
        // A negative dimension cannot be sized, so nothing is created and the error kind is
        // allocationFailed; FAIL catches a call that returns normally.
        ane::createAlignedArray({-1}, MLMultiArrayDataType::float32, true);
        FAIL();
    } catch (const ane::ANEMemoryError& e) {
        EXPECT_EQ(e.kind(), ane::ANEMemoryError::Kind::allocationFailed);
    }
}

TEST(ANEMemoryUtils, ViewsCopiesAndFloat16) {
    auto src = ane::createAlignedArray({4, 16}, MLMultiArrayDataType::float32, true);
    // Each element holds its own flat index, so a value read through a view shows which source
    // element it maps to.
    for (std::int64_t i = 0; i < 64; ++i) src->setValue(i, static_cast<double>(i));
    // Offset 16 with shape {2,16} covers source elements 16..47, so the view's element 0 reads 16
    // and its element 1 is source element 17.
    auto view = ane::createZeroCopyView(src, 16, {2, 16});
    EXPECT_EQ(view->floatValue(0), 16.0f);
    view->setValue(1, -1);
    EXPECT_EQ(src->floatValue(17), -1.0f); // writes reach the source
    // Offset 33 plus 32 elements would end at element 65, past the 64 the source holds.
    EXPECT_THROW(ane::createZeroCopyView(src, 33, {2, 16}), ane::ANEMemoryError);
    // With strides {1,1} the last element sits at 1 + 99 = 100, beyond 64, even though the shape
    // alone would not show it.
    EXPECT_THROW(ane::createZeroCopyView(src, 0, {2, 100}, Shape{1, 1}), ane::ANEMemoryError); // true extent too big
    EXPECT_NO_THROW(ane::createZeroCopyView(src, 64, {}));

    // Row-by-row copy between different strides; same strides copy the block.
    auto a = ane::createAlignedArray({2, 3}, MLMultiArrayDataType::float32, true);
    for (int i = 0; i < 6; ++i) a->setValue(i, i + 1);
    std::vector<float> storage(8, -5);
    // Wraps the vector's storage with packed strides {3,1}, while a has aligned strides {16,1}, so
    // the two layouts differ.
    auto packed = MLMultiArray::make(storage.data(), {2, 3}, MLMultiArrayDataType::float32, {3, 1});
    ane::strideAwareCopy(*a, *packed);
    EXPECT_EQ(std::vector<float>(storage.begin(), storage.begin() + 6), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(storage[6], -5);
    // b has the same aligned layout as a, so this exercises the same-stride path.
    auto b = ane::createAlignedArray({2, 3}, MLMultiArrayDataType::float32, true);
    ane::strideAwareCopy(*a, *b);
    EXPECT_EQ(coreml::readFloats(*b), coreml::readFloats(*a));
    auto wrongType = ane::createAlignedArray({2, 3}, MLMultiArrayDataType::int32, true);
    // float32 into int32 is refused with an ANEMemoryError rather than converted.
    EXPECT_THROW(ane::strideAwareCopy(*a, *wrongType), ane::ANEMemoryError);

    // float16: round to nearest even (2049 lies between 2048 and 2050 and goes to 2048).
    auto f = coreml::makeArray({3}, MLMultiArrayDataType::float32, std::vector<float>{2049, 2051, 0.1f});
    auto h = ane::convertToFloat16(*f);
    EXPECT_EQ(h->dataType(), MLMultiArrayDataType::float16);
    // 2051 is also a tie, between 2050 and 2052, and goes to 2052, whose mantissa is even; 0.1
    // becomes the nearest half-precision value 0.0999755859375.
    EXPECT_EQ(coreml::readFloats(*h), (std::vector<float>{2048, 2052, 0.0999755859375f}));
    try {
        // An int32 source raises unsupportedDataType; only float32 input is shown converting.
        ane::convertToFloat16(*wrongType);
        FAIL();
    } catch (const ane::ANEMemoryError& e) {
        EXPECT_EQ(e.kind(), ane::ANEMemoryError::Kind::unsupportedDataType);
    }
}

// Same key and shape return the identical pooled array. A new shape under the same key gives a
// different array. initializePooledBuffer returns a new array even when a matching one is pooled.
TEST(ANEMemoryOptimizer, PoolIdentityAndReplacement) {
    ANEMemoryOptimizer opt;
    auto a = opt.getPooledBuffer("k", {2, 3}, MLMultiArrayDataType::float32);
    a->setValue(0, 7);
    EXPECT_EQ(opt.getPooledBuffer("k", {2, 3}, MLMultiArrayDataType::float32).get(), a.get());
    auto b = opt.getPooledBuffer("k", {3, 3}, MLMultiArrayDataType::float32);
    EXPECT_NE(b.get(), a.get());
    // b reads 0 where a was given 7, so the replacement did not reuse a's contents.
    EXPECT_EQ(b->floatValue(0), 0.0f);
    EXPECT_EQ(opt.getPooledBuffer("k", {3, 3}, MLMultiArrayDataType::float32).get(), b.get());
    EXPECT_NE(opt.initializePooledBuffer("k", {3, 3}, MLMultiArrayDataType::float32).get(), b.get());
    opt.clearBufferPool();
    EXPECT_EQ(opt.pooledCount(), 0u);
    try {
        // The optimizer reports the failed allocation as a DiarizerError with a fixed message, not
        // as the utilities' ANEMemoryError.
        opt.createAlignedArray({-2}, MLMultiArrayDataType::float32);
        FAIL();
    } catch (const DiarizerError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to allocate ANE-aligned memory.");
    }
}

TEST(ANEMemoryOptimizer, OptimizedCopyAndViews) {
    ANEMemoryOptimizer opt;
    auto dst = MLMultiArray::make({8}, MLMultiArrayDataType::float32);
    // Presetting -1 makes every slot the copy leaves alone visible in the expected result.
    reset(*dst, -1);
    std::vector<float> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // From offset 3 only 5 of the 8 slots remain, so values 1..5 land in slots 3..7 and 6..10 are
    // dropped without error.
    opt.optimizedCopy(ten, *dst, 3);
    EXPECT_EQ(coreml::readFloats(*dst), (std::vector<float>{-1, -1, -1, 1, 2, 3, 4, 5}));
    reset(*dst, -1);
    // With the last argument true, the slots after the copied values (6 and 7) are zero-filled
    // instead of keeping -1.
    opt.optimizedCopy(std::vector<float>{1, 2, 3, 4}, *dst, 2, true);
    EXPECT_EQ(coreml::readFloats(*dst), (std::vector<float>{-1, -1, 1, 2, 3, 4, 0, 0}));
    opt.optimizedCopy(ten, *dst, 9); // past the end: nothing
    auto ints = MLMultiArray::make({4}, MLMultiArrayDataType::int32);
    // The expected zeros show that float values are not written into an int32 destination.
    opt.optimizedCopy(ten, *ints, 0);
    EXPECT_EQ(coreml::readInt32s(*ints), (std::vector<std::int32_t>{0, 0, 0, 0}));

    // An aligned [2, 17] array has rows of stride 32: values go to their elements, row by row, and the
    // padding (slots 17..31 of each row) keeps what it held.
    auto padded = ANEMemoryUtils::createAlignedArray({2, 17}, MLMultiArrayDataType::float32, true);
    ASSERT_EQ(padded->strides(), (std::vector<std::int64_t>{32, 1}));
    auto* storage = static_cast<float*>(padded->dataPointer());
    // Filling all 64 storage slots, padding included, with -7 lets the test see whether padding
    // gets written.
    std::fill(storage, storage + 64, -7.0f);
    std::vector<float> ramp(30);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<float>(i + 1);
    // The 30 values fill logical elements 3..32 with 1..30 and cross into row 1 at logical element
    // 17, which is storage slot 32. Padding then zeroes the one element left, logical 33, which is
    // storage slot 48.
    opt.optimizedCopy(ramp, *padded, 3, true);
    std::vector<float> want(34, -7.0f);
    for (std::size_t i = 3; i < 33; ++i)
        want[i] = static_cast<float>(i - 2);
    want[33] = 0.0f; // padded out by `pad`
    EXPECT_EQ(coreml::readFloats(*padded), want);
    for (int slot = 17; slot < 32; ++slot) {
        EXPECT_EQ(storage[slot], -7.0f) << slot;
        EXPECT_EQ(storage[32 + slot], -7.0f) << slot;
    }

    const std::int64_t m = 3;
    auto src = MLMultiArray::make({256 * m}, MLMultiArrayDataType::float32);
    // Views of 256 elements at offsets 0, 256 and 512 each end within the 768-element source.
    for (std::int64_t k = 0; k < m; ++k) EXPECT_NO_THROW(opt.createZeroCopyView(src, {256}, 256 * k));
    try {
        // Offset 768 leaves no room at all and is reported as invalidArrayBounds.
        opt.createZeroCopyView(src, {256}, 256 * m);
        FAIL();
    } catch (const DiarizerError& e) {
        EXPECT_EQ(e.kind(), DiarizerError::Kind::invalidArrayBounds);
    }
}

TEST(MLMultiArrayExtensions, ResetWritesFloatAndIntArraysOnly) {
    auto f = MLMultiArray::make({2, 2}, MLMultiArrayDataType::float32);
    auto i = MLMultiArray::make({3}, MLMultiArrayDataType::int32);
    auto h = MLMultiArray::make({2}, MLMultiArrayDataType::float16);
    reset(*f, 1.5);
    reset(*i, 2);
    // reset does not write float16 arrays, so h keeps its zeros although 1 was requested.
    reset(*h, 1);
    EXPECT_EQ(coreml::readFloats(*f), (std::vector<float>{1.5f, 1.5f, 1.5f, 1.5f}));
    EXPECT_EQ(coreml::readInt32s(*i), (std::vector<std::int32_t>{2, 2, 2}));
    EXPECT_EQ(coreml::readFloats(*h), (std::vector<float>{0, 0}));
    // An empty array only has to pass through prefetching without an error.
    prefetchToNeuralEngine(*MLMultiArray::make({0}, MLMultiArrayDataType::float32));
}

TEST(ZeroCopyFeatureProvider, ChainsWithoutCopyingAndBatches) {
    auto a = MLMultiArray::make({2}, MLMultiArrayDataType::float32);
    ZeroCopyFeatureProvider p({{"out", a}});
    // A source name the provider lacks gives null rather than an exception.
    EXPECT_EQ(ZeroCopyFeatureProvider::chain(p, "missing", "in"), nullptr);
    auto chained = ZeroCopyFeatureProvider::chain(p, "out", "in");
    ASSERT_NE(chained, nullptr);
    EXPECT_EQ(chained->featureNames(), (std::set<std::string>{"in"}));
    // The renamed feature holds a's own pointer, so the array was not copied.
    EXPECT_EQ(chained->featureValue("in")->multiArrayValue().get(), a.get());
    auto other = MLMultiArray::make({1}, MLMultiArrayDataType::float32);
    // The chained feature wins over the "in" among the extras: in still points at a, and in plus
    // extra make two names.
    auto d = ZeroCopyDiarizerFeatureProvider::chain(p, "out", "in", {{"in", other}, {"extra", other}});
    EXPECT_EQ(d->featureValue("in")->multiArrayValue().get(), a.get());
    EXPECT_EQ(d->featureNames().size(), 2u);
    // A provider with no features is refused with invalid_argument.
    EXPECT_THROW(ZeroCopyFeatureProvider({}), std::invalid_argument);

    std::vector<std::shared_ptr<MLMultiArray>> waves{a, a, a}, masks{other, other};
    // Three waveforms and two masks give two providers here, the length of the shorter list.
    const auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider(waves, masks);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[1]->featureNames(), (std::set<std::string>{"mask", "waveform"}));
    EXPECT_EQ(batch[1]->featureValue("mask")->multiArrayValue().get(), other.get());
}
