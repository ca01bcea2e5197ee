// The product kernels over prepared weights: every weight form, on every kernel set the CPU runs (forced through
// ONDREL_GEMM_KERNELS), against a double-precision product with the weight each form stands for.
#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/MIL/Gemm.hpp"
#include "Platform/CoreML/MIL/GemmAmxDigits.hpp"
#include "Platform/CoreML/MIL/GemmAmxFloat.hpp"
#include "Platform/CoreML/MIL/GemmKernels.hpp"
#include "Platform/CoreML/MIL/GemmLarge.hpp"
#include "Platform/CoreML/MIL/GemmKernels.hpp"
#include "Platform/CoreML/MIL/Int8Kernels.hpp"
#include "Platform/CoreML/MIL/Int8Matmul.hpp"
#include "Platform/CoreML/MIL/Int8WordProducts.hpp"
#include "Platform/CoreML/MIL/PackedWeight.hpp"
#include "Platform/CoreML/MIL/WeightPacking.hpp"
#include "Platform/CoreML/ThreadPool.hpp"
#include "Platform/Foundation/Environment.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <gtest/gtest.h>
#include <omp.h>
#include <set>
#include <thread>

using namespace coreml;
using namespace coreml::mil;
using Form = PackedWeight::Form;
using Map = PackedWeight::Map;

namespace {

float wave(std::int64_t i, float scale) { return std::sin(static_cast<float>(i) * 0.61f + 0.3f) * scale; }

// Puts back the OpenMP thread count a test changes.
struct RestoreThreads {
    int before = omp_get_max_threads();
    ~RestoreThreads() { omp_set_num_threads(before); }
};

struct Built {
    std::shared_ptr<PackedWeight> weight;
    std::vector<float> dense; // the weight it stands for, row-major [N, K]
};

struct Geometry {
    std::int64_t N, K, blockK; // blockK divides K
};

std::shared_ptr<PackedWeight> base(const Geometry& g, Form form, Map map, std::int64_t rowBytes) {
    auto w = std::make_shared<PackedWeight>();
    w->form = form;
    w->map = map;
    w->N = g.N;
    w->K = g.K;
    w->rowBytes = rowBytes;
    w->blockN = g.N;
    w->blockK = g.K;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(g.N * rowBytes + 64));
    w->owner = bytes;
    w->data = bytes->data();
    return w;
}

std::uint8_t* bytesOf(const PackedWeight& w) { return const_cast<std::uint8_t*>(w.data); }

Built floats(const Geometry& g, bool half) {
    Built b{base(g, half ? Form::fp16 : Form::fp32, Map::none, g.K * (half ? 2 : 4)), {}};
    for (std::int64_t i = 0; i < g.N * g.K; ++i) {
        const float v = wave(i, 0.5f);
        std::uint8_t* p = bytesOf(*b.weight) + (i / g.K) * b.weight->rowBytes;
        if (half) {
            const std::uint16_t h = floatToHalf(v);
            std::memcpy(p + 2 * (i % g.K), &h, 2);
            b.dense.push_back(halfToFloat(h));
        } else {
            std::memcpy(p + 4 * (i % g.K), &v, 4);
            b.dense.push_back(v);
        }
    }
    return b;
}

// Codes of `bits` (8 or 4; 4-bit rows padded to whole bytes) with blocks of 1 x blockN rows... per the layout:
// blockN x blockK elements share a scale and offset (affine) or a table of `entries` (lut).
Built codes(const Geometry& g, int bits, bool isSigned, Map map, std::int64_t blockN, std::int64_t blockK, int entries) {
    const std::int64_t rowBytes = bits == 8 ? g.K : (g.K + 1) / 2;
    Built b{base(g, bits == 8 ? Form::codes8 : Form::codes4, map, rowBytes), {}};
    PackedWeight& w = *b.weight;
    w.isSigned = isSigned;
    w.blockN = blockN;
    w.blockK = blockK;
    w.blocksK = g.K / blockK;
    const std::int64_t blocks = (g.N / blockN) * w.blocksK;
    for (std::int64_t k = 0; k < blocks; ++k) {
        if (map == Map::affine) {
            w.scale.push_back(0.01f + 0.002f * static_cast<float>(k % 7));
            w.offset.push_back(static_cast<float>(k % 5) - 2.0f);
        } else {
            for (int e = 0; e < entries; ++e) w.table.push_back(wave(k * entries + e, 0.7f));
        }
    }
    w.entries = map == Map::lut ? entries : 0;
    const int span = map == Map::lut ? entries : 1 << bits;
    const int low = isSigned ? -(1 << (bits - 1)) : 0;
    for (std::int64_t n = 0; n < g.N; ++n)
        for (std::int64_t k = 0; k < g.K; ++k) {
            const int c = low + static_cast<int>((n * 131 + k * 17 + n * k) % span);
            std::uint8_t* row = bytesOf(w) + n * rowBytes;
            if (bits == 8) row[k] = static_cast<std::uint8_t>(c);
            else row[k / 2] = static_cast<std::uint8_t>(row[k / 2] | ((c & 0xF) << (4 * (k % 2))));
            const std::int64_t blk = (n / blockN) * w.blocksK + k / blockK;
            b.dense.push_back(map == Map::lut ? w.table[static_cast<std::size_t>(blk * entries + (c - low))]
                                              : w.scale[static_cast<std::size_t>(blk)] *
                                                    (static_cast<float>(c) - w.offset[static_cast<std::size_t>(blk)]));
        }
    return b;
}

// The same codes with every offset 0 (symmetric quantisation).
Built symmetric(Built b) {
    PackedWeight& w = *b.weight;
    for (float& o : w.offset) o = 0.0f;
    for (std::int64_t n = 0; n < w.N; ++n)
        for (std::int64_t k = 0; k < w.K; ++k)
            b.dense[static_cast<std::size_t>(n * w.K + k)] =
                w.scale[static_cast<std::size_t>(w.block(n, k))] * static_cast<float>(w.code(n, k));
    return b;
}

// The same floats stored as column panels (as a linear's weight is at load where the products run the AVX-512 or AVX2 kernels).
Built inPanels(Built b) {
    intoColumnPanels(*b.weight);
    return b;
}

struct FormCase {
    const char* name;
    std::function<Built(const Geometry&)> build;
};

const std::vector<FormCase>& formCases() {
    static const std::vector<FormCase> cases = {
        {"fp32", [](const Geometry& g) { return floats(g, false); }},
        {"fp16", [](const Geometry& g) { return floats(g, true); }},
        {"fp32 column panels", [](const Geometry& g) { return inPanels(floats(g, false)); }},
        {"fp16 column panels", [](const Geometry& g) { return inPanels(floats(g, true)); }},
        {"int8 affine per output channel", [](const Geometry& g) { return codes(g, 8, true, Map::affine, 1, g.K, 0); }},
        {"int8 symmetric per output channel", [](const Geometry& g) { return symmetric(codes(g, 8, true, Map::affine, 1, g.K, 0)); }},
        {"uint8 affine per output channel", [](const Geometry& g) { return codes(g, 8, false, Map::affine, 1, g.K, 0); }},
        {"uint8 affine per input channel", [](const Geometry& g) { return codes(g, 8, false, Map::affine, g.N, 1, 0); }},
        {"int8 affine per block", [](const Geometry& g) { return codes(g, 8, true, Map::affine, 1, g.blockK, 0); }},
        {"int4 shift-scale per block", [](const Geometry& g) { return codes(g, 4, true, Map::affine, 1, g.blockK, 0); }},
        {"uint4 shift-scale per channel", [](const Geometry& g) { return codes(g, 4, false, Map::affine, 1, g.K, 0); }},
        {"4-bit lut per row", [](const Geometry& g) { return codes(g, 4, false, Map::lut, 1, g.K, 16); }},
        {"4-bit lut per block", [](const Geometry& g) { return codes(g, 4, false, Map::lut, 1, g.blockK, 16); }},
        {"8-bit lut", [](const Geometry& g) { return codes(g, 8, false, Map::lut, g.N, g.K, 256); }},
        {"2-bit lut held as bytes", [](const Geometry& g) { return codes(g, 8, false, Map::lut, 1, g.K, 4); }},
    };
    return cases;
}

std::vector<float> product(const std::vector<float>& x, std::int64_t M, const std::vector<float>& w, std::int64_t N,
                           std::int64_t K, const std::vector<float>& bias, std::vector<double>& magnitude) {
    std::vector<float> y(static_cast<std::size_t>(M * N));
    magnitude.assign(y.size(), 0.0);
    for (std::int64_t m = 0; m < M; ++m)
        for (std::int64_t n = 0; n < N; ++n) {
            double s = bias[static_cast<std::size_t>(n)], a = std::fabs(s);
            for (std::int64_t k = 0; k < K; ++k) {
                const double t = static_cast<double>(x[static_cast<std::size_t>(m * K + k)]) * w[static_cast<std::size_t>(n * K + k)];
                s += t;
                a += std::fabs(t);
            }
            y[static_cast<std::size_t>(m * N + n)] = static_cast<float>(s);
            magnitude[static_cast<std::size_t>(m * N + n)] = a;
        }
    return y;
}

// Signed 8-bit codes scaled per row, with their row sums and, when `prepared`, the integer matmul (null where
// oneDNN has none here).
Built integerCodes(const Geometry& g, bool prepared = true) {
    Built b = codes(g, 8, true, Map::affine, 1, g.K, 0);
    PackedWeight& w = *b.weight;
    w.codeSums.assign(static_cast<std::size_t>(g.N), 0);
    for (std::int64_t n = 0; n < g.N; ++n)
        for (std::int64_t k = 0; k < g.K; ++k) w.codeSums[static_cast<std::size_t>(n)] += w.code(n, k);
    if (prepared)
        w.int8Matmul = Int8Matmul::make(reinterpret_cast<const std::int8_t*>(w.data), w.rowBytes, g.N, g.K, w.codeSums.data());
    return b;
}

} // namespace

TEST(WeightKernels, EveryFormMatchesTheReferenceOnEveryKernelSet) {
    // N and K are not multiples of 16; 4-bit rows of odd K end in half a byte; blocks of 29 start 4-bit runs
    // on odd elements; the last has K a multiple of 16 (fp32 rows read in place) longer than one widening
    // panel. Stored rows of 4112 and 1100 run past the distance they are requested ahead, 4112 (257 vectors)
    // in an odd number of vectors. Row counts cover every block of input rows the few-row kernels have (1 to
    // 8: each with its own accumulators and sums), one past it, just past the few-rows limit, and (on the
    // first geometry) a long batch. Few rows run on every thread and again on one, where each thread's share
    // is long enough for blocks of up to four weight rows and 1 to 3 left over (35 = 8 x 4 + 3). On the AMX
    // tiles, 1100 runs three passes over the inner length, the last ending in part of a 32-element chunk, and
    // its 40 columns make one whole 32 x 32 output block per pass (read and written in place).
    const Geometry geometries[] = {{37, 58, 29},   {19, 53, 53}, {70, 130, 26},
                                   {9, 4112, 257}, {35, 40, 20}, {40, 1100, 55}};
    const std::vector<std::int64_t> rowCounts = {1, 2, 3, 4, 5, 6, 7, 8, 9, 33}, withMany = {1, 2, 3, 4, 5, 6, 7, 8, 9, 33, 750};
    // "avx512" keeps many-row float products on the blocked kernel; "amx" lets them go to the tiles (every
    // form: the code forms widened as they are packed).
    const std::pair<const char*, GemmKernels> sets[] = {{"scalar", GemmKernels::scalar},
                                                        {"avx2", GemmKernels::avx2},
                                                        {"avx512", GemmKernels::avx512},
                                                        {"amx", GemmKernels::avx512}};
    const int allThreads = omp_get_max_threads();
    for (const auto& g : geometries)
        for (const auto& form : formCases()) {
            const Built b = form.build(g);
            for (std::int64_t n = 0; n < g.N; n += 5)
                for (std::int64_t k = 0; k < g.K; k += 3)
                    ASSERT_EQ(b.weight->at(n, k), b.dense[static_cast<std::size_t>(n * g.K + k)]) << form.name;
            for (const std::int64_t M : &g == &geometries[0] ? withMany : rowCounts) {
                std::vector<float> x(static_cast<std::size_t>(M * g.K)), bias(static_cast<std::size_t>(g.N));
                for (std::size_t i = 0; i < x.size(); ++i) x[i] = wave(static_cast<std::int64_t>(i) * 7 + 1, 1.5f);
                for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = wave(static_cast<std::int64_t>(i) + 99, 0.2f);
                std::vector<double> magnitude;
                const auto expected = product(x, M, b.dense, g.N, g.K, bias, magnitude);
                for (const auto& [setName, kernels] : sets)
                    for (const int threads : {allThreads, 1}) {
                        if (threads == 1 && (M > 32 || allThreads == 1)) continue;
                        foundation::environment::ScopedOverride force("ONDREL_GEMM_KERNELS", setName);
                        if (gemmKernels() != kernels) continue; // the CPU lacks this set
                        if (std::string(setName) == "amx" && !gemm::amxFloatsUsable()) continue;
                        SCOPED_TRACE(std::string(setName) + " / " + form.name + " / N " + std::to_string(g.N) + " K " +
                                     std::to_string(g.K) + " / rows " + std::to_string(M) + " / threads " + std::to_string(threads));
                        omp_set_num_threads(threads);
                        std::vector<float> y(expected.size(), NAN);
                        weightProduct(x.data(), M, *b.weight, bias.data(), y.data());
                        omp_set_num_threads(allThreads);
                        for (std::size_t i = 0; i < y.size(); ++i)
                            ASSERT_NEAR(y[i], expected[i], 2e-6 * magnitude[i] + 1e-6) << "element " << i;
                    }
            }
        }
}

// Small products without a prepared weight (attention heads: a streaming chunk's 7 queries against 77 keys, and the
// weights of the keys against their values) read from strided rows as the heads lie in a [T, heads x depth] value:
// B stored by rows of k and by rows of n, widths past the vectors (72 = 4 x 16 + 8, 77 = 19 x 4 + 1), one row,
// products just below and above the size that the library's call takes over, and short rows of B by rows of n past
// the columns copied at a time (K = 20, N = 70). Every set matches the reference.
TEST(WeightKernels, SmallProductsMatchTheReferenceOnEveryKernelSet) {
    struct Case {
        std::int64_t M, N, K;
        bool transB;
    };
    const Case cases[] = {{7, 77, 72, true}, {7, 72, 77, false}, {1, 77, 72, true}, {1, 5, 3, false},
                          {6, 40, 77, false}, {32, 90, 91, true}, {32, 91, 90, false}, {33, 100, 80, false},
                          {6, 9, 40, true}, {40, 70, 20, true}};
    const std::pair<const char*, GemmKernels> sets[] = {
        {"scalar", GemmKernels::scalar}, {"avx2", GemmKernels::avx2}, {"avx512", GemmKernels::avx512}};
    for (const Case& c : cases) {
        // Rows of A and B, and of C, lie further apart than they are long (other heads between them).
        const std::int64_t lda = c.K + 24, ldb = (c.transB ? c.K : c.N) + 40, ldc = c.N + 8;
        std::vector<float> A(static_cast<std::size_t>(c.M * lda)), B(static_cast<std::size_t>((c.transB ? c.N : c.K) * ldb));
        for (std::size_t i = 0; i < A.size(); ++i) A[i] = wave(static_cast<std::int64_t>(i) * 3 + 5, 1.2f);
        for (std::size_t i = 0; i < B.size(); ++i) B[i] = wave(static_cast<std::int64_t>(i) * 5 + 2, 0.8f);
        for (const auto& [setName, kernels] : sets) {
            foundation::environment::ScopedOverride force("ONDREL_GEMM_KERNELS", setName);
            if (gemmKernels() != kernels) continue; // the CPU lacks this set
            SCOPED_TRACE(std::string(setName) + " / M " + std::to_string(c.M) + " N " + std::to_string(c.N) + " K " +
                         std::to_string(c.K) + (c.transB ? " / B by rows of n" : " / B by rows of k"));
            std::vector<float> C(static_cast<std::size_t>(c.M * ldc), NAN);
            sgemm(false, c.transB, c.M, c.N, c.K, A.data(), lda, B.data(), ldb, 0.0f, C.data(), ldc);
            for (std::int64_t m = 0; m < c.M; ++m)
                for (std::int64_t n = 0; n < c.N; ++n) {
                    double want = 0, magnitude = 0;
                    for (std::int64_t k = 0; k < c.K; ++k) {
                        const double b = c.transB ? B[static_cast<std::size_t>(n * ldb + k)] : B[static_cast<std::size_t>(k * ldb + n)];
                        want += A[static_cast<std::size_t>(m * lda + k)] * b;
                        magnitude += std::abs(A[static_cast<std::size_t>(m * lda + k)] * b);
                    }
                    ASSERT_NEAR(C[static_cast<std::size_t>(m * ldc + n)], want, 2e-6 * magnitude + 1e-6) << "row " << m << " column " << n;
                }
            for (std::int64_t m = 0; m < c.M; ++m) // the gaps between C's rows are left alone
                for (std::int64_t n = c.N; n < ldc; ++n) ASSERT_TRUE(std::isnan(C[static_cast<std::size_t>(m * ldc + n)]));
        }
    }
}

// Narrow products (a convolution over a few positions: 128 channels, K about 400, 1-4 columns) and every column
// count up to one vector past a whole AVX-512 one, against the double-precision reference: B by rows of k and by
// rows of n (short rows of it, K = 17 by 128 rows, taken across n), odd K (the last vector of k partial, and K
// past the run a narrow product copies at a time), operands and results strided. Rows made in two calls (a caller splitting them among threads, at any row) have the bits
// of the whole product's where B is read by rows of k (a convolution's channels split among threads), and the gaps
// between C's rows are left alone.
TEST(WeightKernels, NarrowSmallProductsMatchTheReferenceAndSplitRowsBitForBit) {
    struct Shape {
        std::int64_t M, K;
    };
    const Shape shapes[] = {{9, 1}, {9, 17}, {5, 63}, {1, 63}, {7, 401}, {3, 1031}, {128, 119}, {128, 17}};
    const std::pair<const char*, GemmKernels> sets[] = {{"avx2", GemmKernels::avx2}, {"avx512", GemmKernels::avx512}};
    for (const auto& [setName, kernels] : sets) {
        foundation::environment::ScopedOverride force("ONDREL_GEMM_KERNELS", setName);
        if (gemmKernels() != kernels) continue; // the CPU lacks this set
        for (const Shape& s : shapes)
            // 1-17 columns, and whole vectors beside a tail whose sums do not fit the registers with theirs (23, 31).
            for (std::int64_t N = 1; N <= 31; N += N < 17 ? 1 : N == 17 ? 6 : 8)
                for (const bool transB : {false, true}) {
                    const std::int64_t M = s.M, K = s.K;
                    if (N > 17 && M * N * K > kSmallProductMacs) continue;
                    ASSERT_LE(M * N * K, kSmallProductMacs);
                    SCOPED_TRACE(std::string(setName) + " / M " + std::to_string(M) + " N " + std::to_string(N) + " K " +
                                 std::to_string(K) + (transB ? " / B by rows of n" : " / B by rows of k"));
                    const std::int64_t lda = K + 5, ldb = (transB ? K : N) + 3, ldc = N + 2;
                    std::vector<float> A(static_cast<std::size_t>(M * lda)), B(static_cast<std::size_t>((transB ? N : K) * ldb));
                    for (std::size_t i = 0; i < A.size(); ++i) A[i] = wave(static_cast<std::int64_t>(i) * 3 + 1, 1.1f);
                    for (std::size_t i = 0; i < B.size(); ++i) B[i] = wave(static_cast<std::int64_t>(i) * 7 + 4, 0.9f);
                    std::vector<float> C(static_cast<std::size_t>(M * ldc), NAN), split(C);
                    sgemm(false, transB, M, N, K, A.data(), lda, B.data(), ldb, 0.0f, C.data(), ldc);
                    if (!transB) {
                        const std::int64_t at = M / 2 + 1;
                        sgemm(false, false, at, N, K, A.data(), lda, B.data(), ldb, 0.0f, split.data(), ldc);
                        sgemm(false, false, M - at, N, K, A.data() + at * lda, lda, B.data(), ldb, 0.0f, split.data() + at * ldc, ldc);
                        ASSERT_EQ(std::memcmp(C.data(), split.data(), C.size() * 4), 0);
                    }
                    for (std::int64_t m = 0; m < M; ++m) {
                        for (std::int64_t n = 0; n < N; ++n) {
                            double want = 0, magnitude = 0;
                            for (std::int64_t k = 0; k < K; ++k) {
                                const double a = A[static_cast<std::size_t>(m * lda + k)];
                                const double b = transB ? B[static_cast<std::size_t>(n * ldb + k)] : B[static_cast<std::size_t>(k * ldb + n)];
                                want += a * b;
                                magnitude += std::abs(a * b);
                            }
                            // Within the rounding of K fp32 sums (one term missing or counted twice is ~1/K of the
                            // magnitude, far past it).
                            ASSERT_NEAR(C[static_cast<std::size_t>(m * ldc + n)], want, 1e-7 * static_cast<double>(K + 16) * magnitude + 1e-6)
                                << "row " << m << " column " << n;
                        }
                        for (std::int64_t n = N; n < ldc; ++n) ASSERT_TRUE(std::isnan(C[static_cast<std::size_t>(m * ldc + n)]));
                    }
                }
    }
}

TEST(WeightKernels, FewRowsSharedOutMatchOneThreadBitForBit) {
    // Products large enough to be shared out among the threads (none of the geometries above is), with and
    // without relu, padded (K = 200) and unpadded rows, and tasks that do not divide N; one form per way the
    // rows are read: stored fp32, fp16 and 8-bit rows, widened 4-bit ones. Each output's arithmetic does not
    // depend on the thread that computes it, and matches the double-precision product.
    const Geometry geometries[] = {{1030, 200, 40}, {600, 256, 64}};
    const std::set<std::string> forms = {"fp32", "fp16", "fp32 column panels", "fp16 column panels", "int8 affine per output channel",
                                         "4-bit lut per block"};
    const int allThreads = std::max(omp_get_max_threads(), 4);
    for (const auto& g : geometries)
        for (const auto& form : formCases()) {
            if (!forms.count(form.name)) continue;
            const Built b = form.build(g);
            for (const std::int64_t M : {1, 7, 32})
                for (const Activation act : {Activation::none, Activation::relu}) {
                    SCOPED_TRACE(std::string(form.name) + " / K " + std::to_string(g.K) + " / rows " + std::to_string(M) +
                                 (act == Activation::relu ? " / relu" : ""));
                    std::vector<float> x(static_cast<std::size_t>(M * g.K)), bias(static_cast<std::size_t>(g.N));
                    for (std::size_t i = 0; i < x.size(); ++i) x[i] = wave(static_cast<std::int64_t>(i) * 5 + 3, 1.0f);
                    for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = wave(static_cast<std::int64_t>(i) + 7, 0.2f);
                    const auto run = [&](int threads) {
                        const int before = omp_get_max_threads();
                        omp_set_num_threads(threads);
                        std::vector<float> y(static_cast<std::size_t>(M * g.N), NAN);
                        weightProduct(x.data(), M, *b.weight, bias.data(), y.data(), act);
                        omp_set_num_threads(before);
                        return y;
                    };
                    const std::vector<float> one = run(1), shared = run(allThreads);
                    ASSERT_EQ(std::memcmp(one.data(), shared.data(), one.size() * 4), 0);
                    std::vector<double> magnitude;
                    const auto expected = product(x, M, b.dense, g.N, g.K, bias, magnitude);
                    for (std::size_t i = 0; i < one.size(); ++i) {
                        const float e = act == Activation::relu ? std::max(expected[i], 0.0f) : expected[i];
                        ASSERT_NEAR(one[i], e, 2e-6 * magnitude[i] + 1e-6) << "element " << i;
                    }
                }
        }
}

TEST(WeightKernels, ColumnPanelsGiveARowTheSameBitsWhateverRowsComeWithIt) {
    // Panels of 64, 64 and a last one of 16 holding 6 columns; K over two runs of the panel kernel and a tail.
    // Each row of a product of up to the few-rows limit (blocks of 7 and what is left) against that row alone, on
    // every kernel set the CPU runs (those without a panel kernel widen the panels' rows).
    const Geometry g{134, 1100, 1100};
    const std::pair<const char*, GemmKernels> sets[] = {{"scalar", GemmKernels::scalar}, {"avx2", GemmKernels::avx2}, {"avx512", GemmKernels::avx512}};
    for (const auto& [set, kernels] : sets) {
        for (const bool half : {false, true}) {
            foundation::environment::ScopedOverride force("ONDREL_GEMM_KERNELS", set);
            if (gemmKernels() != kernels) continue; // the CPU lacks this set
            const Built b = inPanels(floats(g, half));
            for (const std::int64_t M : {2, 7, 8, 9, 32}) {
                SCOPED_TRACE(std::string(set) + " / " + (half ? "fp16" : "fp32") + " / rows " + std::to_string(M));
                std::vector<float> x(static_cast<std::size_t>(M * g.K)), bias(static_cast<std::size_t>(g.N));
                for (std::size_t i = 0; i < x.size(); ++i) x[i] = wave(static_cast<std::int64_t>(i) * 3 + 2, 1.0f);
                for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = wave(static_cast<std::int64_t>(i) + 5, 0.2f);
                std::vector<float> all(static_cast<std::size_t>(M * g.N), NAN), one(static_cast<std::size_t>(g.N), NAN);
                weightProduct(x.data(), M, *b.weight, bias.data(), all.data());
                for (std::int64_t m = 0; m < M; ++m) {
                    weightProduct(x.data() + m * g.K, 1, *b.weight, bias.data(), one.data());
                    ASSERT_EQ(std::memcmp(one.data(), all.data() + m * g.N, one.size() * 4), 0) << "row " << m;
                }
            }
        }
    }
}

// The column panels' kernels called directly, on every set the CPU runs that has one, against the double-precision
// product: widths of 1 to 17 columns (parts of one vector and past it), a whole panel, and several with a short last
// one; depths of 1, odd ones, and one over two runs of the kernel with an odd tail; 1 to 17 rows (blocks of every
// size and splits of them); the input rows and the results lying further apart than they are long. Each set adds to
// what the results hold and leaves the gaps between them alone; every output's sums run in k's order lane by lane,
// so the sets give the same bits. The panels themselves are the same bytes whichever set's transposes wrote them.
TEST(WeightKernels, ColumnPanelKernelsMatchTheReferenceOnEverySet) {
    std::vector<std::pair<const char*, const gemm::KernelSet*>> sets;
    if (widestGemmKernels() != GemmKernels::scalar) sets.push_back({"avx2", &gemm::avx2Kernels()});
    if (widestGemmKernels() == GemmKernels::avx512) sets.push_back({"avx512", &gemm::avx512Kernels()});
    if (sets.empty()) GTEST_SKIP() << "no vector kernels here";
    const std::int64_t widths[] = {1, 2, 5, 7, 8, 9, 15, 16, 17, 40, 64, 134}, depths[] = {1, 7, 33, 1037};
    for (const std::int64_t N : widths)
        for (const std::int64_t K : depths)
            for (const bool half : {false, true}) {
                const Geometry g{N, K, K};
                const Built plain = floats(g, half);
                std::vector<std::uint8_t> scalarPanels;
                Built b;
                for (const auto& [set, kernels] : {std::pair{"scalar", GemmKernels::scalar}, std::pair{"avx2", GemmKernels::avx2},
                                                   std::pair{"avx512", GemmKernels::avx512}}) {
                    foundation::environment::ScopedOverride force("ONDREL_GEMM_KERNELS", set);
                    if (gemmKernels() != kernels) continue; // the CPU lacks this set
                    b = inPanels(floats(g, half));
                    std::int64_t columns = 0; // the panels' own, a short last one's padding included
                    for (std::int64_t p = 0; p < b.weight->panels(); ++p) columns += b.weight->panelWidth(p);
                    const auto bytes = static_cast<std::size_t>(columns * K * (half ? 2 : 4));
                    if (scalarPanels.empty()) scalarPanels.assign(b.weight->data, b.weight->data + bytes);
                    else ASSERT_EQ(std::memcmp(scalarPanels.data(), b.weight->data, bytes), 0) << set << " panels, N " << N << " K " << K;
                }
                for (const std::int64_t M : {1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 14, 15, 17}) {
                    const std::int64_t ldx = K + 5, ldy = N + 3;
                    std::vector<float> x(static_cast<std::size_t>(M * ldx));
                    for (std::size_t i = 0; i < x.size(); ++i) x[i] = wave(static_cast<std::int64_t>(i) * 7 + 3, 1.3f);
                    std::vector<float> start(static_cast<std::size_t>(M * ldy), NAN);
                    for (std::int64_t m = 0; m < M; ++m)
                        for (std::int64_t n = 0; n < N; ++n) start[static_cast<std::size_t>(m * ldy + n)] = wave(m * 31 + n, 0.3f);
                    std::vector<float> first;
                    for (const auto& [name, ks] : sets) {
                        SCOPED_TRACE(std::string(name) + (half ? " / fp16" : " / fp32") + " / N " + std::to_string(N) + " K " +
                                     std::to_string(K) + " / rows " + std::to_string(M));
                        std::vector<float> y = start;
                        for (std::int64_t p = 0; p < b.weight->panels(); ++p)
                            ks->dotPanels(x.data(), ldx, M, *b.weight, p, y.data() + p * PackedWeight::kPanelColumns, ldy);
                        for (std::int64_t m = 0; m < M; ++m) {
                            for (std::int64_t n = 0; n < N; ++n) {
                                double want = start[static_cast<std::size_t>(m * ldy + n)], magnitude = std::abs(want);
                                for (std::int64_t k = 0; k < K; ++k) {
                                    const double t = static_cast<double>(x[static_cast<std::size_t>(m * ldx + k)]) * plain.dense[static_cast<std::size_t>(n * K + k)];
                                    want += t;
                                    magnitude += std::abs(t);
                                }
                                ASSERT_NEAR(y[static_cast<std::size_t>(m * ldy + n)], want, 2e-6 * magnitude + 1e-6) << "row " << m << " column " << n;
                            }
                            for (std::int64_t n = N; n < ldy; ++n) ASSERT_TRUE(std::isnan(y[static_cast<std::size_t>(m * ldy + n)])) << "gap " << n;
                        }
                        if (first.empty()) first = y;
                        else ASSERT_EQ(std::memcmp(first.data(), y.data(), y.size() * 4), 0) << "bits differ from " << sets[0].first;
                    }
                }
            }
}

TEST(WeightKernels, ProductWithoutBiasAndWithEmptyInner) {
    const Geometry g{5, 0, 1};
    auto w = base(g, Form::fp32, Map::none, 0);
    std::vector<float> y(10, NAN);
    weightProduct(nullptr, 2, *w, nullptr, y.data());
    for (float v : y) EXPECT_EQ(v, 0.0f);

    const Built b = floats({3, 20, 20}, false);
    std::vector<float> x(20, 1.0f), out(3, NAN);
    weightProduct(x.data(), 1, *b.weight, nullptr, out.data());
    for (int n = 0; n < 3; ++n) {
        double s = 0;
        for (int k = 0; k < 20; ++k) s += b.dense[static_cast<std::size_t>(n * 20 + k)];
        EXPECT_NEAR(out[static_cast<std::size_t>(n)], s, 1e-5);
    }
}

TEST(WeightKernels, IntegerProductsStayWithinTheRoundingOfTheirInputs) {
    // Signed 8-bit codes with a scale and zero point per row, inputs quantised per row: each input moves by at most
    // half its row's step, so |y - exact| <= step / 2 · Σk |w[n, k]| (plus fp32 rounding). With the codes also
    // reordered for oneDNN (several 64-column panels, depth padded past K; few rows read the panels with each
    // set's own kernel, on one thread and on several), every set makes the scalar set's integer products: only
    // the rescaling may round differently. Few rows over the panels take two digits: a step 254 times finer
    // (32 rows are two blocks of high and low digits); on the AVX2 set they take 16-bit codes (a step of
    // 1 / kWordCodeMax of the row's largest magnitude), which make integers of their own.
    const Geometry geometries[] = {{37, 53, 53}, {9, 130, 130}, {150, 200, 200}};
    const RestoreThreads threads;
    for (const auto& g : geometries)
        for (const int mode : {0, 1, 4}) { // not reordered; reordered on 1 and on 4 threads
            const bool reordered = mode > 0;
            omp_set_num_threads(reordered ? mode : threads.before);
            Built b = integerCodes(g, reordered);
            if (reordered && !b.weight->int8Matmul) continue; // oneDNN has no integer matmul here
            for (const std::int64_t M : {1, 7, 9, 20, 32, 33, 750}) {
                std::vector<float> x(static_cast<std::size_t>(M * g.K)), bias(static_cast<std::size_t>(g.N), 0.25f);
                for (std::size_t i = 0; i < x.size(); ++i) x[i] = wave(static_cast<std::int64_t>(i) * 3 + 5, 2.0f);
                std::vector<double> magnitude;
                const auto exact = product(x, M, b.dense, g.N, g.K, bias, magnitude);
                std::vector<float> scalar;
                for (const char* set : {"scalar", "avx2", "avx512", "amx"}) {
                    foundation::environment::ScopedOverride force("ONDREL_GEMM_KERNELS", set);
                    if (std::string(set) != "scalar" && gemmKernels() == GemmKernels::scalar) continue;
                    SCOPED_TRACE(std::string(set) + " / N " + std::to_string(g.N) + " K " + std::to_string(g.K) + " / rows " +
                                 std::to_string(M) + " / mode " + std::to_string(mode));
                    std::vector<float> y(exact.size(), NAN);
                    weightProduct(x.data(), M, *b.weight, bias.data(), y.data());
                    if (scalar.empty()) scalar = y;
                    const bool digits = reordered && b.weight->int8Matmul->panels() && M <= 32;
                    const bool words = digits && gemm::fewRowsInFloats(gemm::int8Kernels());
                    for (std::int64_t m = 0; m < M; ++m) {
                        float amax = 0;
                        for (std::int64_t k = 0; k < g.K; ++k) amax = std::max(amax, std::fabs(x[static_cast<std::size_t>(m * g.K + k)]));
                        if (words) amax *= 127.0f / gemm::kWordCodeMax;
                        else if (digits) amax /= 254.0f;
                        for (std::int64_t n = 0; n < g.N; ++n) {
                            double wsum = 0;
                            for (std::int64_t k = 0; k < g.K; ++k) wsum += std::fabs(b.dense[static_cast<std::size_t>(n * g.K + k)]);
                            const std::size_t i = static_cast<std::size_t>(m * g.N + n);
                            ASSERT_NEAR(y[i], exact[i], amax / 127.0 / 2 * wsum + 1e-5 * magnitude[i]) << m << "," << n;
                            if (!words) {
                                ASSERT_NEAR(y[i], scalar[i], 1e-5 * magnitude[i] + 1e-6) << m << "," << n;
                            }
                        }
                    }
                }
            }
        }
}

TEST(WeightKernels, FewRowIntegerProductsSharedOutMatchOneThreadBitForBit) {
    // A weight large enough for the threads to share a few-row integer product (2048 x 1024, a conformer's
    // pointwise convolution): the panels' runs go to several threads, each row's digits rescaled where they are
    // made; one row, a streaming chunk and 20 rows (two blocks of two digits) give the bits of one thread, on 3
    // threads (shares of 11, 11 and 10 panels), on 4 and on 12 (runs of two panels at least). One row's tasks of
    // panels go out whole: 2080 columns make 33 panels, the last half full, and a last task shorter than the rest.
    const RestoreThreads threads;
    for (const Geometry g : {Geometry{2048, 1024, 1024}, Geometry{2080, 1024, 1024}}) {
        Built b = integerCodes(g);
        if (!b.weight->int8Matmul || !b.weight->int8Matmul->panels()) GTEST_SKIP() << "oneDNN chose no 64-column panels here";
        std::vector<float> bias(static_cast<std::size_t>(g.N));
        for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = wave(static_cast<std::int64_t>(i) + 11, 0.5f);
        for (const std::int64_t M : {1, 7, 20}) {
            SCOPED_TRACE("columns " + std::to_string(g.N) + ", rows " + std::to_string(M));
            std::vector<float> x(static_cast<std::size_t>(M * g.K));
            for (std::size_t i = 0; i < x.size(); ++i) x[i] = wave(static_cast<std::int64_t>(i) * 7 + 4, 1.5f);
            const auto run = [&](int count) {
                omp_set_num_threads(count);
                std::vector<float> y(static_cast<std::size_t>(M * g.N), NAN);
                weightProduct(x.data(), M, *b.weight, bias.data(), y.data(), Activation::relu);
                return y;
            };
            const std::vector<float> one = run(1);
            for (const int count : {3, 4, 12}) {
                const std::vector<float> shared = run(count);
                ASSERT_EQ(std::memcmp(one.data(), shared.data(), one.size() * 4), 0) << count << " threads";
            }
        }
    }
}

TEST(WeightKernels, FewRowIntegerProductsGiveTheSameBitsOnEveryKernelSet) {
    // Every set that multiplies integers makes a few-row product's two digits floats with the same operations in the
    // same order (the AVX-512 set both digits, the relu and the residual in one pass): one row, a streaming chunk and
    // 20 rows (two blocks), a last panel of 40 columns, the activations with and without bias and residual, on one
    // thread and shared among three. The AVX2 set, which takes such rows in fp32 arithmetic over the same panels
    // where the CPU has FMA, gives its own bits on any thread count, within the digits' rounding of the others'.
    const Geometry g{1000, 1050, 1050};
    Built b = integerCodes(g);
    if (!b.weight->int8Matmul || !b.weight->int8Matmul->panels()) GTEST_SKIP() << "oneDNN chose no 64-column panels here";
    const RestoreThreads threads;
    std::vector<float> bias(static_cast<std::size_t>(g.N));
    for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = wave(static_cast<std::int64_t>(i) + 11, 0.5f);
    struct Case {
        bool bias;
        Activation act;
        bool residual;
    };
    const Case cases[] = {{false, Activation::none, false}, {true, Activation::none, true}, {true, Activation::relu, true},
                          {false, Activation::relu, false}, {true, Activation::silu, true}, {false, Activation::silu, false}};
    for (const std::int64_t M : {1, 7, 20}) {
        std::vector<float> x(static_cast<std::size_t>(M * g.K)), skip(static_cast<std::size_t>(M * g.N));
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = wave(static_cast<std::int64_t>(i) * 7 + 4, 1.5f);
        for (std::size_t i = 0; i < skip.size(); ++i) skip[i] = wave(static_cast<std::int64_t>(i) * 3 + 1, 2.0f);
        for (const Case& c : cases) {
            std::vector<float> first, firstFloats;
            for (const char* set : {"scalar", "avx2", "avx512"})
                for (const int t : {1, 3}) {
                    SCOPED_TRACE(std::string(set) + " / rows " + std::to_string(M) + " / threads " + std::to_string(t) +
                                 (c.bias ? " / bias" : "") + (c.act == Activation::relu ? " / relu" : c.act == Activation::silu ? " / silu" : "") +
                                 (c.residual ? " / residual" : ""));
                    foundation::environment::ScopedOverride force("ONDREL_GEMM_KERNELS", set);
                    omp_set_num_threads(t);
                    std::vector<float> y(skip.size(), NAN);
                    weightProduct(x.data(), M, *b.weight, c.bias ? bias.data() : nullptr, y.data(), c.act, {}, false,
                                  Residual{c.residual ? skip.data() : nullptr, 0.75f});
                    if (gemm::fewRowsInFloats(gemm::int8Kernels())) {
                        if (firstFloats.empty()) firstFloats = y;
                        ASSERT_EQ(std::memcmp(y.data(), firstFloats.data(), y.size() * 4), 0);
                        continue;
                    }
                    if (first.empty()) first = y;
                    ASSERT_EQ(std::memcmp(y.data(), first.data(), y.size() * 4), 0);
                }
            // Two digits hold each input to within half a step of the low one: amax / 127 / kDigitBase / 2 a code
            // (silu's slope stays below 1.1).
            for (std::size_t i = 0; i < firstFloats.size() && !first.empty(); ++i) {
                const std::size_t m = i / static_cast<std::size_t>(g.N), n = i % static_cast<std::size_t>(g.N);
                double amax = 0, weights = 0;
                for (std::int64_t k = 0; k < g.K; ++k) {
                    amax = std::max(amax, static_cast<double>(std::fabs(x[m * static_cast<std::size_t>(g.K) + static_cast<std::size_t>(k)])));
                    weights += std::fabs(b.dense[n * static_cast<std::size_t>(g.K) + static_cast<std::size_t>(k)]);
                }
                const double bound = 1.1 * amax / 127 / gemm::kDigitBase / 2 * weights + 1e-5 * (1 + std::fabs(first[i]));
                ASSERT_NEAR(firstFloats[i], first[i], bound) << "element " << i;
            }
        }
    }
}

TEST(WeightKernels, FewRowIntegerProductsOnAvx2KeepValuesThatAreNotFinite) {
    // On the AVX2 set few rows go as 16-bit codes, which cannot hold a NaN or an infinity: a product whose rows hold
    // one takes fp32 arithmetic over the same panels, so that those rows come out not finite (a code made of them
    // would be a finite number of nothing) while the others stay the product's.
    foundation::environment::ScopedOverride force("ONDREL_GEMM_KERNELS", "avx2");
    if (gemmKernels() != GemmKernels::avx2 || !gemm::fewRowsInFloats(gemm::int8Kernels())) GTEST_SKIP() << "no AVX2 with FMA here";
    const Geometry g{70, 130, 130};
    Built b = integerCodes(g);
    if (!b.weight->int8Matmul || !b.weight->int8Matmul->panels()) GTEST_SKIP() << "oneDNN chose no 64-column panels here";
    constexpr std::int64_t M = 3;
    std::vector<float> x(static_cast<std::size_t>(M * g.K)), bias(static_cast<std::size_t>(g.N), 0.25f);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = wave(static_cast<std::int64_t>(i) * 3 + 5, 2.0f);
    std::vector<double> magnitude;
    const auto exact = product(x, M, b.dense, g.N, g.K, bias, magnitude);
    x[static_cast<std::size_t>(1 * g.K + 17)] = NAN;
    x[static_cast<std::size_t>(2 * g.K + 100)] = std::numeric_limits<float>::infinity();
    for (const int threads : {1, 3}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const RestoreThreads restore;
        omp_set_num_threads(threads);
        std::vector<float> y(exact.size(), 0.0f);
        weightProduct(x.data(), M, *b.weight, bias.data(), y.data());
        for (std::int64_t n = 0; n < g.N; ++n) {
            const auto i = static_cast<std::size_t>(n);
            ASSERT_NEAR(y[i], exact[i], 1e-5 * magnitude[i] + 1e-6) << "column " << n;
            ASSERT_TRUE(std::isnan(y[static_cast<std::size_t>(g.N) + i])) << "column " << n;
            ASSERT_FALSE(std::isfinite(y[static_cast<std::size_t>(2 * g.N) + i])) << "column " << n;
        }
    }
}

TEST(WeightKernels, APairOfFewRowIntegerProductsGivesTheBitsOfEachAlone) {
    // An lstm step's input and recurrent products in one loop over both products' panels: weights of different
    // shapes (15 and 13 panels, each with a part-filled last one; the second's depth not a multiple of 64), large
    // enough to be shared, each result the bits of its own product on one thread, its own bias or none included.
    // On 2 and 3 threads a thread's run crosses from the first product's panels into the second's.
    const Geometry g1{950, 640, 640}, g2{776, 600, 600};
    Built w1 = integerCodes(g1), w2 = integerCodes(g2);
    if (!w1.weight->int8Matmul || !w1.weight->int8Matmul->panels() || !w2.weight->int8Matmul->panels())
        GTEST_SKIP() << "oneDNN chose no 64-column panels here";
    const RestoreThreads threads;
    const auto values = [](std::int64_t n, std::int64_t phase, float scale) {
        std::vector<float> v(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = wave(static_cast<std::int64_t>(i) * 3 + phase, scale);
        return v;
    };
    const std::vector<float> bias1 = values(g1.N, 5, 0.5f), bias2 = values(g2.N, 9, 0.25f);
    for (const std::int64_t M : {1, 3})
        for (const bool secondBias : {false, true}) {
            SCOPED_TRACE("rows " + std::to_string(M) + (secondBias ? ", both with a bias" : ""));
            const std::vector<float> x1 = values(M * g1.K, 1, 1.5f), x2 = values(M * g2.K, 7, 0.8f);
            const float* b2 = secondBias ? bias2.data() : nullptr;
            omp_set_num_threads(1);
            std::vector<float> alone1(static_cast<std::size_t>(M * g1.N), NAN), alone2(static_cast<std::size_t>(M * g2.N), NAN);
            weightProduct(x1.data(), M, *w1.weight, bias1.data(), alone1.data());
            weightProduct(x2.data(), M, *w2.weight, b2, alone2.data());
            for (const int count : {1, 2, 3, 4}) {
                omp_set_num_threads(count);
                std::vector<float> y1(alone1.size(), NAN), y2(alone2.size(), NAN);
                weightProductPair(x1.data(), *w1.weight, bias1.data(), y1.data(), x2.data(), *w2.weight, b2, y2.data(), M);
                EXPECT_EQ(std::memcmp(y1.data(), alone1.data(), y1.size() * 4), 0) << count << " threads, first";
                EXPECT_EQ(std::memcmp(y2.data(), alone2.data(), y2.size() * 4), 0) << count << " threads, second";
            }
        }
}

TEST(WeightKernels, GroupsOfFewRowIntegerProductsGiveEachItsBitsWhateverRowsTheyShare) {
    // Each thread of a shared loop quantises the rows of the products it runs for itself, once for products of the
    // same rows in the same codes. Groups with the same rows in one digit (a memo's keys and values) and in two (the
    // queries), the same values read as rows of another length, and more products of other rows than a thread keeps
    // codes for, one after another and between single products of other rows: each product the bits it has alone on
    // one thread. The first weight (2.1M codes) is shared even on a busy machine; 52, 13 and 6 panels, the last of
    // each part-filled, the second's depth not a multiple of 64.
    const Geometry ga{3300, 640, 640}, gb{776, 600, 600}, gc{330, 640, 640};
    Built wa = integerCodes(ga), wb = integerCodes(gb), wc = integerCodes(gc);
    for (const Built* w : {&wa, &wb, &wc})
        if (!w->weight->int8Matmul || !w->weight->int8Matmul->panels()) GTEST_SKIP() << "oneDNN chose no 64-column panels here";
    const RestoreThreads threads;
    const std::int64_t M = 7;
    const auto values = [](std::int64_t n, std::int64_t phase, float scale) {
        std::vector<float> v(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = wave(static_cast<std::int64_t>(i) * 3 + phase, scale);
        return v;
    };
    std::vector<std::vector<float>> xs;
    for (int i = 0; i < 5; ++i) xs.push_back(values(M * 640, 2 * i + 1, 0.4f + 0.3f * static_cast<float>(i)));
    const std::vector<float> bias = values(ga.N, 5, 0.5f);
    struct Member {
        int x;
        const Built* w;
        bool manyRows, bias;
    };
    struct Case {
        const char* name;
        std::vector<Member> members;
    };
    const std::vector<Case> cases = {
        {"queries, keys and values of the same rows", {{0, &wa, false, true}, {0, &wc, true, false}, {0, &wa, true, true}}},
        {"the same values as rows of another length", {{1, &wa, false, false}, {1, &wb, false, false}, {1, &wc, true, false}}},
        {"five products of other rows", {{0, &wa, false, true}, {1, &wb, false, false}, {2, &wc, false, false}, {3, &wa, true, false}, {4, &wb, true, false}}},
    };
    for (const Case& c : cases)
        for (const Member& m : c.members)
            if (!groupTakes(*m.w->weight, M, m.manyRows)) GTEST_SKIP() << "the group takes no " << (m.manyRows ? "many-row " : "") << "products here";
    const auto product = [&](const Member& m, std::vector<float>& y) {
        return GroupedProduct{xs[static_cast<std::size_t>(m.x)].data(), M, m.w->weight.get(), m.bias ? bias.data() : nullptr, y.data(), m.manyRows};
    };
    omp_set_num_threads(1);
    std::vector<std::vector<std::vector<float>>> alone;
    for (const Case& c : cases) {
        auto& want = alone.emplace_back();
        for (const Member& m : c.members) {
            std::vector<float> y(static_cast<std::size_t>(M * m.w->weight->N), NAN);
            const GroupedProduct g = product(m, y);
            weightProduct(g.x, M, *g.w, g.bias, y.data(), Activation::none, {}, m.manyRows);
            want.push_back(std::move(y));
        }
    }
    const Member between{4, &wa, false, false};
    std::vector<float> betweenWant(static_cast<std::size_t>(M * ga.N), NAN);
    weightProduct(xs[4].data(), M, *wa.weight, nullptr, betweenWant.data());
    for (const int count : {1, 2, 3, 4, 8})
        for (int round = 0; round < 2; ++round)
            for (std::size_t i = 0; i < cases.size(); ++i) {
                SCOPED_TRACE(std::string(cases[i].name) + ", " + std::to_string(count) + " threads, round " + std::to_string(round));
                omp_set_num_threads(count);
                std::vector<std::vector<float>> ys;
                for (const Member& m : cases[i].members) ys.emplace_back(static_cast<std::size_t>(M * m.w->weight->N), NAN);
                std::vector<GroupedProduct> group;
                for (std::size_t j = 0; j < ys.size(); ++j) group.push_back(product(cases[i].members[j], ys[j]));
                weightProducts(group);
                for (std::size_t j = 0; j < ys.size(); ++j)
                    EXPECT_EQ(std::memcmp(ys[j].data(), alone[i][j].data(), ys[j].size() * 4), 0) << "product " << j;
                std::vector<float> y(betweenWant.size(), NAN);
                weightProduct(xs[static_cast<std::size_t>(between.x)].data(), M, *wa.weight, nullptr, y.data());
                EXPECT_EQ(std::memcmp(y.data(), betweenWant.data(), y.size() * 4), 0) << "the single product after it";
            }
}

TEST(WeightKernels, IntegerWeightsWithoutOffsetsGiveTheBitsOfZeroOffsetsWhateverTheirWidth) {
    // A weight stored without offsets reads zeros that the products share rather than make: alone and in a group,
    // few rows over the panels give the bits of the same codes with every offset stored as 0, for weights from one
    // panel wide to wider than any before them (the zeros then grow while the narrower ones' products are still
    // to run in the same group).
    const RestoreThreads threads;
    const std::int64_t M = 7, K = 40;
    std::vector<Built> stored;
    std::vector<std::shared_ptr<PackedWeight>> bare;
    for (const std::int64_t N : {64, 4160, 20544}) {
        stored.push_back(symmetric(integerCodes({N, K, K})));
        if (!stored.back().weight->int8Matmul || !stored.back().weight->int8Matmul->panels())
            GTEST_SKIP() << "oneDNN chose no 64-column panels here";
        bare.push_back(std::make_shared<PackedWeight>(*stored.back().weight));
        bare.back()->offset.clear();
        if (!groupTakes(*bare.back(), M, false)) GTEST_SKIP() << "the group takes no such products here";
    }
    std::vector<float> x(static_cast<std::size_t>(M * K));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = wave(static_cast<std::int64_t>(i) * 5 + 2, 1.2f);
    for (const int count : {1, 4}) {
        omp_set_num_threads(count);
        std::vector<std::vector<float>> want, alone, grouped;
        std::vector<GroupedProduct> group;
        for (std::size_t i = 0; i < stored.size(); ++i) {
            const std::size_t size = static_cast<std::size_t>(M * stored[i].weight->N);
            want.emplace_back(size, NAN);
            alone.emplace_back(size, NAN);
            grouped.emplace_back(size, NAN);
            weightProduct(x.data(), M, *stored[i].weight, nullptr, want.back().data());
        }
        for (std::size_t i = 0; i < stored.size(); ++i) group.push_back({x.data(), M, bare[i].get(), nullptr, grouped[i].data()});
        weightProducts(group);
        for (std::size_t i = 0; i < stored.size(); ++i) {
            SCOPED_TRACE(std::to_string(stored[i].weight->N) + " columns, " + std::to_string(count) + " threads");
            weightProduct(x.data(), M, *bare[i], nullptr, alone[i].data());
            EXPECT_EQ(std::memcmp(alone[i].data(), want[i].data(), want[i].size() * 4), 0) << "alone";
            EXPECT_EQ(std::memcmp(grouped[i].data(), want[i].data(), want[i].size() * 4), 0) << "in a group";
        }
    }
}

TEST(WeightKernels, FewRowIntegerProductsGiveTheirBitsWhileTheCallerGoesOnOrRunsThemAlone) {
    // Few-row products whose pieces would be shared, in three ways besides weightProduct on one thread: as a group
    // handed to the workers while the caller goes on (its inputs changed and another product made meanwhile, a
    // second group started before the first was waited for), and as a pair and alone while another caller holds
    // the pool (they then run on the calling thread in one range). Weights of 15 and 13 panels.
    const Geometry g1{950, 640, 640}, g2{776, 600, 600};
    Built w1 = integerCodes(g1), w2 = integerCodes(g2);
    if (!w1.weight->int8Matmul || !w1.weight->int8Matmul->panels() || !w2.weight->int8Matmul->panels())
        GTEST_SKIP() << "oneDNN chose no 64-column panels here";
    const RestoreThreads threads;
    const auto values = [](std::int64_t n, std::int64_t phase, float scale) {
        std::vector<float> v(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = wave(static_cast<std::int64_t>(i) * 3 + phase, scale);
        return v;
    };
    const std::vector<float> bias1 = values(g1.N, 5, 0.5f);
    const auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
    };
    for (const std::int64_t M : {1, 3}) {
        SCOPED_TRACE("rows " + std::to_string(M));
        const std::vector<float> x1 = values(M * g1.K, 1, 1.5f), x2 = values(M * g2.K, 7, 0.8f), x3 = values(M * g1.K, 4, 0.6f);
        omp_set_num_threads(1);
        const auto alone = [&](const std::vector<float>& x, const Built& w, const float* bias) {
            std::vector<float> y(static_cast<std::size_t>(M * w.weight->N), NAN);
            weightProduct(x.data(), M, *w.weight, bias, y.data());
            return y;
        };
        const std::vector<float> want1 = alone(x1, w1, bias1.data()), want2 = alone(x2, w2, nullptr), want3 = alone(x3, w1, nullptr);
        for (const int count : {1, 2, 4, 8}) {
            SCOPED_TRACE(std::to_string(count) + " threads");
            omp_set_num_threads(count);
            // Every worker up and awake (as in a decoder's steps), so that on 8 threads the product made meanwhile
            // is split with those kept out of the group's loop.
            const ParallelSession session;
            std::atomic<int> arrived{0};
            parallelFor(count, 1, [&](std::int64_t, std::int64_t) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                ++arrived;
                while (arrived.load() < count && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            });
            DetachedProducts later;
            std::vector<float> in1 = x1, in2 = x2, y1(want1.size(), NAN), y2(want2.size(), NAN), y3(want3.size(), NAN);
            later.start(std::vector<GroupedProduct>{{in1.data(), M, w1.weight.get(), bias1.data(), y1.data()}, {in2.data(), M, w2.weight.get(), nullptr, y2.data()}},
                        {w1.weight, w2.weight});
            std::fill(in1.begin(), in1.end(), 0.0f);
            std::fill(in2.begin(), in2.end(), 0.0f);
            weightProduct(x3.data(), M, *w1.weight, nullptr, y3.data());
            EXPECT_TRUE(same(y3, want3)) << "the product made meanwhile";
            EXPECT_TRUE(later.wait());
            EXPECT_TRUE(same(y1, want1) && same(y2, want2)) << "the group";
            std::vector<float> again(want3.size(), NAN), next(want2.size(), NAN);
            later.start(std::vector<GroupedProduct>{{x3.data(), M, w1.weight.get(), nullptr, again.data()}}, {w1.weight});
            later.start(std::vector<GroupedProduct>{{x2.data(), M, w2.weight.get(), nullptr, next.data()}}, {w2.weight});
            EXPECT_TRUE(later.wait());
            EXPECT_TRUE(same(again, want3) && same(next, want2)) << "two groups in a row";

            // Another caller's loop holds the pool until these products are made.
            std::atomic<bool> holding{false}, done{false};
            std::thread holder([&] {
                omp_set_num_threads(count);
                parallelFor(2, 1, [&](std::int64_t, std::int64_t) {
                    holding = true;
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (!done && std::chrono::steady_clock::now() < until) std::this_thread::yield();
                });
            });
            while (!holding) std::this_thread::yield();
            std::vector<float> p1(want1.size(), NAN), p2(want2.size(), NAN), a1(want1.size(), NAN);
            weightProductPair(x1.data(), *w1.weight, bias1.data(), p1.data(), x2.data(), *w2.weight, nullptr, p2.data(), M);
            weightProduct(x1.data(), M, *w1.weight, bias1.data(), a1.data());
            done = true;
            holder.join();
            EXPECT_TRUE(same(p1, want1) && same(p2, want2)) << "the pair beside another caller";
            EXPECT_TRUE(same(a1, want1)) << "one product beside another caller";
        }
    }
}

TEST(WeightKernels, ManyRowIntegerProductsAreTheFewRowProductsOnAnyThreadCount) {
    // Many rows run down the panels a block at a time with other kernels than few rows; the integers are exact and
    // each row is quantised alone, so a product of many rows must give the same bits on one thread and on several,
    // with or without bias, relu or silu, and the rows it gives a few at a time but for their inputs' second digit
    // (many rows take one): within half a step of one digit, |y - few| <= amax / 127 / 2 · Σk |w[n, k]|. Three
    // panels, the last part-filled, and a depth padded past K; row counts leave short last blocks (750 = 23 x 32
    // + 14; 49 = 32 + 17).
    const Geometry g{150, 200, 200};
    Built b = integerCodes(g);
    PackedWeight& w = *b.weight;
    if (!w.int8Matmul || !w.int8Matmul->panels()) GTEST_SKIP() << "oneDNN chose no 64-column panels here";
    const RestoreThreads threads;
    std::vector<float> bias(static_cast<std::size_t>(g.N));
    for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = wave(static_cast<std::int64_t>(i) + 3, 0.5f);
    std::vector<double> rowSums(static_cast<std::size_t>(g.N), 0.0);
    for (std::int64_t n = 0; n < g.N; ++n)
        for (std::int64_t k = 0; k < g.K; ++k) rowSums[static_cast<std::size_t>(n)] += std::fabs(b.dense[static_cast<std::size_t>(n * g.K + k)]);
    for (const std::int64_t M : {33, 49, 750}) {
        std::vector<float> x(static_cast<std::size_t>(M * g.K));
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = wave(static_cast<std::int64_t>(i) * 5 + 2, 2.0f);
        // Every set rescales the same integers with the same operations, each in its own loops: the same bits.
        std::map<std::pair<bool, Activation>, std::vector<float>> firstSet;
        for (const char* set : {"avx2", "avx512", "amx"})
            for (const bool withBias : {false, true})
                for (const Activation act : {Activation::none, Activation::relu, Activation::silu}) {
                    foundation::environment::ScopedOverride force("ONDREL_GEMM_KERNELS", set);
                    if (gemmKernels() == GemmKernels::scalar) continue;
                    const float* bp = withBias ? bias.data() : nullptr;
                    omp_set_num_threads(1);
                    std::vector<float> few(static_cast<std::size_t>(M * g.N), NAN);
                    for (std::int64_t m0 = 0; m0 < M; m0 += 32) {
                        const std::int64_t rows = std::min<std::int64_t>(32, M - m0);
                        weightProduct(x.data() + m0 * g.K, rows, w, bp, few.data() + m0 * g.N, act);
                    }
                    std::vector<float> one;
                    for (const int t : {1, 4}) {
                        SCOPED_TRACE(std::string(set) + " / rows " + std::to_string(M) + " / threads " + std::to_string(t) +
                                     (withBias ? " / bias" : "") + (act == Activation::relu ? " / relu" : act == Activation::silu ? " / silu" : ""));
                        omp_set_num_threads(t);
                        std::vector<float> many(few.size(), NAN);
                        weightProduct(x.data(), M, w, bp, many.data(), act);
                        const double slope = act == Activation::silu ? 1.1 : 1.0;
                        if (one.empty()) one = many;
                        const auto& first = firstSet.try_emplace({withBias, act}, many).first->second;
                        ASSERT_EQ(std::memcmp(many.data(), first.data(), many.size() * 4), 0);
                        for (std::size_t i = 0; i < many.size(); ++i) ASSERT_EQ(many[i], one[i]) << "element " << i;
                        for (std::int64_t m = 0; m < M; ++m) {
                            float amax = 0;
                            for (std::int64_t k = 0; k < g.K; ++k) amax = std::max(amax, std::fabs(x[static_cast<std::size_t>(m * g.K + k)]));
                            for (std::int64_t n = 0; n < g.N; ++n) {
                                const std::size_t i = static_cast<std::size_t>(m * g.N + n);
                                // silu moves its output by at most 1.1 times its input's move.
                                ASSERT_NEAR(many[i], few[i], slope * amax / 127.0 / 2 * rowSums[static_cast<std::size_t>(n)] + 1e-5 * std::fabs(few[i]) + 1e-6)
                                    << m << "," << n;
                            }
                        }
                    }
                }
    }
}

TEST(WeightKernels, ManyRowIntegerProductsLargerThanTheCachesGiveTheBitsOfEverySet) {
    // A result of 8 MiB and more is written past the caches, whole 64-byte lines only: rows 16608 bytes apart (every
    // other row starts half a line off) and a last panel of 56 columns take both stores, with relu, as the AVX-2 set
    // gives them, on 1 and 4 threads.
    const Geometry g{4152, 64, 64};
    const Built b = integerCodes(g);
    if (!b.weight->int8Matmul || !b.weight->int8Matmul->panels()) GTEST_SKIP() << "oneDNN chose no 64-column panels here";
    const RestoreThreads threads;
    const std::int64_t M = 512;
    std::vector<float> x(static_cast<std::size_t>(M * g.K)), bias(static_cast<std::size_t>(g.N));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = wave(static_cast<std::int64_t>(i) * 5 + 2, 2.0f);
    for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = wave(static_cast<std::int64_t>(i) + 3, 0.5f);
    std::vector<float> storage(static_cast<std::size_t>(M * g.N) + 16);
    float* const y = storage.data() + (64 - reinterpret_cast<std::uintptr_t>(storage.data()) % 64) % 64 / 4;
    std::vector<float> first;
    for (const char* set : {"avx2", "avx512"})
        for (const int t : {1, 4}) {
            foundation::environment::ScopedOverride force("ONDREL_GEMM_KERNELS", set);
            if (gemmKernels() == GemmKernels::scalar) GTEST_SKIP() << "no vector kernels here";
            SCOPED_TRACE(std::string(set) + " / threads " + std::to_string(t));
            omp_set_num_threads(t);
            std::fill(y, y + M * g.N, NAN);
            weightProduct(x.data(), M, *b.weight, bias.data(), y, Activation::relu);
            if (first.empty()) first.assign(y, y + M * g.N);
            ASSERT_EQ(std::memcmp(y, first.data(), first.size() * 4), 0);
        }
}

TEST(WeightKernels, AFeedForwardPairInBlocksOfRowsGivesTheBitsOfItsTwoProducts) {
    // linear -> relu or silu -> linear + residual a block of rows at a time, the hidden rows quantised in between,
    // must give the bits of the two products in turn (each row is quantised alone, the integers are exact) and
    // leave the result's row maxima on one thread, as the second product would. One thread takes blocks only from
    // 2^21 hidden values (515 x 4,096: 17 blocks of 30 and one of 5); two to eight always (100 rows: 4 blocks of
    // 25); otherwise (fewer hidden values on one thread, more than eight threads, few rows) the pair is left to the
    // products apart. The result has 72 columns (a panel and 8).
    struct Case {
        std::int64_t M, H;
        int threads;
        Activation act;
        bool inBlocks;
    };
    const std::vector<Case> cases{{515, 4096, 1, Activation::silu, true}, {515, 4096, 4, Activation::relu, true},
                                  {100, 320, 4, Activation::silu, true},  {100, 320, 1, Activation::relu, false},
                                  {100, 320, 8, Activation::relu, true},  {100, 320, 9, Activation::relu, false},
                                  {20, 320, 4, Activation::relu, false}};
    const RestoreThreads threads;
    constexpr std::int64_t K = 64, N = 72;
    foundation::environment::ScopedOverride force("ONDREL_GEMM_KERNELS", "avx512");
    if (gemmKernels() == GemmKernels::scalar) GTEST_SKIP() << "no vector kernels here";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.M) + " x " + std::to_string(c.H) + " / threads " + std::to_string(c.threads));
        const Built first = integerCodes({c.H, K, K}), second = integerCodes({N, c.H, c.H});
        if (!first.weight->int8Matmul || !first.weight->int8Matmul->panels() || !second.weight->int8Matmul->panels())
            GTEST_SKIP() << "oneDNN chose no 64-column panels here";
        std::vector<float> x(static_cast<std::size_t>(c.M * K)), residual(static_cast<std::size_t>(c.M * N));
        std::vector<float> bias1(static_cast<std::size_t>(c.H)), bias2(static_cast<std::size_t>(N));
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = wave(static_cast<std::int64_t>(i) * 5 + 2, 2.0f);
        for (std::size_t i = 0; i < residual.size(); ++i) residual[i] = wave(static_cast<std::int64_t>(i) * 3 + 1, 1.0f);
        for (std::size_t i = 0; i < bias1.size(); ++i) bias1[i] = wave(static_cast<std::int64_t>(i) + 3, 0.5f);
        for (std::size_t i = 0; i < bias2.size(); ++i) bias2[i] = wave(static_cast<std::int64_t>(i) + 7, 0.5f);
        const Residual added{residual.data(), 0.5f};
        omp_set_num_threads(c.threads);
        auto y = std::make_shared<std::vector<float>>(static_cast<std::size_t>(c.M * N), NAN);
        ASSERT_EQ(feedForwardProduct(x.data(), c.M, *first.weight, bias1.data(), c.act, *second.weight, bias2.data(), y->data(),
                                     {nullptr, nullptr, y}, added),
                  c.inBlocks);
        if (!c.inBlocks) continue;
        std::vector<float> hidden(static_cast<std::size_t>(c.M * c.H)), apart(y->size());
        weightProduct(x.data(), c.M, *first.weight, bias1.data(), hidden.data(), c.act);
        weightProduct(hidden.data(), c.M, *second.weight, bias2.data(), apart.data(), Activation::none, {}, false, added);
        ASSERT_EQ(std::memcmp(y->data(), apart.data(), apart.size() * 4), 0);
        std::vector<float> maxima(static_cast<std::size_t>(c.M));
        ASSERT_EQ(gemm::findRowMaxima(y, y->data(), c.M, N, maxima.data()), c.threads == 1);
        for (std::int64_t m = 0; m < c.M && c.threads == 1; ++m) {
            float most = 0;
            for (std::int64_t n = 0; n < N; ++n) most = std::max(most, std::fabs(apart[static_cast<std::size_t>(m * N + n)]));
            ASSERT_EQ(maxima[static_cast<std::size_t>(m)], most) << "row " << m;
        }
    }
}

TEST(WeightKernels, AProductTakesTheRowMaximaThatTheProductWritingItsInputLeftOnlyByThatValuesOwner) {
    // A many-row integer product given its result's owner (only products read the result) leaves each row's
    // largest magnitude, after relu, for them; a product reading that result by the same owner takes them
    // instead of finding them again, and must give the bits it gives when it finds them. The first bias has a
    // NaN in one column (passed over by both). A new value at the same address and of the same shape (another
    // owner, three times larger) must not take the maxima left for the old one.
    const Geometry g1{150, 200, 200}, g2{70, 150, 150};
    const Built first = integerCodes(g1), second = integerCodes(g2);
    if (!first.weight->int8Matmul || !first.weight->int8Matmul->panels()) GTEST_SKIP() << "oneDNN chose no 64-column panels here";
    const RestoreThreads threads;
    std::vector<float> bias1(static_cast<std::size_t>(g1.N)), bias2(static_cast<std::size_t>(g2.N));
    for (std::size_t i = 0; i < bias1.size(); ++i) bias1[i] = wave(static_cast<std::int64_t>(i) + 3, 0.5f);
    for (std::size_t i = 0; i < bias2.size(); ++i) bias2[i] = wave(static_cast<std::int64_t>(i) + 7, 0.5f);
    const auto sameBits = [](const std::vector<float>& a, const std::vector<float>& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
    };
    for (const std::int64_t M : {49, 750}) {
        std::vector<float> x(static_cast<std::size_t>(M * g1.K));
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = wave(static_cast<std::int64_t>(i) * 5 + 2, 2.0f);
        for (const char* set : {"avx2", "amx"})
            for (const bool nan : {false, true})
                for (const Activation act : {Activation::none, Activation::relu})
                    for (const int t : {1, 4}) {
                        foundation::environment::ScopedOverride force("ONDREL_GEMM_KERNELS", set);
                        if (gemmKernels() == GemmKernels::scalar) continue;
                        SCOPED_TRACE(std::string(set) + " / rows " + std::to_string(M) + " / threads " + std::to_string(t) +
                                     (nan ? " / NaN bias" : "") + (act == Activation::relu ? " / relu" : ""));
                        omp_set_num_threads(t);
                        bias1[3] = nan ? NAN : 0.25f;
                        auto hidden = std::make_shared<std::vector<float>>(static_cast<std::size_t>(M * g1.N));
                        float* h = hidden->data();
                        weightProduct(x.data(), M, *first.weight, bias1.data(), h, act, {nullptr, nullptr, hidden});
                        std::vector<float> found(static_cast<std::size_t>(M * g2.N)), taken(found.size());
                        weightProduct(h, M, *second.weight, bias2.data(), found.data());
                        weightProduct(h, M, *second.weight, bias2.data(), taken.data(), Activation::none, {hidden, nullptr, nullptr});
                        ASSERT_TRUE(sameBits(taken, found));
                        for (float& v : *hidden) v *= 3.0f;
                        const std::shared_ptr<const void> newOwner(h, [hidden](const void*) {});
                        weightProduct(h, M, *second.weight, bias2.data(), found.data());
                        weightProduct(h, M, *second.weight, bias2.data(), taken.data(), Activation::none, {newOwner, nullptr, nullptr});
                        ASSERT_TRUE(sameBits(taken, found));
                    }
    }
}

TEST(WeightKernels, ManyRowsSharedOutInTilesMatchTheReference) {
    // On several threads a many-row product is cut into tiles of rows and columns, each written into its place in
    // the output: shapes that leave a short last tile both ways (columns in 512s on 2 threads, 256s on 8), fp32
    // rows read in place with padding between them and fp16 rows widened first, with and without relu.
    struct Case {
        int threads;
        std::int64_t M, N;
    };
    const RestoreThreads threads;
    constexpr std::int64_t K = 21;
    for (const Case c : {Case{2, 400, 1100}, Case{8, 400, 600}}) {
        omp_set_num_threads(c.threads);
        const Geometry g{c.N, K, K};
        Built padded{base(g, Form::fp32, Map::none, (K + 2) * 4), {}};
        for (std::int64_t n = 0; n < c.N; ++n)
            for (std::int64_t k = 0; k < K; ++k) {
                const float v = wave(n * K + k, 0.5f);
                std::memcpy(bytesOf(*padded.weight) + n * (K + 2) * 4 + k * 4, &v, 4);
                padded.dense.push_back(v);
            }
        std::vector<float> x(static_cast<std::size_t>(c.M * K)), bias(static_cast<std::size_t>(c.N));
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = wave(static_cast<std::int64_t>(i) * 7 + 1, 1.5f);
        for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = wave(static_cast<std::int64_t>(i) + 99, 0.2f);
        for (const Built& b : {padded, floats(g, true)}) {
            std::vector<double> magnitude;
            const auto expected = product(x, c.M, b.dense, c.N, K, bias, magnitude);
            for (const Activation act : {Activation::none, Activation::relu}) {
                SCOPED_TRACE(std::string(b.weight->form == Form::fp16 ? "fp16" : "fp32") + " / threads " + std::to_string(c.threads) +
                             (act == Activation::relu ? " / relu" : ""));
                std::vector<float> y(expected.size(), NAN);
                weightProduct(x.data(), c.M, *b.weight, bias.data(), y.data(), act);
                for (std::size_t i = 0; i < y.size(); ++i) {
                    const float want = act == Activation::relu ? std::max(expected[i], 0.0f) : expected[i];
                    ASSERT_NEAR(y[i], want, 2e-6 * magnitude[i] + 1e-6) << "element " << i;
                }
            }
        }
    }
}

TEST(WeightKernels, ManyRowBlocksAddUpTheSameOnAnyThreadCount) {
    // Inner length over one pass with a tail that is not a whole vector (284 = 256 + 16 + 12), columns whose
    // last tile ends in a panel less than half full (590 on 3 threads: 4 x 128 and 78), two row tiles, fp32
    // rows read in place with padding, fp16 converted as packed (also without bias), and 8-bit codes widened
    // per block; with and without relu; on the blocked kernel and, where the CPU has them, the AMX tiles (370
    // rows = 11 x 32 + 18, 284 = 8 x 32 + 28 ending in part of a chunk, 590 columns in pieces with a
    // part-filled last tile). Each output of either sums in one order however the product is cut, so one
    // thread and three give the same bits (but fp32 rows on three threads without the tiles go to oneDNN's).
    // Last, more rows than one thread packs at once.
    const RestoreThreads threads;
    constexpr std::int64_t M = 370, N = 590, K = 284;
    const Geometry g{N, K, 71};
    Built padded{base(g, Form::fp32, Map::none, (K + 3) * 4), {}};
    for (std::int64_t n = 0; n < N; ++n)
        for (std::int64_t k = 0; k < K; ++k) {
            const float v = wave(n * K + k, 0.5f);
            std::memcpy(bytesOf(*padded.weight) + n * (K + 3) * 4 + k * 4, &v, 4);
            padded.dense.push_back(v);
        }
    std::vector<float> x(static_cast<std::size_t>(M * K)), bias(static_cast<std::size_t>(N)),
        zeros(bias.size(), 0.0f);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = wave(static_cast<std::int64_t>(i) * 7 + 1, 1.5f);
    for (std::size_t i = 0; i < bias.size(); ++i)
        bias[i] = wave(static_cast<std::int64_t>(i) + 99, 0.2f);
    const Built half = floats(g, true);
    const std::pair<Built, bool> cases[] = {
        {padded, true}, {half, true}, {half, false}, {codes(g, 8, true, Map::affine, 1, 71, 0), true}};
    for (const char* set : {"avx512", "amx"})
        for (const auto& [b, withBias] : cases) {
            foundation::environment::ScopedOverride force("ONDREL_GEMM_KERNELS", set);
            const bool tiles = std::string(set) == "amx";
            if (tiles && !gemm::amxFloatsUsable()) continue;
            // oneDNN's tiles (fp32 rows on three threads without AMX) may differ
            const bool blocked =
                gemmKernels() == GemmKernels::avx512 && (tiles || b.weight->form != Form::fp32);
            std::vector<double> magnitude;
            const auto expected = product(x, M, b.dense, N, K, withBias ? bias : zeros, magnitude);
            for (const Activation act : {Activation::none, Activation::relu}) {
                SCOPED_TRACE(std::string(set) + " / " +
                             (b.weight->form == Form::fp16   ? "fp16"
                              : b.weight->form == Form::fp32 ? "fp32"
                                                             : "int8") +
                             (withBias ? " / bias" : "") + (act == Activation::relu ? " / relu" : ""));
                std::vector<float> one(expected.size(), NAN), three(expected.size(), NAN);
                omp_set_num_threads(1);
                weightProduct(x.data(), M, *b.weight, withBias ? bias.data() : nullptr, one.data(), act);
                omp_set_num_threads(3);
                weightProduct(x.data(), M, *b.weight, withBias ? bias.data() : nullptr, three.data(), act);
                for (std::size_t i = 0; i < one.size(); ++i) {
                    const float want = act == Activation::relu ? std::max(expected[i], 0.0f) : expected[i];
                    ASSERT_NEAR(one[i], want, 2e-6 * magnitude[i] + 1e-6) << "element " << i;
                    if (blocked)
                        ASSERT_EQ(one[i], three[i]) << "element " << i;
                    else
                        ASSERT_NEAR(three[i], want, 2e-6 * magnitude[i] + 1e-6) << "element " << i;
                }
            }
        }
    const Geometry tall{40, 20, 20};
    const Built b = floats(tall, false);
    std::vector<float> xs(static_cast<std::size_t>(910 * 20)), tallBias(bias.begin(), bias.begin() + 40);
    for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = wave(static_cast<std::int64_t>(i) * 5 + 3, 1.0f);
    std::vector<double> magnitude;
    const auto expected = product(xs, 910, b.dense, 40, 20, tallBias, magnitude);
    std::vector<float> y(expected.size(), NAN);
    omp_set_num_threads(1);
    weightProduct(xs.data(), 910, *b.weight, tallBias.data(), y.data());
    for (std::size_t i = 0; i < y.size(); ++i)
        ASSERT_NEAR(y[i], expected[i], 2e-6 * magnitude[i] + 1e-6) << "element " << i;
}

TEST(WeightKernels, ManyRowProductsWithValuesTheTilesCannotSplitGiveTheBlockedKernelsResult) {
    // An infinite input or weight splits into an infinite part and a NaN one, so such products leave the AMX
    // tiles for the blocked kernel: a NaN and an infinity in an input row and in a weight row, the weight in
    // the last piece of columns (found after the first piece wrote its outputs), fp32 and fp16
    // rows, one thread and three, with relu. The outputs must be the blocked kernel's bit for bit, NaNs
    // included.
    if (!gemm::amxFloatsUsable()) GTEST_SKIP() << "no AMX tiles for floats here";
    const RestoreThreads threads;
    constexpr std::int64_t M = 40, N = 70, K = 300;
    std::vector<float> bias(static_cast<std::size_t>(N));
    for (std::size_t i = 0; i < bias.size(); ++i)
        bias[i] = wave(static_cast<std::int64_t>(i) + 5, 0.2f);
    struct Bad {
        const char* name;
        bool inWeight;
        float value;
    };
    for (const Bad bad : {Bad{"NaN input", false, NAN}, Bad{"infinite input", false, INFINITY},
                          Bad{"NaN weight", true, NAN}, Bad{"infinite weight", true, -INFINITY}})
        for (const bool half : {false, true})
            for (const Activation act : {Activation::none, Activation::relu}) {
                SCOPED_TRACE(std::string(bad.name) + (half ? " / fp16" : " / fp32") +
                             (act == Activation::relu ? " / relu" : ""));
                Built b = floats({N, K, K}, half);
                std::vector<float> x(static_cast<std::size_t>(M * K));
                for (std::size_t i = 0; i < x.size(); ++i)
                    x[i] = wave(static_cast<std::int64_t>(i) * 3 + 2, 1.0f);
                if (bad.inWeight) {
                    std::uint8_t* at = bytesOf(*b.weight) + 65 * b.weight->rowBytes + 290 * (half ? 2 : 4);
                    const std::uint16_t h = floatToHalf(bad.value);
                    if (half)
                        std::memcpy(at, &h, 2);
                    else
                        std::memcpy(at, &bad.value, 4);
                } else {
                    x[37 * K + 200] = bad.value;
                }
                const auto run = [&](const char* set, int t) {
                    foundation::environment::ScopedOverride force("ONDREL_GEMM_KERNELS", set);
                    omp_set_num_threads(t);
                    std::vector<float> y(static_cast<std::size_t>(M * N), 0.5f);
                    weightProduct(x.data(), M, *b.weight, bias.data(), y.data(), act);
                    return y;
                };
                const std::vector<float> blocked = run("avx512", 1);
                // The value reached the outputs of its row or column (relu gives 0 for NaN and -inf).
                const std::size_t hit = bad.inWeight ? 3 * N + 65 : 37 * N + 3;
                if (act == Activation::none) {
                    ASSERT_FALSE(std::isfinite(blocked[hit]));
                }
                for (const int t : {1, 3}) {
                    const std::vector<float> tiles = run("amx", t);
                    ASSERT_EQ(std::memcmp(tiles.data(), blocked.data(), blocked.size() * 4), 0)
                        << t << " threads";
                }
            }
}

TEST(WeightKernels, FewRowCodesOnTheTilesMatchTheReferenceOnAnyThreadCount) {
    // Few rows of 8-bit codes with a scale per row on the AMX tiles, the inputs cut into 7-bit digits on the
    // integer tiles (2 to 16 rows: one tile of digit columns to six). Signed codes with and without zero points
    // and unsigned ones with zero points far from 0. Shapes: N and K short of whole tiles (37 x 58, part of one
    // chunk), and one shared out among the threads (1100 = 17 x 64 + 12) with the last block of rows part-filled
    // (150 = 9 x 16 + 6). The outputs match the double-precision product and give the same bits on one thread and
    // three; weightProduct gives the digits' bits.
    if (!gemm::amxFloatsUsable()) GTEST_SKIP() << "no AMX tiles here";
    const RestoreThreads threads;
    const auto farZeroPoints = [](Built b) {
        PackedWeight& w = *b.weight;
        for (std::size_t i = 0; i < w.offset.size(); ++i) w.offset[i] = static_cast<float>(100 + 37 * i % 60);
        for (std::int64_t n = 0; n < w.N; ++n)
            for (std::int64_t k = 0; k < w.K; ++k)
                b.dense[static_cast<std::size_t>(n * w.K + k)] =
                    w.scale[static_cast<std::size_t>(n)] * (static_cast<float>(w.code(n, k)) - w.offset[static_cast<std::size_t>(n)]);
        return b;
    };
    const std::pair<const char*, std::function<Built(const Geometry&)>> forms[] = {
        {"int8 symmetric", [](const Geometry& g) { return symmetric(codes(g, 8, true, Map::affine, 1, g.K, 0)); }},
        {"int8 with zero points", [](const Geometry& g) { return codes(g, 8, true, Map::affine, 1, g.K, 0); }},
        {"uint8 with zero points", [&](const Geometry& g) { return farZeroPoints(codes(g, 8, false, Map::affine, 1, g.K, 0)); }},
    };
    for (const Geometry& g : {Geometry{37, 58, 58}, Geometry{150, 1100, 1100}})
        for (const auto& [name, build] : forms) {
            const Built b = build(g);
            for (const std::int64_t M : {2, 7, 8, 13, 16})
                for (const Activation act : {Activation::none, Activation::relu}) {
                    SCOPED_TRACE(std::string(name) + " / N " + std::to_string(g.N) + " K " + std::to_string(g.K) +
                                 " / rows " + std::to_string(M) + (act == Activation::relu ? " / relu" : ""));
                    std::vector<float> x(static_cast<std::size_t>(M * g.K)), bias(static_cast<std::size_t>(g.N));
                    for (std::size_t i = 0; i < x.size(); ++i) x[i] = wave(static_cast<std::int64_t>(i) * 7 + 1, 1.5f);
                    for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = wave(static_cast<std::int64_t>(i) + 99, 0.2f);
                    std::vector<double> magnitude;
                    const auto expected = product(x, M, b.dense, g.N, g.K, bias, magnitude);
                    ASSERT_TRUE(gemm::amxDigitsProductRuns(gemm::avx512Kernels(), *b.weight, M));
                    std::vector<float> one(expected.size(), NAN), three(expected.size(), NAN), viaProduct(expected.size(), NAN);
                    omp_set_num_threads(1);
                    ASSERT_TRUE(gemm::amxDigitsProduct(x.data(), M, *b.weight, bias.data(), act, one.data()));
                    omp_set_num_threads(3);
                    ASSERT_TRUE(gemm::amxDigitsProduct(x.data(), M, *b.weight, bias.data(), act, three.data()));
                    ASSERT_EQ(std::memcmp(one.data(), three.data(), one.size() * 4), 0);
                    weightProduct(x.data(), M, *b.weight, bias.data(), viaProduct.data(), act);
                    ASSERT_EQ(std::memcmp(one.data(), viaProduct.data(), one.size() * 4), 0);
                    for (std::size_t i = 0; i < one.size(); ++i) {
                        const float want = act == Activation::relu ? std::max(expected[i], 0.0f) : expected[i];
                        ASSERT_NEAR(one[i], want, 2e-6 * magnitude[i] + 1e-6) << "element " << i;
                    }
                }
        }
}

TEST(WeightKernels, FewRowDigitsKeepEveryInputRowToItsOwnScale) {
    // Each input row is cut into digits against a power of two of its own, so rows far apart in size, a row of
    // zeros and one whose largest input is subnormal all come out within fp32 rounding of the double-precision
    // product (no bias, so that tiny outputs are checked too). One row holds a large input whose weights are all
    // zero beside inputs 2^-25 of it: the tiny inputs alone make its outputs, and too few digits lose them.
    // Shared out (150 x 1100) on one thread and three, the same bits; weightProduct takes this path.
    if (!gemm::amxFloatsUsable()) GTEST_SKIP() << "no AMX tiles here";
    const RestoreThreads threads;
    const Geometry g{150, 1100, 1100};
    Built b = symmetric(codes(g, 8, true, Map::affine, 1, g.K, 0));
    for (std::int64_t n = 0; n < g.N; ++n) { // input 0's weights zero
        bytesOf(*b.weight)[n * b.weight->rowBytes] = 0;
        b.dense[static_cast<std::size_t>(n * g.K)] = 0.0f;
    }
    const float rowScales[] = {1.0f, 0.0f /* large and tiny */, 0.0f /* zeros */, 1e-39f, 1e5f, 1e-5f, 3e-3f};
    constexpr std::int64_t M = 7;
    ASSERT_TRUE(gemm::amxDigitsProductRuns(gemm::avx512Kernels(), *b.weight, M));
    std::vector<float> x(static_cast<std::size_t>(M * g.K)), bias(static_cast<std::size_t>(g.N), 0.0f);
    for (std::int64_t m = 0; m < M; ++m)
        for (std::int64_t k = 0; k < g.K; ++k) x[static_cast<std::size_t>(m * g.K + k)] = wave(m * g.K + k, rowScales[m]);
    x[1 * g.K] = 30000.0f;
    for (std::int64_t k = 1; k < g.K; ++k) x[static_cast<std::size_t>(g.K + k)] = wave(k * 3 + 1, 1e-3f);
    std::vector<double> magnitude;
    const auto expected = product(x, M, b.dense, g.N, g.K, bias, magnitude);
    std::vector<float> one(expected.size(), NAN), three(expected.size(), NAN), viaProduct(expected.size(), NAN);
    omp_set_num_threads(1);
    ASSERT_TRUE(gemm::amxDigitsProduct(x.data(), M, *b.weight, bias.data(), Activation::none, one.data()));
    omp_set_num_threads(3);
    ASSERT_TRUE(gemm::amxDigitsProduct(x.data(), M, *b.weight, bias.data(), Activation::none, three.data()));
    weightProduct(x.data(), M, *b.weight, bias.data(), viaProduct.data());
    ASSERT_EQ(std::memcmp(one.data(), three.data(), one.size() * 4), 0);
    ASSERT_EQ(std::memcmp(one.data(), viaProduct.data(), one.size() * 4), 0);
    for (std::size_t i = 0; i < one.size(); ++i) {
        ASSERT_NEAR(one[i], expected[i], 2e-6 * magnitude[i] + 1e-44) << "row " << i / g.N << " element " << i % g.N;
        if (i / g.N == 2) {
            ASSERT_EQ(one[i], 0.0f);
        }
    }
}

TEST(WeightKernels, FewRowCodesTheTilesCannotTakeExactlyGiveTheStoredRowKernelsResult) {
    // A NaN or an infinity in the inputs, and a zero point that is not a whole number, send the product to the
    // stored-row kernels: the outputs are theirs bit for bit, on one thread and three, from 2 input rows (one
    // tile of digit columns) to 16 (six). An input near the largest float and a negative whole zero point, which
    // the digits take, give their result.
    if (!gemm::amxFloatsUsable()) GTEST_SKIP() << "no AMX tiles here";
    const RestoreThreads threads;
    constexpr std::int64_t N = 70, K = 300;
    std::vector<float> bias(static_cast<std::size_t>(N));
    for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = wave(static_cast<std::int64_t>(i) + 5, 0.2f);
    struct Case {
        const char* name;
        float input;  // put at row 1, element 200
        float offset; // of row 65 (0: as built)
        bool digits;  // the digits take it
    };
    for (const std::int64_t M : {2, 8, 9, 16})
        for (const Case c : {Case{"NaN input", NAN, 0.0f, false}, Case{"infinite input", -INFINITY, 0.0f, false},
                             Case{"zero point 2.5", 1.0f, 2.5f, false}, Case{"input near the largest float", 3.4e38f, 0.0f, true},
                             Case{"zero point -2", 1.0f, -2.0f, true}}) {
            SCOPED_TRACE(std::string(c.name) + " / rows " + std::to_string(M));
            Built b = codes({N, K, K}, 8, false, Map::affine, 1, K, 0);
            for (float& o : b.weight->offset) o = 3.0f;
            if (c.offset != 0.0f) b.weight->offset[65] = c.offset;
            std::vector<float> x(static_cast<std::size_t>(M * K));
            for (std::size_t i = 0; i < x.size(); ++i) x[i] = wave(static_cast<std::int64_t>(i) * 3 + 2, 1.0f);
            x[1 * K + 200] = c.input;
            std::vector<float> y(static_cast<std::size_t>(M * N));
            ASSERT_TRUE(gemm::amxDigitsProductRuns(gemm::avx512Kernels(), *b.weight, M));
            ASSERT_EQ(gemm::amxDigitsProduct(x.data(), M, *b.weight, bias.data(), Activation::none, y.data()), c.digits);
            if (c.digits) continue;
            const auto run = [&](const char* set, int t) {
                foundation::environment::ScopedOverride force("ONDREL_GEMM_KERNELS", set);
                omp_set_num_threads(t);
                std::vector<float> out(static_cast<std::size_t>(M * N), 0.5f);
                weightProduct(x.data(), M, *b.weight, bias.data(), out.data());
                return out;
            };
            const std::vector<float> stored = run("avx512", 1);
            for (const int t : {1, 3}) {
                const std::vector<float> out = run("amx", t);
                ASSERT_EQ(std::memcmp(out.data(), stored.data(), stored.size() * 4), 0) << t << " threads";
            }
        }
}
