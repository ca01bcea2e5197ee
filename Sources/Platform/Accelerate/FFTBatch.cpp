/*
 * Builds the tables RealFFTBatch needs for one power-of-two length and feeds frames to the widest
 * kernel the CPU supports, chosen once on first use. A frame of length n is handled as an M = n/2
 * point complex transform, so make precomputes M bit-reversal indices, the M-point and n-point
 * twiddles, and an aligned scratch area sized for the chosen kernel's lanes. powerSpectra splits
 * the frames into groups of at most lanes and passes each group to that kernel.
 */
#include "Platform/Accelerate/FFT.hpp"
#include "Platform/Accelerate/FFTBatchKernels.hpp"

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

namespace vdsp {

namespace {

const detail::FFTBatchKernels& kernels() {
    // A static local runs the CPU check once and initialises thread-safely; AVX-512 is preferred,
    // and the AVX2 kernel also needs FMA.
    static const detail::FFTBatchKernels k = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return detail::fftBatchAvx512();
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return detail::fftBatchAvx2();
        return detail::fftBatchGeneric();
    }();
    return k;
}

} // namespace

struct RealFFTBatch::Plan {
    detail::FFTBatchPlan view;
    std::vector<int> bitReverse;
    std::vector<float> cosM, sinM, cosN, sinN;
    float* work = nullptr; // 2 * M vectors of the kernel's lanes
    ~Plan() { std::free(work); }
};

std::unique_ptr<RealFFTBatch> RealFFTBatch::make(int length) {
    if (length < 4 || (length & (length - 1)) != 0) return nullptr;
    auto plan = std::make_unique<Plan>();
    const int M = length / 2;
    int bits = 0;
    while ((1 << bits) < M) ++bits;
    plan->bitReverse.resize(static_cast<std::size_t>(M));
    for (int k = 0; k < M; ++k) {
        int r = 0;
        for (int b = 0; b < bits; ++b) r |= ((k >> b) & 1) << (bits - 1 - b);
        plan->bitReverse[static_cast<std::size_t>(k)] = r;
    }
    // Twiddles in double, rounded once.
    for (int j = 0; j < std::max(M / 2, 1); ++j) {
        const double a = 2 * std::numbers::pi * j / M;
        plan->cosM.push_back(static_cast<float>(std::cos(a)));
        plan->sinM.push_back(static_cast<float>(std::sin(a)));
    }
    for (int k = 0; k <= M; ++k) {
        const double a = 2 * std::numbers::pi * k / length;
        plan->cosN.push_back(static_cast<float>(std::cos(a)));
        plan->sinN.push_back(static_cast<float>(std::sin(a)));
    }
    const std::size_t workBytes = static_cast<std::size_t>(2 * M * kernels().lanes) * sizeof(float);
    // aligned_alloc needs a size that is a multiple of the alignment, hence the rounding up to 64
    // bytes.
    plan->work = static_cast<float*>(std::aligned_alloc(64, (workBytes + 63) / 64 * 64));
    if (!plan->work) return nullptr;
    // The view points into the Plan's own vectors, which are never resized after this, so the
    // pointers stay valid for the Plan's lifetime.
    plan->view = {length, M, plan->bitReverse.data(), plan->cosM.data(), plan->sinM.data(), plan->cosN.data(), plan->sinN.data()};
    return std::unique_ptr<RealFFTBatch>(new RealFFTBatch(std::move(plan)));
}

RealFFTBatch::RealFFTBatch(std::unique_ptr<Plan> plan) : plan_(std::move(plan)) {}
RealFFTBatch::~RealFFTBatch() = default;

int RealFFTBatch::length() const { return plan_->view.length; }
int RealFFTBatch::lanes() const { return kernels().lanes; }

void RealFFTBatch::powerSpectra(const float* frames, std::size_t frameStride, std::size_t count, float* power,
                                std::size_t powerStride) {
    const auto lanes = static_cast<std::size_t>(kernels().lanes);
    // The last group may be partial; for example, 10 frames on 4 lanes run as groups of 4, 4 and
    // 2.
    for (std::size_t done = 0; done < count; done += lanes)
        kernels().run(plan_->view, frames + done * frameStride, frameStride, std::min(lanes, count - done),
                      power + done * powerStride, powerStride, plan_->work);
}

} // namespace vdsp
