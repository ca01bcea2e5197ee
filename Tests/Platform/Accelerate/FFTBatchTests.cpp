/*
 * Checks that vdsp::RealFFTBatch computes the same power spectra as a direct double-precision DFT
 * and as RealFFT's single-frame powerSpectrum. It covers several power-of-two sizes and frame
 * counts on either side of the batch's lane width. Frames and output rows sit at strides wider
 * than their content. Each power row is prefilled with -1, so a write past its n/2+1 bins shows
 * up. A second test checks that make returns null for sizes it does not accept.
 */
#include "Platform/Accelerate/FFT.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {

// Direct DFT in double, costing O(n²), over bins 0..n/2, returning |X_k|². For example, with n = 4
// the bins are 0, 1 and 2, and bin 2 reduces to the square of x0 - x1 + x2 - x3.
std::vector<double> exactPower(const float* x, int n) {
    std::vector<double> p(static_cast<std::size_t>(n / 2 + 1));
    for (int k = 0; k <= n / 2; ++k) {
        double re = 0, im = 0;
        for (int t = 0; t < n; ++t) {
            const double a = -2 * std::numbers::pi * static_cast<double>(k) * t / n;
            re += x[t] * std::cos(a);
            im += x[t] * std::sin(a);
        }
        p[static_cast<std::size_t>(k)] = re * re + im * im;
    }
    return p;
}

} // namespace

TEST(RealFFTBatch, PowerSpectraMatchADoubleDFTAndTheSingleFrameTransform) {
    // A fixed seed makes any failing frame repeat from run to run.
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    for (int n : {4, 8, 512, 1024, 2048}) {
        auto batch = vdsp::RealFFTBatch::make(n);
        auto single = vdsp::RealFFT::make(n);
        ASSERT_TRUE(batch && single) << n;
        // A real frame of n samples has n/2+1 distinct bins, so 1024 samples give 513.
        const auto bins = static_cast<std::size_t>(n / 2 + 1);
        // Counts below, at and past the lanes of one pass; frames and rows at strides wider than they are.
        for (std::size_t count : {std::size_t{1}, std::size_t{5}, static_cast<std::size_t>(batch->lanes()),
                                  static_cast<std::size_t>(2 * batch->lanes() + 1)}) {
            // With n = 1024, frames start 1027 floats apart and rows start 515 apart. Only packed
            // reads and writes that honour the strides line up.
            const std::size_t frameStride = static_cast<std::size_t>(n) + 3, powerStride = bins + 2;
            std::vector<float> frames(count * frameStride);
            for (std::size_t f = 0; f < count; ++f)
                for (int t = 0; t < n; ++t)
                    frames[f * frameStride + static_cast<std::size_t>(t)] =
                        noise(rng) * 0.1f + std::sin(0.05f * static_cast<float>(t) * static_cast<float>(f + 1)); // a tone and noise
            // Power is never negative, so a -1 that is still in place marks a slot the batch never
            // wrote.
            std::vector<float> power(count * powerStride, -1.0f), one(bins);
            batch->powerSpectra(frames.data(), frameStride, count, power.data(), powerStride);
            for (std::size_t f = 0; f < count; ++f) {
                const float* x = frames.data() + f * frameStride;
                single->powerSpectrum(x, one.data());
                double peak = 0;
                const auto exact = exactPower(x, n);
                // Tolerances scale with the largest exact bin, so quiet bins are judged against
                // the tone's energy rather than their own size.
                for (double v : exact) peak = std::max(peak, v);
                for (std::size_t k = 0; k < bins; ++k) {
                    const float got = power[f * powerStride + k];
                    // float transforms of log2(n) stages: errors of a few parts in 10^6 of the largest bin
                    EXPECT_NEAR(got, exact[k], 2e-6 * peak + 1e-6) << "n " << n << " frame " << f << " bin " << k;
                    // Both sides carry float error here, so the allowance is twice that against
                    // the exact DFT.
                    EXPECT_NEAR(got, one[k], 4e-6 * peak + 1e-6) << "n " << n << " frame " << f << " bin " << k;
                }
                // Only the first spare slot after each row is checked.
                EXPECT_EQ(power[f * powerStride + bins], -1.0f) << "wrote past its row";
            }
        }
    }
}

TEST(RealFFTBatch, OnlyPowersOfTwo) {
    // The cases include 0, a negative size, non-powers like 6 and 500, and also 2, a power of two
    // below the smallest size accepted above.
    for (int n : {0, 2, 6, 500, -512}) EXPECT_EQ(vdsp::RealFFTBatch::make(n), nullptr) << n;
}
