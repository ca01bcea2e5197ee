// The many-row paths of weightProduct (Gemm.cpp picks them): fp32 arithmetic through oneDNN products in tiles the
// threads claim, and integer products over the reordered weight's panels shared among the threads by columns and rows.
#pragma once

#include "Platform/CoreML/MIL/Gemm.hpp"
#include "Platform/CoreML/MIL/GemmKernels.hpp"
#include "Platform/CoreML/MIL/PackedWeight.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace coreml::mil::gemm {

// y[M, N] = act(bias (zero when null) + x · wᵀ), written whole.
void largeProduct(const KernelSet& ks, const float* x, std::int64_t M, const PackedWeight& w, const float* bias, Activation act,
                  float* y);

// Input rows quantised for an integer product: row m is u[m * ldu, + K) ≈ p + 128 with x ≈ a[m] · p and
// pSum[m] = Σk p; readable up to the weight's panel depth (the bytes past K meet zero codes).
struct QuantizedRows {
    const std::uint8_t* u;
    std::int64_t ldu;
    const float* a;
    const std::int32_t* pSum;
};

// y[M, N] = act(bias (zero when null) + the integer product of the quantised rows with w (w.int8Matmul with panels),
// in shares of a few panels (by a part of the rows on several threads) that the threads claim;
// `offsets` holds w's offsets (zeros when it has none).
// The integers are exact, and each output is rescaled alike however the columns are shared out.
// With rowMax, rowMax[m] = the largest |y[m, n]| of row m as written (NaNs passed over, as KernelSet::absMax).
// `shareFewRows`: shared among the threads even when M · N is small (a few rows of a large weight, which then
// stream the weight as a few-row product does), in shares of fewer panels. The residual is added to each output
// after the activation, as it is written (rowMax then holds the sums' maxima).
void largeInt8Product(const KernelSet& ks, const QuantizedRows& rows, std::int64_t M, const PackedWeight& w,
                      const float* offsets, const float* bias, Activation act, float* y, float* rowMax = nullptr,
                      bool shareFewRows = false, const Residual& residual = {});

// The rows' largest magnitudes of a product's result y [M, N], left for the integer products that read it, so
// that they need not find them again: only for a result that nothing but products reads (nothing writes it in
// between). Found by the storage that owns y (a new value's storage is another owner, even at the same address)
// and by y's place and shape.
void leaveRowMaxima(const std::shared_ptr<const void>& owner, const float* y, std::int64_t M, std::int64_t N,
                    std::vector<float> maxima);
// Copies the maxima left for x [M, K] into out[M] and returns true when `owner` holds some.
bool findRowMaxima(const std::shared_ptr<const void>& owner, const float* x, std::int64_t M, std::int64_t K, float* out);

} // namespace coreml::mil::gemm
