// Reductions, arg-max/min, softmax and normalisations. Every reduction is brought to the form
// [outer, reduced, inner] (permuting first when the reduced axes are not one block).
#include "Platform/Accelerate/VectorMath.hpp"
#include "Platform/CoreML/MIL/Gemm.hpp"
#include "Platform/CoreML/MIL/OpHelpers.hpp"

#include <cmath>
#include <immintrin.h>
#include <limits>

// SLEEF's AVX-512 exp, which vexp uses on CPUs that have AVX-512 (its header declares it only to code built for
// AVX-512 throughout).
extern "C" __attribute__((target("avx512f"), const)) __m512 Sleef_expf16_u10avx512f(__m512);

namespace coreml::mil {

namespace {

struct Blocked {
    Tensor data; // float data laid out [outer, reduced, inner]
    std::int64_t outer = 1, reduced = 1, inner = 1;
    Shape outShape; // with keep_dims
    Shape outShapeDropped;
};

Blocked block(OpContext& ctx, const Tensor& x0, std::vector<std::int64_t> axesIn, bool all) {
    const Tensor x = asFloat(x0);
    const int r = x.rank();
    std::vector<bool> red(static_cast<std::size_t>(r), all);
    if (!all)
        for (auto a : axesIn) red[static_cast<std::size_t>(normAxis(ctx, a, std::max(r, 1)))] = true;
    Blocked b;
    for (int d = 0; d < r; ++d) {
        b.outShape.push_back(red[static_cast<std::size_t>(d)] ? 1 : x.shape[static_cast<std::size_t>(d)]);
        if (!red[static_cast<std::size_t>(d)]) b.outShapeDropped.push_back(x.shape[static_cast<std::size_t>(d)]);
    }
    int first = -1, last = -1;
    for (int d = 0; d < r; ++d)
        if (red[static_cast<std::size_t>(d)]) {
            if (first < 0) first = d;
            last = d;
        }
    bool contiguous = true;
    for (int d = first; d >= 0 && d <= last; ++d) contiguous &= red[static_cast<std::size_t>(d)];
    if (first < 0) { // nothing reduced
        b.data = x;
        b.outer = x.count();
        return b;
    }
    if (contiguous) {
        b.data = x;
        for (int d = 0; d < first; ++d) b.outer *= x.shape[static_cast<std::size_t>(d)];
        for (int d = first; d <= last; ++d) b.reduced *= x.shape[static_cast<std::size_t>(d)];
        for (int d = last + 1; d < r; ++d) b.inner *= x.shape[static_cast<std::size_t>(d)];
        return b;
    }
    // Permute the reduced axes to the end.
    const auto st = rowMajorStrides(x.shape);
    Shape ps;
    std::vector<std::int64_t> pst;
    for (int pass = 0; pass < 2; ++pass)
        for (int d = 0; d < r; ++d)
            if (red[static_cast<std::size_t>(d)] == (pass == 1)) {
                ps.push_back(x.shape[static_cast<std::size_t>(d)]);
                pst.push_back(st[static_cast<std::size_t>(d)]);
                (pass == 0 ? b.outer : b.reduced) *= x.shape[static_cast<std::size_t>(d)];
            }
    b.data = viewCopy(x, 0, ps, pst);
    return b;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The largest (Max) or smallest of a row's n values, NaNs passed over (-inf or +inf when all are NaN), and
// whether there is a NaN among them.
template <bool Max>
__attribute__((target("avx512f"))) float rowExtremeAvx512(const float* p, std::int64_t n, bool& nan) {
    const float none = Max ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    __m512 most = _mm512_set1_ps(none);
    __mmask16 unordered = 0;
    std::int64_t k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m512 v = _mm512_loadu_ps(p + k);
        unordered |= _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
        most = Max ? _mm512_max_ps(v, most) : _mm512_min_ps(v, most); // a NaN in v gives most
    }
    if (k < n) {
        const auto mask = static_cast<__mmask16>((1u << (n - k)) - 1);
        const __m512 v = _mm512_mask_loadu_ps(most, mask, p + k);
        unordered |= _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
        most = Max ? _mm512_max_ps(v, most) : _mm512_min_ps(v, most);
    }
    nan = unordered != 0;
    return Max ? _mm512_reduce_max_ps(most) : _mm512_reduce_min_ps(most);
}

// The first index in [0, n) whose value is `v` (equal as floats compare), or whose value is a NaN when `v` is
// one; n when there is none.
__attribute__((target("avx512f"))) std::int64_t firstIndexAvx512(const float* p, std::int64_t n, float v) {
    // A NaN is the one value unequal to itself: compared with itself when v is one, else with v.
    const bool nan = std::isnan(v);
    const __m512 target = _mm512_set1_ps(v);
    std::int64_t k = 0;
    for (; k < n; k += 16) {
        const auto mask = static_cast<__mmask16>(n - k >= 16 ? 0xffff : (1u << (n - k)) - 1);
        const __m512 x = _mm512_maskz_loadu_ps(mask, p + k);
        const __mmask16 m = (nan ? _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q) : _mm512_cmp_ps_mask(x, target, _CMP_EQ_OQ)) & mask;
        if (m) return k + __builtin_ctz(m);
    }
    return n;
}
#pragma GCC diagnostic pop

enum class Red { sum, mean, max, min, prod, sumSquare, l1, l2, logSum, logSumExp };

template <Red R>
void reduceOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const bool all = !ctx.has("axes");
    const Blocked b = block(ctx, x, all ? std::vector<std::int64_t>{} : ctx.intsParam("axes"), all);
    const bool keep = ctx.boolParam("keep_dims", false);
    Tensor r = Tensor::make(DType::fp32, keep ? b.outShape : b.outShapeDropped);
    const float* in = b.data.f();
    static const bool wide = __builtin_cpu_supports("avx512f");
    for (std::int64_t o = 0; o < b.outer; ++o) {
        if constexpr (R == Red::max || R == Red::min)
            if (b.inner == 1 && wide) { // a contiguous row in vectors: the same largest (smallest), NaNs passed over
                bool nan = false;
                r.f()[o] = rowExtremeAvx512<R == Red::max>(in + o * b.reduced, b.reduced, nan);
                continue;
            }
        for (std::int64_t i = 0; i < b.inner; ++i) {
            const float* p = in + o * b.reduced * b.inner + i;
            double acc;
            if constexpr (R == Red::max) acc = -std::numeric_limits<double>::infinity();
            else if constexpr (R == Red::min) acc = std::numeric_limits<double>::infinity();
            else if constexpr (R == Red::prod) acc = 1;
            else acc = 0;
            double mx = -std::numeric_limits<double>::infinity();
            if constexpr (R == Red::logSumExp)
                for (std::int64_t k = 0; k < b.reduced; ++k) mx = std::max(mx, static_cast<double>(p[k * b.inner]));
            if (R == Red::logSumExp && !std::isfinite(mx)) mx = 0;
            for (std::int64_t k = 0; k < b.reduced; ++k) {
                const double v = p[k * b.inner];
                if constexpr (R == Red::sum || R == Red::mean || R == Red::logSum) acc += v;
                else if constexpr (R == Red::max) acc = std::max(acc, v);
                else if constexpr (R == Red::min) acc = std::min(acc, v);
                else if constexpr (R == Red::prod) acc *= v;
                else if constexpr (R == Red::sumSquare || R == Red::l2) acc += v * v;
                else if constexpr (R == Red::l1) acc += std::fabs(v);
                else if constexpr (R == Red::logSumExp) acc += std::exp(v - mx);
            }
            if constexpr (R == Red::mean) acc = b.reduced ? acc / static_cast<double>(b.reduced) : std::numeric_limits<double>::quiet_NaN();
            if constexpr (R == Red::l2) acc = std::sqrt(acc);
            if constexpr (R == Red::logSum) acc = std::log(acc);
            if constexpr (R == Red::logSumExp) acc = mx + std::log(acc);
            r.f()[o * b.inner + i] = static_cast<float>(acc);
        }
    }
    ctx.set(0, std::move(r));
}

template <bool Max>
void argOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    if (x.rank() == 0) ctx.fail("arg-reduction of a rank-0 value");
    const std::int64_t axis = ctx.intParam("axis", -1);
    const Blocked b = block(ctx, x, {axis}, false);
    if (b.reduced == 0) ctx.fail("arg-reduction over an empty axis");
    const bool keep = ctx.boolParam("keep_dims", false);
    Tensor r = Tensor::make(DType::int32, keep ? b.outShape : b.outShapeDropped);
    static const bool wide = __builtin_cpu_supports("avx512f");
    for (std::int64_t o = 0; o < b.outer; ++o)
        for (std::int64_t i = 0; i < b.inner; ++i) {
            const float* p = b.data.f() + o * b.reduced * b.inner + i;
            if (b.inner == 1 && wide) {
                // A contiguous row (a decoder's scores at every step) in vectors, with the loop's result: the first
                // NaN if there is one, else the first of the largest (smallest).
                bool nan = false;
                const float most = rowExtremeAvx512<Max>(p, b.reduced, nan);
                const std::int64_t at = firstIndexAvx512(p, b.reduced, nan ? std::numeric_limits<float>::quiet_NaN() : most);
                r.i()[o] = static_cast<std::int32_t>(at < b.reduced ? at : 0);
                continue;
            }
            std::int64_t best = 0;
            for (std::int64_t k = 1; k < b.reduced; ++k) {
                const float v = p[k * b.inner], cur = p[best * b.inner];
                if (Max ? (v > cur || (std::isnan(v) && !std::isnan(cur))) : (v < cur || (std::isnan(v) && !std::isnan(cur)))) best = k;
            }
            r.i()[o * b.inner + i] = static_cast<std::int32_t>(best);
        }
    ctx.set(0, std::move(r));
}

// A row's n values less `shift` through exp, their sum and (into *largest) the largest exp: 16 lanes at a time,
// the lanes' sums added in double, then the last values'. Each exp is the one vexp gives on these CPUs (the same
// vector function; the last values in a vector whose other lanes are 0), and the sum that of softmaxRowsAvx512.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) double shiftedSumAvx512(const float* p, float shift, std::int64_t n, float* largest) {
    const __m512 s = _mm512_set1_ps(shift);
    __m512 sum = _mm512_setzero_ps(), most = _mm512_setzero_ps();
    std::int64_t k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m512 e = Sleef_expf16_u10avx512f(_mm512_sub_ps(_mm512_loadu_ps(p + k), s));
        most = _mm512_max_ps(most, e);
        sum = _mm512_add_ps(sum, e);
    }
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, sum);
    double total = 0;
    for (float v : lanes) total += v;
    *largest = _mm512_reduce_max_ps(most);
    if (k < n) {
        const auto live = static_cast<__mmask16>((1u << (n - k)) - 1);
        _mm512_store_ps(lanes, Sleef_expf16_u10avx512f(_mm512_maskz_sub_ps(live, _mm512_maskz_loadu_ps(live, p + k), s)));
        for (std::int64_t j = 0; j < n - k; ++j) {
            *largest = std::max(*largest, lanes[j]);
            total += lanes[j];
        }
    }
    return total;
}

__attribute__((target("avx512f"))) void scaleAvx512(float* q, float factor, std::int64_t n) {
    const __m512 f = _mm512_set1_ps(factor);
    for (std::int64_t k = 0; k < n; k += 16) {
        const auto live = n - k >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << (n - k)) - 1);
        _mm512_mask_storeu_ps(q + k, live, _mm512_mul_ps(_mm512_maskz_loadu_ps(live, q + k), f));
    }
}

// The softmax of R rows of n values (row r at p + r * n, into q + r * n, which may be p), each row with the same
// arithmetic whatever R: the largest value (NaNs passed over; 0 when it is not finite) taken from every value, their
// exps written and summed in 16 lanes, the lanes then the last values added in double, and every exp times the
// float of 1 / sum. A row's sums end in chains of dependent adds; taking R rows together lets their chains overlap.
template <int R>
__attribute__((target("avx512f"))) void softmaxRowsAvx512(const float* p, std::int64_t n, float* q) {
    const std::int64_t body = n / 16 * 16;
    const auto live = static_cast<__mmask16>((1u << (n - body)) - 1);
    __m512 most[R], shift[R], sum[R];
    for (int r = 0; r < R; ++r) most[r] = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    for (std::int64_t k = 0; k < body; k += 16)
        for (int r = 0; r < R; ++r) most[r] = _mm512_max_ps(_mm512_loadu_ps(p + r * n + k), most[r]); // a NaN gives most
    for (int r = 0; r < R && body < n; ++r) most[r] = _mm512_max_ps(_mm512_mask_loadu_ps(most[r], live, p + r * n + body), most[r]);
    for (int r = 0; r < R; ++r) {
        const float mx = _mm512_reduce_max_ps(most[r]);
        shift[r] = _mm512_set1_ps(std::isfinite(mx) ? mx : 0.0f);
        sum[r] = _mm512_setzero_ps();
    }
    for (std::int64_t k = 0; k < body; k += 16)
        for (int r = 0; r < R; ++r) {
            const __m512 e = Sleef_expf16_u10avx512f(_mm512_sub_ps(_mm512_loadu_ps(p + r * n + k), shift[r]));
            _mm512_storeu_ps(q + r * n + k, e);
            sum[r] = _mm512_add_ps(sum[r], e);
        }
    alignas(64) float lanes[R][16];
    double total[R];
    for (int r = 0; r < R; ++r) {
        _mm512_store_ps(lanes[r], sum[r]);
        total[r] = 0;
    }
    for (int j = 0; j < 16; ++j)
        for (int r = 0; r < R; ++r) total[r] += lanes[r][j];
    if (body < n) {
        // The last values' exps in a vector whose other lanes are 0.
        for (int r = 0; r < R; ++r) {
            const __m512 e = Sleef_expf16_u10avx512f(_mm512_maskz_sub_ps(live, _mm512_maskz_loadu_ps(live, p + r * n + body), shift[r]));
            _mm512_store_ps(lanes[r], e);
            _mm512_mask_storeu_ps(q + r * n + body, live, e);
        }
        for (std::int64_t j = 0; j < n - body; ++j)
            for (int r = 0; r < R; ++r) total[r] += lanes[r][j];
    }
    for (int r = 0; r < R; ++r) scaleAvx512(q + r * n, static_cast<float>(1.0 / total[r]), n);
}
#pragma GCC diagnostic pop

// Rows taken together by softmaxRowsAvx512.
constexpr std::int64_t kSoftmaxRows = 4;

} // namespace

void softmaxRow(const float* p, std::int64_t n, float* q) {
    static const bool wide = __builtin_cpu_supports("avx512f");
    if (wide) {
        softmaxRowsAvx512<1>(p, n, q);
        return;
    }
    float mx = -std::numeric_limits<float>::infinity();
    for (std::int64_t k = 0; k < n; ++k) mx = std::max(mx, p[k]);
    if (!std::isfinite(mx)) mx = 0;
    for (std::int64_t k = 0; k < n; ++k) q[k] = p[k] - mx;
    vdsp::vexp(q, q, static_cast<std::size_t>(n));
    // The sum of softmaxRowsAvx512: 16 float lanes, the lanes then the last values added in double.
    float lanes[16] = {};
    std::int64_t k = 0;
    for (; k + 16 <= n; k += 16)
        for (int j = 0; j < 16; ++j) lanes[j] += q[k + j];
    double sum = 0;
    for (const float v : lanes) sum += v;
    for (; k < n; ++k) sum += q[k];
    const float inv = static_cast<float>(1.0 / sum);
    for (std::int64_t k = 0; k < n; ++k) q[k] *= inv;
}

void softmaxMaxOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    if (!x.isFloat() || x.rank() == 0 || x.shape.back() == 0) ctx.fail("softmax_max needs rows of floats");
    const std::int64_t n = x.shape.back(), rows = x.count() / n;
    Shape shape = x.shape;
    if (ctx.boolParam("keep_dims", false)) shape.back() = 1;
    else shape.pop_back();
    Tensor r = Tensor::make(DType::fp32, shape);
    static const bool wide = __builtin_cpu_supports("avx512f");
    thread_local std::vector<float> shares;
    for (std::int64_t o = 0; o < rows; ++o) {
        const float* p = x.f() + o * n;
        if (wide) {
            // Every share is the row's exp times one factor (rounded once, as softmaxRow scales), so the largest
            // share is the largest exp times it. Rows with a NaN or no finite largest value go the long way.
            bool nan = false;
            const float mx = rowExtremeAvx512<true>(p, n, nan);
            if (!nan && std::isfinite(mx)) {
                float largest = 0;
                const double total = shiftedSumAvx512(p, mx, n, &largest);
                r.f()[o] = largest * static_cast<float>(1.0 / total);
                continue;
            }
        }
        // The softmax, then its largest as reduce_max finds it.
        shares.resize(static_cast<std::size_t>(n));
        softmaxRow(p, n, shares.data());
        if (wide) {
            bool nan = false;
            r.f()[o] = rowExtremeAvx512<true>(shares.data(), n, nan);
        } else {
            double acc = -std::numeric_limits<double>::infinity();
            for (float v : shares) acc = std::max(acc, static_cast<double>(v));
            r.f()[o] = static_cast<float>(acc);
        }
    }
    ctx.set(0, std::move(r));
}

namespace {

void softmaxOp(OpContext& ctx) {
    Tensor x = ctx.take("x");
    if (x.rank() == 0) ctx.fail("softmax of a rank-0 value");
    const Blocked b = block(ctx, x, {ctx.intParam("axis", -1)}, false);
    // Contiguous rows of an fp32 value that nothing else holds are overwritten in place (each row is read whole
    // for its largest value before any of it is written): the scores stay where they are in the cache.
    const bool inPlace = b.inner == 1 && x.dtype == DType::fp32 && x.data.use_count() == 2 && b.data.data == x.data;
    Tensor r = inPlace ? b.data : Tensor::make(DType::fp32, x.shape);
    const std::int64_t total = b.outer;
    // One exp per element: shared among the threads when that takes long enough to be worth handing out (the 8
    // heads of a streaming chunk's attention, 4K elements, are not).
    static const bool wide = __builtin_cpu_supports("avx512f");
    if (b.inner == 1 && wide) { // contiguous rows, kSoftmaxRows at a time
        const std::int64_t groups = (total + kSoftmaxRows - 1) / kSoftmaxRows;
        parallelForEach(groups, groups > 1 && worthSplitting(total * b.reduced, kVectorMathNs), [&](std::int64_t group) {
            const std::int64_t o = group * kSoftmaxRows, at = o * b.reduced;
            if (total - o >= kSoftmaxRows) softmaxRowsAvx512<kSoftmaxRows>(b.data.f() + at, b.reduced, r.f() + at);
            else
                for (std::int64_t row = o; row < total; ++row) softmaxRowsAvx512<1>(b.data.f() + row * b.reduced, b.reduced, r.f() + row * b.reduced);
        });
        ctx.set(0, std::move(r));
        return;
    }
    parallelForEach(total, total > 1 && worthSplitting(total * b.reduced * b.inner, kVectorMathNs), [&](std::int64_t o) {
        if (b.inner == 1) { // a contiguous row
            softmaxRow(b.data.f() + o * b.reduced, b.reduced, r.f() + o * b.reduced);
            return;
        }
        for (std::int64_t i = 0; i < b.inner; ++i) {
            const float* p = b.data.f() + o * b.reduced * b.inner + i;
            float* q = r.f() + o * b.reduced * b.inner + i;
            float mx = -std::numeric_limits<float>::infinity();
            for (std::int64_t k = 0; k < b.reduced; ++k) mx = std::max(mx, p[k * b.inner]);
            if (!std::isfinite(mx)) mx = 0;
            double sum = 0;
            for (std::int64_t k = 0; k < b.reduced; ++k) {
                const float e = std::exp(p[k * b.inner] - mx);
                q[k * b.inner] = e;
                sum += e;
            }
            const float inv = static_cast<float>(1.0 / sum);
            for (std::int64_t k = 0; k < b.reduced; ++k) q[k * b.inner] *= inv;
        }
    });
    ctx.set(0, std::move(r));
}

// Σ x[k] over k < n: in kLanes independent float sums (which the compiler keeps in vector registers), then added
// in double.
constexpr int kLanes = 16;
template <class F>
double laneSum(std::int64_t n, F term) {
    float lanes[kLanes] = {};
    std::int64_t k = 0;
    for (; k + kLanes <= n; k += kLanes)
        for (int j = 0; j < kLanes; ++j) lanes[j] += term(k + j);
    double s = 0;
    for (; k < n; ++k) s += term(k);
    for (int j = 0; j < kLanes; ++j) s += lanes[j];
    return s;
}

// normalizeRow in AVX-512 over R rows of n values at a time (row r at p + r * n, into q + r * n), each with the
// same arithmetic as the scalar form: the lanes of laneSum are one register, every multiply is the rounding form
// (which the compiler does not fuse with the add after it, as it may fuse a plain one), the last values of a row
// are added in double and written under a mask. A row's sums are one chain of dependent adds; taking R rows
// together lets their chains overlap. While the rows are in L1 for the second sums, the `ahead` rows after them
// are fetched (the next group's, which a layer norm reads from L3 or memory).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <int R>
__attribute__((target("avx512f"))) void normalizeRowsAvx512(const float* p, std::int64_t n, float eps, const float* gamma,
                                                             const float* beta, float* q, std::int64_t ahead) {
    static_assert(kLanes == 16);
    constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    const double count = static_cast<double>(std::max<std::int64_t>(n, 1));
    const std::int64_t body = n / kLanes * kLanes;
    // tail + each lane in turn, in double.
    alignas(64) float l[kLanes];
    const auto laneTotal = [&l](double tail) {
        for (const float v : l) tail += v;
        return tail;
    };
    __m512 lanes[R], m[R], inv[R];
    for (int r = 0; r < R; ++r) lanes[r] = _mm512_setzero_ps();
    for (std::int64_t k = 0; k < body; k += kLanes)
        for (int r = 0; r < R; ++r) lanes[r] = _mm512_add_ps(lanes[r], _mm512_loadu_ps(p + r * n + k));
    float mean[R];
    for (int r = 0; r < R; ++r) {
        double tail = 0;
        for (std::int64_t k = body; k < n; ++k) tail += p[r * n + k];
        _mm512_store_ps(l, lanes[r]);
        mean[r] = static_cast<float>(laneTotal(tail) / count);
        m[r] = _mm512_set1_ps(mean[r]);
        lanes[r] = _mm512_setzero_ps();
    }
    for (std::int64_t k = 0; k < body; k += kLanes) {
        for (std::int64_t r = 0; r < ahead; ++r) _mm_prefetch(reinterpret_cast<const char*>(p + (R + r) * n + k), _MM_HINT_T0);
        for (int r = 0; r < R; ++r) {
            const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(p + r * n + k), m[r]);
            lanes[r] = _mm512_add_ps(lanes[r], _mm512_mul_round_ps(d, d, kRound));
        }
    }
    for (int r = 0; r < R; ++r) {
        double tail = 0;
        for (std::int64_t k = body; k < n; ++k) {
            const float d = p[r * n + k] - mean[r], square = d * d;
            tail += square;
        }
        _mm512_store_ps(l, lanes[r]);
        const double var = laneTotal(tail) / count;
        inv[r] = _mm512_set1_ps(static_cast<float>(1.0 / std::sqrt(var + eps)));
    }
    for (std::int64_t k = 0; k < n; k += kLanes) {
        const __mmask16 live = n - k >= kLanes ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << (n - k)) - 1);
        const __m512 g = gamma ? _mm512_maskz_loadu_ps(live, gamma + k) : _mm512_setzero_ps();
        const __m512 b = beta ? _mm512_maskz_loadu_ps(live, beta + k) : _mm512_setzero_ps();
        for (int r = 0; r < R; ++r) {
            __m512 v = _mm512_mul_round_ps(_mm512_sub_ps(_mm512_maskz_loadu_ps(live, p + r * n + k), m[r]), inv[r], kRound);
            if (gamma) v = _mm512_mul_round_ps(v, g, kRound);
            if (beta) v = _mm512_add_ps(v, b);
            _mm512_mask_storeu_ps(q + r * n + k, live, v);
        }
    }
}
#pragma GCC diagnostic pop

// Rows taken together by normalizeRows.
constexpr std::int64_t kNormRows = 4;

// One contiguous row of n values normalised to mean 0 and variance 1, then scaled by gamma and shifted by beta
// (each null for none).
void normalizeRow(const float* p, std::int64_t n, float eps, const float* gamma, const float* beta, float* q) {
    const double count = static_cast<double>(std::max<std::int64_t>(n, 1));
    const float mean = static_cast<float>(laneSum(n, [p](std::int64_t k) { return p[k]; }) / count);
    const double var = laneSum(n, [p, mean](std::int64_t k) {
        const float d = p[k] - mean;
        return d * d;
    }) / count;
    const float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
    if (gamma && beta)
        for (std::int64_t k = 0; k < n; ++k) q[k] = (p[k] - mean) * inv * gamma[k] + beta[k];
    else
        for (std::int64_t k = 0; k < n; ++k) {
            float v = (p[k] - mean) * inv;
            if (gamma) v *= gamma[k];
            if (beta) v += beta[k];
            q[k] = v;
        }
}

// `rows` (at most kNormRows) contiguous rows of n values, one after another, each as normalizeRow makes it; the
// `ahead` rows after them are fetched into the cache meanwhile.
void normalizeRows(const float* p, std::int64_t rows, std::int64_t n, float eps, const float* gamma, const float* beta,
                   float* q, std::int64_t ahead) {
    static_assert(kNormRows == 4);
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    if (!avx512) {
        for (std::int64_t r = 0; r < rows; ++r) normalizeRow(p + r * n, n, eps, gamma, beta, q + r * n);
        return;
    }
    switch (rows) {
    case 4: normalizeRowsAvx512<4>(p, n, eps, gamma, beta, q, ahead); break;
    case 3: normalizeRowsAvx512<3>(p, n, eps, gamma, beta, q, ahead); break;
    case 2: normalizeRowsAvx512<2>(p, n, eps, gamma, beta, q, ahead); break;
    default: normalizeRowsAvx512<1>(p, n, eps, gamma, beta, q, ahead); break;
    }
}

// Contiguous rows x [rows, n] normalised into out, each as normalizeRow makes it, kNormRows at a time (shared
// among the threads from about 16K values on). A few rows of fewer values, which a product has just written (each
// row in the caches of the cores that made its columns), go a row a thread while the workers are awake between a
// prediction's loops: one thread fetching them all waited on their lines (a streaming chunk's 7 x 1024 rows on 8
// threads: 6.0 us on the caller, 4.3 a row a thread).
void normalizeContiguous(const float* x, std::int64_t rows, std::int64_t n, float eps, const float* gamma, const float* beta,
                         float* out) {
    if (rows > 1 && rows <= kFewRows && rows * n >= (1 << 12) && rows * n <= (1 << 14) && parallelThreads() > 1 &&
        !parallelLoopsHeldUp()) {
        parallelForEach(rows, true, [&](std::int64_t r) { normalizeRows(x + r * n, 1, n, eps, gamma, beta, out + r * n, 0); });
        return;
    }
    const std::int64_t groups = (rows + kNormRows - 1) / kNormRows;
    parallelForEach(groups, groups > 1 && rows * n > (1 << 14), [&](std::int64_t gi) {
        const std::int64_t o = gi * kNormRows, count = std::min(kNormRows, rows - o);
        normalizeRows(x + o * n, count, n, eps, gamma, beta, out + o * n, std::min(kNormRows, rows - o - count));
    });
}

// Contiguous rows x [rows, n] normalised as normalizeContiguous makes them and quantised for the integer products
// that read them (panels `depth` deep), a group of rows at a time in the thread's scratch: the normalised rows are
// never written out. The result's storage holds the codes (QuantizedStorage), and the means to make the values
// again for a product that takes another path.
Tensor quantizedNorm(const Tensor& x, std::int64_t rows, std::int64_t n, float eps, const Tensor& gamma, const Tensor& beta,
                     std::int64_t depth, const Shape& shape) {
    const float* g = gamma.data ? gamma.f() : nullptr;
    const float* be = beta.data ? beta.f() : nullptr;
    auto in = std::make_shared<QuantizedInput>(rows, n, depth);
    const std::int64_t groups = (rows + kNormRows - 1) / kNormRows;
    QuantizedInput& codes = *in;
    parallelForEach(groups, groups > 1 && rows * n > (1 << 14), [&](std::int64_t gi) {
        thread_local std::vector<float> scratch;
        if (scratch.size() < static_cast<std::size_t>(kNormRows * n)) scratch.resize(static_cast<std::size_t>(kNormRows * n));
        const std::int64_t o = gi * kNormRows, count = std::min(kNormRows, rows - o);
        float* const values = scratch.data();
        normalizeRows(x.f() + o * n, count, n, eps, g, be, values, std::min(kNormRows, rows - o - count));
        for (std::int64_t r = 0; r < count; ++r) codes.quantizeRow(o + r, values + r * n);
    });
    // What the values are made from, held by their buffers alone.
    in->values = [xs = x.data, rows, n, eps, gs = gamma.data, bs = beta.data](float* out) {
        normalizeContiguous(static_cast<const float*>(xs.get()), rows, n, eps, static_cast<const float*>(gs.get()),
                            static_cast<const float*>(bs.get()), out);
    };
    Tensor r;
    r.dtype = DType::fp32;
    r.shape = shape;
    std::uint8_t* const storage = in->codes;
    r.data = std::shared_ptr<void>(storage, QuantizedStorage{std::move(in)});
    return r;
}

// fp32 rows normalised over their last axes (each norm of a transformer layer), read where they are: the rows and the
// count of values in each, or false for any other form (which the general path takes, or reports).
bool lastAxesRows(OpContext& ctx, const Tensor& x, std::int64_t& rows, std::int64_t& n) {
    const int r = x.rank();
    if (x.dtype != DType::fp32 || !x.data || r < 1 || !ctx.has("axes")) return false;
    const Tensor& axes = ctx.intsValue("axes");
    const std::int64_t count = axes.count();
    if (count < 1 || count > r) return false;
    rows = 1, n = 1;
    for (std::int64_t i = 0; i < count; ++i)
        if (normAxis(ctx, static_cast<std::int64_t>(axes.number(i)), r) != r - count + i) return false;
    for (int d = 0; d < r; ++d) (d < r - count ? rows : n) *= x.shape[static_cast<std::size_t>(d)];
    return true;
}

void layerNormOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    if (std::int64_t rows = 0, n = 0; lastAxesRows(ctx, x, rows, n)) {
        const Tensor* g = ctx.opt("gamma");
        const Tensor* be = ctx.opt("beta");
        if ((!g || g->dtype == DType::fp32) && (!be || be->dtype == DType::fp32)) {
            if (g && g->count() != n) ctx.fail("gamma must have " + std::to_string(n) + " values");
            if (be && be->count() != n) ctx.fail("beta must have " + std::to_string(n) + " values");
            const float eps = ctx.floatParam("epsilon", 1e-5f);
            if (const std::int64_t depth = ctx.node().codesDepth; depth >= n && rows > kFewRows) {
                ctx.set(0, quantizedNorm(x, rows, n, eps, g ? *g : Tensor{}, be ? *be : Tensor{}, depth, x.shape));
                return;
            }
            Tensor r = Tensor::make(DType::fp32, x.shape);
            normalizeContiguous(x.f(), rows, n, eps, g ? g->f() : nullptr, be ? be->f() : nullptr, r.f());
            ctx.set(0, std::move(r));
            return;
        }
    }
    const bool all = !ctx.has("axes");
    std::vector<std::int64_t> axes = all ? std::vector<std::int64_t>{} : ctx.intsParam("axes");
    if (!all) {
        for (auto& a : axes) a = normAxis(ctx, a, std::max(x.rank(), 1));
        for (std::size_t i = 1; i < axes.size(); ++i)
            if (axes[i] != axes[i - 1] + 1) ctx.unsupported("layer_norm over axes that are not one ordered block");
    }
    const Blocked b = block(ctx, x, axes, all);
    const Tensor* g = ctx.opt("gamma");
    const Tensor* be = ctx.opt("beta");
    const Tensor gamma = g ? asFloat(*g) : Tensor{}, beta = be ? asFloat(*be) : Tensor{};
    if (g && gamma.count() != b.reduced) ctx.fail("gamma must have " + std::to_string(b.reduced) + " values");
    if (be && beta.count() != b.reduced) ctx.fail("beta must have " + std::to_string(b.reduced) + " values");
    const float eps = ctx.floatParam("epsilon", 1e-5f);
    // Rows only integer products read, many of them: quantised for those products as they are normalised.
    if (const std::int64_t depth = ctx.node().codesDepth; depth >= b.reduced && b.inner == 1 && b.outer > kFewRows) {
        ctx.set(0, quantizedNorm(b.data, b.outer, b.reduced, eps, gamma, beta, depth, x.shape));
        return;
    }
    Tensor r = Tensor::make(DType::fp32, x.shape);
    const bool share = b.outer > 1 && b.outer * b.reduced * b.inner > (1 << 14); // from about 16K elements on
    if (b.inner == 1) { // contiguous rows, kNormRows at a time
        normalizeContiguous(b.data.f(), b.outer, b.reduced, eps, g ? gamma.f() : nullptr, be ? beta.f() : nullptr, r.f());
        ctx.set(0, std::move(r));
        return;
    }
    // Three passes over each row, in double.
    parallelForEach(b.outer, share, [&](std::int64_t o) {
        for (std::int64_t i = 0; i < b.inner; ++i) {
            const float* p = b.data.f() + o * b.reduced * b.inner + i;
            float* q = r.f() + o * b.reduced * b.inner + i;
            double mean = 0;
            for (std::int64_t k = 0; k < b.reduced; ++k) mean += p[k * b.inner];
            mean /= static_cast<double>(std::max<std::int64_t>(b.reduced, 1));
            double var = 0;
            for (std::int64_t k = 0; k < b.reduced; ++k) {
                const double d = p[k * b.inner] - mean;
                var += d * d;
            }
            var /= static_cast<double>(std::max<std::int64_t>(b.reduced, 1));
            const float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
            for (std::int64_t k = 0; k < b.reduced; ++k) {
                float v = (p[k * b.inner] - static_cast<float>(mean)) * inv;
                if (g) v *= gamma.f()[k];
                if (be) v += beta.f()[k];
                q[k * b.inner] = v;
            }
        }
    });
    ctx.set(0, std::move(r));
}

// Per-channel (axis 1) normalisation: batch_norm with given statistics, instance_norm with computed ones.
void channelNorm(OpContext& ctx, bool instance) {
    const Tensor x = asFloat(ctx.in("x"));
    if (x.rank() < 2) ctx.fail("input needs a channel axis");
    const std::int64_t N = x.shape[0], C = x.shape[1];
    const std::int64_t S = C ? x.count() / std::max<std::int64_t>(N * C, 1) : 0;
    const float eps = ctx.floatParam("epsilon", 1e-5f);
    auto perC = [&](const char* name, float def) {
        std::vector<float> v(static_cast<std::size_t>(C), def);
        if (const Tensor* t = ctx.opt(name)) {
            const Tensor f = asFloat(*t);
            if (f.count() != C) ctx.fail(std::string(name) + " must have one value per channel");
            v.assign(f.f(), f.f() + C);
        }
        return v;
    };
    const auto gamma = perC("gamma", 1.0f), beta = perC("beta", 0.0f);
    const auto mean = instance ? std::vector<float>{} : perC("mean", 0.0f);
    const auto variance = instance ? std::vector<float>{} : perC("variance", 1.0f);
    Tensor r = Tensor::make(DType::fp32, x.shape);
    for (std::int64_t n = 0; n < N; ++n)
        for (std::int64_t c = 0; c < C; ++c) {
            const float* p = x.f() + (n * C + c) * S;
            float* q = r.f() + (n * C + c) * S;
            double m, v;
            if (instance) {
                m = 0;
                for (std::int64_t s = 0; s < S; ++s) m += p[s];
                m /= static_cast<double>(std::max<std::int64_t>(S, 1));
                v = 0;
                for (std::int64_t s = 0; s < S; ++s) v += (p[s] - m) * (p[s] - m);
                v /= static_cast<double>(std::max<std::int64_t>(S, 1));
            } else {
                m = mean[static_cast<std::size_t>(c)];
                v = variance[static_cast<std::size_t>(c)];
            }
            const float scale = static_cast<float>(gamma[static_cast<std::size_t>(c)] / std::sqrt(v + eps));
            const float shift = static_cast<float>(beta[static_cast<std::size_t>(c)] - m * scale);
            for (std::int64_t s = 0; s < S; ++s) q[s] = p[s] * scale + shift;
        }
    ctx.set(0, std::move(r));
}

} // namespace

void registerReduceOps(KernelTable& t) {
    t["reduce_sum"] = reduceOp<Red::sum>;
    t["reduce_mean"] = reduceOp<Red::mean>;
    t["reduce_max"] = reduceOp<Red::max>;
    t["reduce_min"] = reduceOp<Red::min>;
    t["reduce_prod"] = reduceOp<Red::prod>;
    t["reduce_sum_square"] = reduceOp<Red::sumSquare>;
    t["reduce_l1_norm"] = reduceOp<Red::l1>;
    t["reduce_l2_norm"] = reduceOp<Red::l2>;
    t["reduce_log_sum"] = reduceOp<Red::logSum>;
    t["reduce_log_sum_exp"] = reduceOp<Red::logSumExp>;
    t["reduce_argmax"] = argOp<true>;
    t["reduce_argmin"] = argOp<false>;
    t["softmax"] = softmaxOp;
    t["layer_norm"] = layerNormOp;
    t["batch_norm"] = [](OpContext& c) { channelNorm(c, false); };
    t["instance_norm"] = [](OpContext& c) { channelNorm(c, true); };
}

} // namespace coreml::mil
