#include "Platform/CoreML/MIL/Gemm.hpp"

#include "Platform/CoreML/MIL/GemmKernels.hpp"
#include "Platform/CoreML/MIL/PackedWeight.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/Foundation/Environment.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <dnnl.h>
#include <omp.h>
#include <vector>

namespace coreml::mil {

namespace {

// Products of at most this many rows run as dot products over the widened weight rows; more rows widen panels of
// the weight and hand them to oneDNN.
constexpr std::int64_t kSkinnyRows = 32;
// Elements of a weight row widened at once: kNR rows of it stay in L1 while every input row passes over them.
constexpr std::int64_t kPanel = 4096;
// Weight rows one thread takes at a time.
constexpr std::int64_t kTaskRows = 32;
// Below this many weight elements a product runs on the calling thread.
constexpr std::int64_t kParallelElements = 1 << 16;
// Widened elements per thread in the large-product path (1 MiB of fp32).
constexpr std::int64_t kLargePanelElements = 1 << 18;

std::int64_t roundUp(std::int64_t v, std::int64_t m) { return (v + m - 1) / m * m; }

void scalarWiden(const PackedWeight& w, std::int64_t n, std::int64_t k0, std::int64_t count, float* out) {
    w.rowReference(n, k0, count, out);
}

void scalarDot(const float* x, std::int64_t ldx, int rows, const float* w, std::int64_t ldw, int cols, std::int64_t length,
               float* y, std::int64_t ldy) {
    for (int r = 0; r < rows; ++r)
        for (int j = 0; j < cols; ++j) {
            float s = 0.0f;
            for (std::int64_t k = 0; k < length; ++k) s += x[r * ldx + k] * w[j * ldw + k];
            y[r * ldy + j] += s;
        }
}

const gemm::KernelSet& kernelSet(GemmKernels k) {
    switch (k) {
    case GemmKernels::avx512: return gemm::avx512Kernels();
    case GemmKernels::avx2: return gemm::avx2Kernels();
    default: return gemm::scalarKernels();
    }
}

void initRows(float* y, std::int64_t M, std::int64_t N, const float* bias) {
    for (std::int64_t m = 0; m < M; ++m) {
        if (bias) std::memcpy(y + m * N, bias, static_cast<std::size_t>(N) * 4);
        else std::memset(y + m * N, 0, static_cast<std::size_t>(N) * 4);
    }
}

void skinnyProduct(const gemm::KernelSet& ks, const float* x, std::int64_t M, const PackedWeight& w, float* y) {
    const std::int64_t N = w.N, K = w.K, Kp = roundUp(K, gemm::kAlign);
    // Input rows padded with zeros to the dot length; the widened weight rows are padded the same way.
    std::vector<float> padded;
    const float* xp = x;
    if (Kp != K) {
        padded.assign(static_cast<std::size_t>(M * Kp), 0.0f);
        for (std::int64_t m = 0; m < M; ++m) std::memcpy(padded.data() + m * Kp, x + m * K, static_cast<std::size_t>(K) * 4);
        xp = padded.data();
    }
    // fp32 rows whose length is already a dot length are read where they are stored.
    const bool inPlace = w.form == PackedWeight::Form::fp32 && Kp == K && w.rowBytes % 4 == 0;
    const std::int64_t Kc = std::min(Kp, kPanel);
    const std::int64_t tasks = (N + kTaskRows - 1) / kTaskRows;
#pragma omp parallel for schedule(static) if (N * K >= kParallelElements)
    for (std::int64_t t = 0; t < tasks; ++t) {
        alignas(64) float buffer[gemm::kNR * kPanel];
        const std::int64_t nEnd = std::min(N, (t + 1) * kTaskRows);
        for (std::int64_t n0 = t * kTaskRows; n0 < nEnd; n0 += gemm::kNR) {
            const int cols = static_cast<int>(std::min<std::int64_t>(gemm::kNR, nEnd - n0));
            for (std::int64_t k0 = 0; k0 < Kp; k0 += Kc) {
                const std::int64_t length = std::min(Kc, Kp - k0);
                const float* wp = buffer;
                std::int64_t ldw = Kc;
                if (inPlace) {
                    wp = reinterpret_cast<const float*>(w.data + n0 * w.rowBytes) + k0;
                    ldw = w.rowBytes / 4;
                } else {
                    const std::int64_t real = std::min(length, K - k0);
                    for (int j = 0; j < cols; ++j) {
                        float* row = buffer + j * Kc;
                        ks.widen(w, n0 + j, k0, real, row);
                        std::fill(row + real, row + length, 0.0f);
                    }
                }
                for (std::int64_t m0 = 0; m0 < M; m0 += ks.maxRows) {
                    const int rows = static_cast<int>(std::min<std::int64_t>(ks.maxRows, M - m0));
                    ks.dot(xp + m0 * Kp + k0, Kp, rows, wp, ldw, cols, length, y + m0 * N + n0, N);
                }
            }
        }
    }
}

// Many rows: each thread widens a panel of weight rows into its own buffer and multiplies it by all of x.
void largeProduct(const gemm::KernelSet& ks, const float* x, std::int64_t M, const PackedWeight& w, bool hasBias, float* y) {
    const std::int64_t N = w.N, K = w.K;
    const float beta = hasBias ? 1.0f : 0.0f;
    if (w.form == PackedWeight::Form::fp32 && w.rowBytes % 4 == 0) {
        sgemm(false, true, M, N, K, x, K, reinterpret_cast<const float*>(w.data), w.rowBytes / 4, beta, y, N);
        return;
    }
    const int threads = omp_get_max_threads();
    const std::int64_t byThreads = roundUp((N + threads - 1) / threads, 16);
    const std::int64_t panel = std::max<std::int64_t>(16, std::min(byThreads, roundUp(kLargePanelElements / std::max<std::int64_t>(K, 1), 16)));
    const std::int64_t panels = (N + panel - 1) / panel;
    std::vector<float> buffers(static_cast<std::size_t>(threads * panel * K));
    std::atomic<int> failed{0};
#pragma omp parallel for schedule(dynamic)
    for (std::int64_t p = 0; p < panels; ++p) {
        float* buffer = buffers.data() + omp_get_thread_num() * panel * K;
        const std::int64_t n0 = p * panel, rows = std::min(panel, N - n0);
        for (std::int64_t j = 0; j < rows; ++j) ks.widen(w, n0 + j, 0, K, buffer + j * K);
        const dnnl_status_t st = dnnl_sgemm('N', 'T', M, rows, K, 1.0f, x, K, buffer, K, beta, y + n0, N);
        if (st != dnnl_success) failed = static_cast<int>(st);
    }
    if (failed)
        throw MLModelError(MLModelError::Kind::predictionFailed, "matrix product failed (oneDNN status " + std::to_string(failed.load()) + ")");
}

} // namespace

namespace gemm {

const KernelSet& scalarKernels() {
    static const KernelSet set{8, &scalarWiden, &scalarDot};
    return set;
}

} // namespace gemm

GemmKernels gemmKernels() {
    static const GemmKernels best = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
            __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c"))
            return GemmKernels::avx512;
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c"))
            return GemmKernels::avx2;
        return GemmKernels::scalar;
    }();
    const auto forced = foundation::environment::get("ONDREL_GEMM_KERNELS");
    if (!forced) return best;
    if (*forced == "scalar") return GemmKernels::scalar;
    if (*forced == "avx2" && best != GemmKernels::scalar) return GemmKernels::avx2;
    return best;
}

void sgemm(bool transA, bool transB, std::int64_t M, std::int64_t N, std::int64_t K, const float* A, std::int64_t lda,
           const float* B, std::int64_t ldb, float beta, float* C, std::int64_t ldc) {
    if (M == 0 || N == 0) return;
    if (K == 0) {
        for (std::int64_t m = 0; m < M; ++m)
            for (std::int64_t n = 0; n < N; ++n) C[m * ldc + n] = beta == 0.0f ? 0.0f : beta * C[m * ldc + n];
        return;
    }
    const dnnl_status_t st = dnnl_sgemm(transA ? 'T' : 'N', transB ? 'T' : 'N', M, N, K, 1.0f, A, std::max<std::int64_t>(lda, 1),
                                        B, std::max<std::int64_t>(ldb, 1), beta, C, std::max<std::int64_t>(ldc, 1));
    if (st != dnnl_success)
        throw MLModelError(MLModelError::Kind::predictionFailed, "matrix product failed (oneDNN status " + std::to_string(st) + ")");
}

void weightProduct(const float* x, std::int64_t M, const PackedWeight& w, const float* bias, float* y) {
    if (M == 0 || w.N == 0) return;
    initRows(y, M, w.N, bias);
    if (w.K == 0) return;
    const gemm::KernelSet& ks = kernelSet(gemmKernels());
    if (M <= kSkinnyRows) skinnyProduct(ks, x, M, w, y);
    else largeProduct(ks, x, M, w, bias != nullptr, y);
}

} // namespace coreml::mil
