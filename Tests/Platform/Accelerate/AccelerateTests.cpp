/*
 * Checks the vdsp wrappers against direct double-precision computations: the real FFT and complex
 * DFT against an O(n²) DFT, sgemm against a triple loop, matrix-vector product and transpose, the
 * reductions and element-wise operations, the lowest-index rule for ties in argmax and argmin, and
 * the float/half round trip.
 */
#include "Platform/Accelerate/FFT.hpp"
#include "Platform/Accelerate/Matrix.hpp"
#include "Platform/Accelerate/Vector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace {

// Seeded so that each seed always gives the same values, drawn from [−1, 1).
std::vector<float> randomVector(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

// Computes X[k] = Σ x[t]·e^(−2πi·kt/n) in double. Reducing k·t mod n in integers keeps the angle
// within one turn before it is converted.
std::vector<std::complex<double>> naiveDFT(const std::vector<float>& re, const std::vector<float>& im) {
    const std::size_t n = re.size();
    std::vector<std::complex<double>> out(n);
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t t = 0; t < n; ++t)
            out[k] += std::complex<double>(re[t], im[t]) *
                      std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * t % n) / static_cast<double>(n));
    return out;
}

TEST(RealFFT, MatchesADirectTransformForSeveralLengths) {
    // The lengths include 2 and 400, which is not a power of two. A real input of length n has
    // n/2+1 distinct bins, up to Nyquist.
    for (int n : {2, 8, 400, 512, 1024}) {
        SCOPED_TRACE(n);
        auto fft = vdsp::RealFFT::make(n);
        ASSERT_NE(fft, nullptr);
        auto x = randomVector(static_cast<std::size_t>(n), static_cast<unsigned>(n));
        auto expected = naiveDFT(x, std::vector<float>(x.size(), 0.0f));
        std::vector<std::complex<float>> bins(static_cast<std::size_t>(n / 2 + 1));
        std::vector<float> power(bins.size());
        fft->forward(x.data(), bins.data());
        fft->powerSpectrum(x.data(), power.data());
        for (std::size_t k = 0; k < bins.size(); ++k) {
            EXPECT_NEAR(bins[k].real(), expected[k].real(), 1e-4 * n) << k;
            EXPECT_NEAR(bins[k].imag(), expected[k].imag(), 1e-4 * n) << k;
            // The power is the unscaled |X|², so the tolerance grows with both n and the bin's
            // magnitude.
            EXPECT_NEAR(power[k], std::norm(expected[k]), 1e-3 * n * (1 + std::norm(expected[k]))) << k;
        }
    }
}

TEST(RealFFT, RefusesOddAndEmptyLengths) {
    // Empty and odd lengths give a null transform. For odd lengths the complex DFT is used
    // instead.
    EXPECT_EQ(vdsp::RealFFT::make(0), nullptr);
    EXPECT_EQ(vdsp::RealFFT::make(401), nullptr);
    EXPECT_EQ(vdsp::DFT::make(0), nullptr);
}

TEST(DFT, ComplexTransformOfOddLength) {
    const int n = 15;
    auto dft = vdsp::DFT::make(n);
    ASSERT_NE(dft, nullptr);
    auto re = randomVector(n, 1), im = randomVector(n, 2);
    std::vector<float> outRe(n), outIm(n);
    dft->forward(re.data(), im.data(), outRe.data(), outIm.data());
    auto expected = naiveDFT(re, im);
    for (int k = 0; k < n; ++k) {
        EXPECT_NEAR(outRe[k], expected[k].real(), 1e-4);
        EXPECT_NEAR(outIm[k], expected[k].imag(), 1e-4);
    }
}

// Row-major sgemm computing out = 2·op(A)·op(B) + 0.5·out, with out prefilled with 1, so each
// entry must be 2·sum + 0.5.
TEST(Matrix, ProductsMatchANaiveLoop) {
    struct Case {
        std::size_t m, n, k;
        bool ta, tb;
    };
    for (const Case& c : {Case{1, 1, 1, false, false}, Case{7, 33, 640, false, false}, Case{64, 17, 5, true, false},
                          Case{3, 9, 12, false, true}, Case{16, 16, 16, true, true}}) {
        SCOPED_TRACE(testing::Message() << c.m << "x" << c.n << "x" << c.k << " " << c.ta << c.tb);
        auto a = randomVector(c.m * c.k, 3), b = randomVector(c.k * c.n, 4);
        std::vector<float> out(c.m * c.n, 1.0f);
        // A transposed A is stored k×m, so its row stride is m. For the 64×17×5 case, op(A)[i][p]
        // is a[p·64 + i].
        const std::size_t lda = c.ta ? c.m : c.k, ldb = c.tb ? c.k : c.n;
        vdsp::sgemm(c.ta, c.tb, c.m, c.n, c.k, 2.0f, a.data(), lda, b.data(), ldb, 0.5f, out.data(), c.n);
        for (std::size_t i = 0; i < c.m; ++i)
            for (std::size_t j = 0; j < c.n; ++j) {
                double sum = 0;
                for (std::size_t p = 0; p < c.k; ++p)
                    sum += double(c.ta ? a[p * lda + i] : a[i * lda + p]) * double(c.tb ? b[j * ldb + p] : b[p * ldb + j]);
                EXPECT_NEAR(out[i * c.n + j], 2.0 * sum + 0.5, 1e-4 * (1 + c.k)) << i << "," << j;
            }
    }
}

TEST(Matrix, VectorProductAndTranspose) {
    auto a = randomVector(6 * 5, 5), x = randomVector(5, 6);
    std::vector<float> y(6);
    // y[i] is the dot product of row i of the 6×5 matrix with x.
    vdsp::mmulv(a.data(), x.data(), y.data(), 6, 5);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(y[i], vdsp::dotpr(a.data() + i * 5, x.data(), 5), 1e-5);

    std::vector<float> in(70 * 45), out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
    // Transposes a 70×45 row-major matrix into 45×70. Each value equals its own index, so the
    // comparison is exact.
    vdsp::mtrans(in.data(), out.data(), 70, 45);
    for (std::size_t r = 0; r < 70; ++r)
        for (std::size_t c = 0; c < 45; ++c) ASSERT_EQ(out[c * 70 + r], in[r * 45 + c]);
}

TEST(Vector, ReductionsAndElementWise) {
    const std::vector<float> a{3, -4, 1, 2, 5, -1, 0, 2, 7};
    const std::vector<float> b{1, 1, 2, 2, 0, 1, 1, 1, -1};
    // Sum 15, sum of squares 109, dot product −1 and mean 15/9. The RMS of an empty vector is 0
    // rather than a division by zero.
    EXPECT_FLOAT_EQ(vdsp::sve(a.data(), a.size()), 15);
    EXPECT_FLOAT_EQ(vdsp::svesq(a.data(), a.size()), 109);
    EXPECT_FLOAT_EQ(vdsp::dotpr(a.data(), b.data(), a.size()), -1);
    EXPECT_FLOAT_EQ(vdsp::meanv(a.data(), a.size()), 15.0f / 9);
    EXPECT_FLOAT_EQ(vdsp::rmsqv(a.data(), a.size()), std::sqrt(109.0f / 9));
    EXPECT_EQ(vdsp::rmsqv(a.data(), 0), 0.0f);

    std::vector<float> c(a.size());
    vdsp::vsma(a.data(), 2.0f, b.data(), c.data(), a.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(c[i], a[i] * 2 + b[i]);
    vdsp::vmul(a.data(), b.data(), c.data(), a.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(c[i], a[i] * b[i]);
    vdsp::vclr(c.data(), c.size());
    for (float x : c) EXPECT_EQ(x, 0.0f);
}

TEST(Vector, ArgMaxTakesTheLowestIndexOnTies) {
    struct Case {
        std::vector<float> values;
        std::size_t index;
    };
    // On ties the lowest index wins, including when every value is −∞.
    for (const Case& c : {Case{{1, 5, 5, 2}, 1}, Case{{-3, -3}, 0}, Case{{-INFINITY, -INFINITY}, 0}, Case{{0, 0, 9}, 2}}) {
        EXPECT_EQ(vdsp::maxvi(c.values.data(), c.values.size()).index, c.index);
    }
    const std::vector<float> v{4, 1, 1, 9};
    EXPECT_EQ(vdsp::minvi(v.data(), v.size()).index, 1u);
    EXPECT_EQ(vdsp::maxvi(v.data(), v.size()).value, 9.0f);
}

TEST(Vector, HalfPrecisionRoundTrip) {
    // 65504 is the largest finite half and survives exactly. 1e-8 lies below half the smallest
    // half subnormal (2^−24 ≈ 6e-8), so it rounds to 0. 0.1 is not representable and comes back
    // within 1e-4.
    const std::vector<float> in{0.0f, 1.0f, -2.5f, 65504.0f, 1e-8f, 0.1f};
    std::vector<_Float16> half(in.size());
    std::vector<float> back(in.size());
    vdsp::convertFloatToHalf(in.data(), half.data(), in.size());
    vdsp::convertHalfToFloat(half.data(), back.data(), in.size());
    EXPECT_EQ(back[1], 1.0f);
    EXPECT_EQ(back[2], -2.5f);
    EXPECT_EQ(back[3], 65504.0f);
    EXPECT_EQ(back[4], 0.0f);
    EXPECT_NEAR(back[5], 0.1f, 1e-4);
}

} // namespace
