#include "Platform/CoreML/MIL/GemmLarge.hpp"

#include "Platform/CoreML/MIL/Gemm.hpp"
#include "Platform/CoreML/MIL/Int8Matmul.hpp"
#include "Platform/CoreML/ThreadPool.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace coreml::mil::gemm {

namespace {

// Below this many weight elements a product runs on the calling thread.
constexpr std::int64_t kParallelElements = 1 << 16;
// Widened elements per panel (8 MiB of fp32).
constexpr std::int64_t kLargePanelElements = 1 << 21;

} // namespace

// The weight is widened one panel of rows at a time (all threads share the widening) and each panel goes to
// oneDNN's threaded product with all of x. Panels are wide so that oneDNN packs x only a few times.
void largeProduct(const KernelSet& ks, const float* x, std::int64_t M, const PackedWeight& w, bool hasBias, float* y) {
    const std::int64_t N = w.N, K = w.K;
    const float beta = hasBias ? 1.0f : 0.0f;
    if (w.form == PackedWeight::Form::fp32 && w.rowBytes % 4 == 0) {
        sgemm(false, true, M, N, K, x, K, reinterpret_cast<const float*>(w.data), w.rowBytes / 4, beta, y, N);
        return;
    }
    const std::int64_t panel = std::min(N, std::max<std::int64_t>(16, kLargePanelElements / K));
    std::unique_ptr<float[]> buffer(new float[static_cast<std::size_t>(panel * K)]);
    for (std::int64_t n0 = 0; n0 < N; n0 += panel) {
        const std::int64_t rows = std::min(panel, N - n0);
        parallelForEach(rows, rows * K >= kParallelElements, [&](std::int64_t j) { ks.widen(w, n0 + j, 0, K, buffer.get() + j * K); });
        sgemm(false, true, M, rows, K, x, K, buffer.get(), K, beta, y + n0, N);
    }
}

// Each share is one oneDNN matmul on its thread, rescaled while its products are still in cache.
void largeInt8Product(const KernelSet& ks, const QuantizedRows& rows, std::int64_t M, const PackedWeight& w,
                      const float* offsets, const float* bias, float* y) {
    const std::int64_t N = w.N;
    const std::int64_t panelCount = (N + 63) / 64;
    const std::int64_t perShare = std::clamp<std::int64_t>(panelCount / (2 * parallelThreads()), 1, 4);
    const std::int64_t shares = (panelCount + perShare - 1) / perShare;
    const std::int32_t* codeSums = w.codeSums.data();
    const float* scales = w.scale.data();
    parallelForEach(shares, M * N >= kParallelElements, [&](std::int64_t t) {
        thread_local std::vector<std::int32_t> shareProducts; // this thread's own
        const std::int64_t n0 = t * perShare * 64, cols = std::min(N - n0, perShare * 64);
        if (shareProducts.size() < static_cast<std::size_t>(M * cols)) shareProducts.resize(static_cast<std::size_t>(M * cols));
        w.int8Matmul->multiplyColumns(rows.u, M, n0, cols, shareProducts.data());
        for (std::int64_t m = 0; m < M; ++m)
            ks.rescale(shareProducts.data() + m * cols, cols, scales + n0, offsets + n0, codeSums + n0, bias ? bias + n0 : nullptr,
                       rows.a[m], static_cast<float>(rows.pSum[m]), y + m * N + n0);
    });
}

} // namespace coreml::mil::gemm
