/*
 * Checks the half-precision conversions and MLMultiArray's strided layout: rounding of single
 * values, exhaustive round trips over every half bit pattern, row-major contiguity, element access
 * through strides and conversions between element types. Arrays over caller storage are made with
 * explicit strides and, in some cases, a release callback, so that the tests can look at the raw
 * slots.
 */
#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace coreml;

// Near 2048 halves are spaced 2 apart, so 2049 and 2051 are exact ties and go to the even
// mantissa: 2048 and 2052. 65520 is the midpoint above 65504, the largest finite half, and rounds
// up to infinity. 4.47e-8 is three quarters of the smallest subnormal, so it rounds up to that
// subnormal.
TEST(Float16, RoundsToNearestEven) {
    struct Case {
        float in;
        float out;
    } cases[] = {
        {1.0f, 1.0f},           {2049.0f, 2048.0f},      {2051.0f, 2052.0f},    {65504.0f, 65504.0f},
        {65520.0f, INFINITY},   {5.9604645e-08f, 5.9604645e-08f}, {2.9802322e-08f, 0.0f}, // half of the smallest subnormal ties to 0
        {4.4703484e-08f, 5.9604645e-08f}, {-0.0f, -0.0f},  {1e-10f, 0.0f},        {-70000.0f, -INFINITY},
    };
    // Each case is checked through the scalar roundToHalf and through the bulk converters with a
    // count of 1, so that both paths must agree.
    for (const auto& c : cases) {
        EXPECT_EQ(roundToHalf(c.in), c.out) << c.in;
        float bulk = 0;
        std::uint16_t h = 0;
        floatToHalf(&c.in, &h, 1);
        halfToFloat(&h, &bulk, 1);
        EXPECT_EQ(bulk, c.out) << c.in;
    }
    EXPECT_TRUE(std::isnan(roundToHalf(std::numeric_limits<float>::quiet_NaN())));
    // Every half value survives the round trip, in the bulk (vector) and the scalar path.
    std::vector<std::uint16_t> all(65536);
    for (int i = 0; i < 65536; ++i) all[i] = static_cast<std::uint16_t>(i);
    std::vector<float> f(65536);
    halfToFloat(all.data(), f.data(), all.size());
    std::vector<std::uint16_t> back(65536);
    floatToHalf(f.data(), back.data(), f.size());
    for (int i = 0; i < 65536; ++i) {
        if (std::isnan(f[i])) continue;
        ASSERT_EQ(back[i], all[i]) << i;
        ASSERT_EQ(halfToFloat(static_cast<std::uint16_t>(i)), f[i]) << i;
    }
}

TEST(MLMultiArray, ContiguousOnlyWithRowMajorStrides) {
    // A dimension of 0 or 1 steps like one of 1; any other stride off row-major order is not contiguous.
    struct Case {
        std::vector<std::int64_t> shape, strides;
        bool contiguous;
    };
    const Case cases[] = {
        {{2, 3}, {3, 1}, true},        {{2, 3}, {4, 1}, false},   {{2, 3}, {3, 2}, false},
        {{2, 0, 3}, {3, 3, 1}, true},  {{4, 1, 5}, {5, 5, 1}, true}, {{4, 1, 5}, {5, 1, 1}, false},
        {{7}, {1}, true},              {{}, {}, true},
    };
    // The no-op deleter keeps the arrays from releasing the vector's memory; 64 floats is more
    // than any case reaches.
    std::vector<float> storage(64);
    for (const Case& c : cases) {
        auto a = MLMultiArray::make(storage.data(), c.shape, MLMultiArrayDataType::float32, c.strides, [](void*) {});
        EXPECT_EQ(a->isContiguous(), c.contiguous) << ::testing::PrintToString(c.shape) << " " << ::testing::PrintToString(c.strides);
    }
}

TEST(MLMultiArray, StridedAccessAndConversions) {
    // [2, 3] float16 with rows padded to 4: storage slots 3 and 7 are padding.
    std::vector<std::uint16_t> storage(8, floatToHalf(-9));
    bool released = false;
    {
        // The release callback runs when the array is destroyed at the end of this block, which
        // sets released.
        auto a = MLMultiArray::make(storage.data(), {2, 3}, MLMultiArrayDataType::float16, {4, 1}, [&](void*) { released = true; });
        EXPECT_EQ(a->count(), 6);
        EXPECT_FALSE(a->isContiguous());
        // The last element sits at 1*4 + 2 = 6, so the storage extent is 7 slots, padding
        // included.
        EXPECT_EQ(a->storageExtent(), 7);
        writeFloats(*a, std::vector<float>{1, 2, 3, 4, 5, 6.5f});
        EXPECT_EQ(halfToFloat(storage[3]), -9.0f);
        EXPECT_EQ(readFloats(*a), (std::vector<float>{1, 2, 3, 4, 5, 6.5f}));
        // Flat index 4 is row 1, column 1, at 1*4 + 1 = 5.
        EXPECT_EQ(a->storageOffset(4), 5);
        EXPECT_EQ(a->floatValue(5), 6.5f);
        EXPECT_EQ(a->int32Value(5), 6);
        a->setValue(3, 0.1);
        // 0.1 is stored as fp16, and the nearest half is 0.0999755859375; int32 reads truncate it
        // to 0.
        EXPECT_EQ(a->floatValue(3), 0.0999755859375f);
        EXPECT_EQ(readInt32s(*a), (std::vector<std::int32_t>{1, 2, 3, 0, 5, 6}));
        // Column view of the same storage (strides [1, 4]) reads transposed.
        auto t = MLMultiArray::make(storage.data(), {3, 2}, MLMultiArrayDataType::float16, {1, 4});
        // Element (r, c) lives at r + 4c: (0, 1) is slot 4, which holds the rewritten value
        // 0.0999755859375, and (2, 1) is slot 6, which holds 6.5.
        EXPECT_EQ(readFloats(*t), (std::vector<float>{1, 0.0999755859375f, 2, 5, 3, 6.5f}));
    }
    EXPECT_TRUE(released);

    // Axes of size 1 may have any stride: [3, 1] over every element of a run is still read and written in place.
    std::vector<float> run{7, 8, 9, 10};
    // Element r sits at r*1 + 0*5, slots 0 to 2, so the fourth value 10 is never touched.
    auto column = MLMultiArray::make(run.data(), {3, 1}, MLMultiArrayDataType::float32, {1, 5});
    EXPECT_EQ(readFloats(*column), (std::vector<float>{7, 8, 9}));
    writeFloats(*column, std::vector<float>{1, 2, 3});
    EXPECT_EQ(run, (std::vector<float>{1, 2, 3, 10}));

    auto d = MLMultiArray::make({2, 2}, MLMultiArrayDataType::float64);
    writeFloats(*d, std::vector<float>{1.5f, -2, 3, 4});
    EXPECT_EQ(readFloats(*d), (std::vector<float>{1.5f, -2, 3, 4}));
    auto i = MLMultiArray::make({3}, MLMultiArrayDataType::int32);
    // Conversion to int32 truncates toward zero, and NaN becomes 0.
    writeFloats(*i, std::vector<float>{1.9f, -1.9f, NAN});
    EXPECT_EQ(readInt32s(*i), (std::vector<std::int32_t>{1, -1, 0}));
    // A rank-0 shape holds one element, the empty product.
    auto scalar = MLMultiArray::make({}, MLMultiArrayDataType::float32);
    EXPECT_EQ(scalar->count(), 1);
    auto empty = MLMultiArray::make({3, 0}, MLMultiArrayDataType::float32);
    EXPECT_EQ(empty->count(), 0);
    EXPECT_TRUE(readFloats(*empty).empty());
    EXPECT_THROW(MLMultiArray::make({2, -1}, MLMultiArrayDataType::float32), MLModelError);
    // 2^30 * 2^30 elements cannot be allocated and must be rejected with MLModelError.
    EXPECT_THROW(MLMultiArray::make({1 << 30, 1 << 30}, MLMultiArrayDataType::float32), MLModelError);
    // d has 4 elements, so writing 1 value is a size mismatch.
    EXPECT_THROW(writeFloats(*d, std::vector<float>{1}), MLModelError);
}
