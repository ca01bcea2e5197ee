// RealFFTBatch's transform, written once for a lane count W (defined before inclusion): W frames side by side,
// one per vector lane, so every step of the transform is one vector operation. The real signal of n samples is
// read as n/2 complex values z[k] = x[2k] + i x[2k+1], transformed by an iterative radix-2 decimation in time,
// then split into the n/2 + 1 bins of the real transform.
#include <cstring>

namespace {

typedef float VF __attribute__((vector_size(W * 4), aligned(W * 4)));

inline VF broadcast(float s) { return VF{} + s; }

void run(const vdsp::detail::FFTBatchPlan& plan, const float* frames, std::size_t frameStride, std::size_t count,
         float* power, std::size_t powerStride, float* work) {
    const int M = plan.half;
    VF* re = reinterpret_cast<VF*>(work);
    VF* im = re + M;
    // Pack in bit-reversed order; lanes beyond `count` are zero.
    for (int k = 0; k < M; ++k) {
        VF r{}, i{};
        for (std::size_t lane = 0; lane < count; ++lane) {
            const float* x = frames + lane * frameStride + 2 * k;
            r[lane] = x[0];
            i[lane] = x[1];
        }
        re[plan.bitReverse[k]] = r;
        im[plan.bitReverse[k]] = i;
    }
    for (int len = 2; len <= M; len <<= 1) {
        const int half = len / 2, step = M / len;
        for (int j = 0; j < half; ++j) {
            // e^{-2 pi i j / len}
            const VF wr = broadcast(plan.cosM[j * step]), wi = broadcast(-plan.sinM[j * step]);
            for (int a = j; a < M; a += len) {
                const int b = a + half;
                const VF tr = re[b] * wr - im[b] * wi;
                const VF ti = re[b] * wi + im[b] * wr;
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] = re[a] + tr;
                im[a] = im[a] + ti;
            }
        }
    }
    const VF halfV = broadcast(0.5f);
    for (int k = 0; k <= M; ++k) {
        const int p = k == M ? 0 : k, q = k == 0 ? 0 : M - k;
        const VF a = re[p], b = im[p], c = re[q], d = im[q];
        // X[k] = E + e^{-2 pi i k / n} O, E = (Z[k] + conj Z[M-k]) / 2, O = -i (Z[k] - conj Z[M-k]) / 2
        const VF er = (a + c) * halfV, ei = (b - d) * halfV;
        const VF orr = (b + d) * halfV, oi = (c - a) * halfV;
        const VF cr = broadcast(plan.cosN[k]), ci = broadcast(-plan.sinN[k]);
        const VF xr = er + cr * orr - ci * oi;
        const VF xi = ei + cr * oi + ci * orr;
        const VF pw = xr * xr + xi * xi;
        for (std::size_t lane = 0; lane < count; ++lane) power[lane * powerStride + static_cast<std::size_t>(k)] = pw[lane];
    }
}

} // namespace
