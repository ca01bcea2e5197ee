// The runtime's transcendental kernels (element-wise functions, activations, softmax, layer norm) against a
// double-precision reference over a table of awkward values, within the bounds VectorMath states.
#include "Platform/Accelerate/VectorMath.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/ThreadPolicy.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/MILModelBuilder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <tuple>
#include <vector>

using namespace coreml;
using ondrel::test::MILModelBuilder;

namespace {

// Used as the direction for nextafter in ulps and as the masking value in the softmax tests.
constexpr float kInf = std::numeric_limits<float>::infinity();

// The edge values are signed zeros, the smallest subnormal, a subnormal near 1e-40, a value near
// the smallest normal float, both infinities, NaN, points past exp's overflow and underflow, and
// large magnitudes. The sweep adds 55 points from -11.1 to about 10.88 in steps of 0.407.
std::vector<float> table() {
    std::vector<float> v = {0.0f, -0.0f, 1e-45f, -1e-40f, 1.2e-38f, kInf, -kInf, std::numeric_limits<float>::quiet_NaN(),
                            88.5f, -90.0f, -104.0f, 1e4f, -1e4f, 0.5f, -3.25f, 7.0f, -12.0f, 30.0f};
    for (int i = -300; i <= 300; i += 11) v.push_back(static_cast<float>(i) * 0.037f);
    return v;
}

// Double-precision logistic function, used as the reference for sigmoid, silu and both gelu
// approximations.
double sigmoidRef(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Measures the error in units of the last place of the float nearest the exact value. NaN must be
// met with NaN. An exact value that rounds to infinity needs the same signed infinity, since ==
// compares the sign. The ulp is floored at denorm_min so that an exact zero still has a unit. For
// example, an exact 1.0 has an ulp of 2^-23 ≈ 1.19e-7, so being off by 2.4e-7 counts as 2 ulps.
double ulps(float got, double exact) {
    if (std::isnan(exact)) return std::isnan(got) ? 0 : 1e9;
    const float nearest = static_cast<float>(exact);
    if (std::isinf(nearest)) return got == nearest ? 0 : 1e9;
    const double ulp = std::max<double>(std::nextafter(std::fabs(nearest), kInf) - std::fabs(nearest),
                                        std::numeric_limits<float>::denorm_min());
    return std::fabs(static_cast<double>(got) - exact) / ulp;
}

// Estimates the relative condition number |x f'(x) / f(x)| by a forward difference with a relative
// step of 1e-6. It gives 0 where f(x) is zero or not finite, or where x is 0. For exp the
// condition number is |x|, so at x = 10 it is about 10.
double conditionOf(double (*f)(double), double x) {
    const double fx = f(x);
    if (fx == 0 || !std::isfinite(fx) || x == 0) return 0;
    return std::fabs((f(x * (1 + 1e-6)) - fx) / (fx * 1e-6));
}

} // namespace

// Each case builds a one-op MIL model over a vector of the table's length, runs one prediction,
// and compares every output with the double reference.
TEST(ActivationAccuracy, ElementWiseKernelsStayWithinTheirUlpBounds) {
    // bound is the allowance in ulps. composite marks functions built from float-rounded inner
    // steps, which get an extra allowance proportional to the condition number.
    struct Case {
        const char* op;
        const char* mode; // gelu's mode, or nullptr
        double (*exact)(double);
        double bound;
        bool composite;
    };
    const Case cases[] = {
        {"exp", nullptr, [](double x) { return std::exp(x); }, 1, false},
        {"tanh", nullptr, [](double x) { return std::tanh(x); }, 1, false},
        {"erf", nullptr, [](double x) { return std::erf(x); }, 1, false},
        {"sin", nullptr, [](double x) { return std::sin(x); }, 1, false},
        {"sigmoid", nullptr, sigmoidRef, 3, true},
        {"silu", nullptr, [](double x) { return x * sigmoidRef(x); }, 4, true},
        {"gelu", "EXACT", [](double x) { return 0.5 * x * std::erfc(-x / std::sqrt(2.0)); }, 4, true},
        {"gelu", "TANH_APPROXIMATION", [](double x) { return x * sigmoidRef(2 * 0.7978845608028654 * (x + 0.044715 * x * x * x)); }, 4, true},
        {"gelu", "SIGMOID_APPROXIMATION", [](double x) { return x * sigmoidRef(1.702 * x); }, 4, true},
    };
    const std::vector<float> x = table();
    const auto n = static_cast<std::int64_t>(x.size());
    // Holds the compiled models that this test writes.
    foundation::ScopedTemporaryDirectory dir("ondrel-activation-accuracy");
    for (const auto& c : cases) {
        MILModelBuilder b;
        auto in = b.input("x", "fp32", {n});
        MILModelBuilder::Args args{{"x", in}};
        // Only the gelu cases carry a mode; the other ops get just their input.
        if (c.mode) args.push_back({"mode", b.s(c.mode)});
        b.output(b.op(c.op, "y", args, "fp32", {n}));
        // Adding the mode to the file name keeps the three gelu models apart, as in
        // geluTANH_APPROXIMATION.mlmodelc.
        const auto model = MLModel::load(b.write(dir.path() / (std::string(c.op) + (c.mode ? c.mode : "") + ".mlmodelc")));
        const auto out = model->prediction(MLDictionaryFeatureProvider({{"x", makeArray({n}, MLMultiArrayDataType::float32, x)}}));
        const std::vector<float> y = readFloats(*multiArrayFeature(*out, "y"));
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double exact = c.exact(x[i]);
            // At x = -10, sigmoid's condition number is |x(1 - σ(x))| ≈ 10, so the allowance
            // becomes 3 + 2·10 = 23 ulps.
            const double allowed = c.bound + (c.composite ? 2 * conditionOf(c.exact, x[i]) : 0);
            EXPECT_LE(ulps(y[i], exact), allowed) << c.op << (c.mode ? c.mode : "") << "(" << x[i] << ") = " << y[i] << ", exact " << exact;
        }
    }
}

TEST(ActivationAccuracy, SoftmaxAndLayerNormRowsMatchDoubleReferences) {
    // Rows of 7 (a vector tail) and 40 values, including huge logits and a row of equal values.
    const std::int64_t rows = 4, cols = 40;
    std::vector<float> x(static_cast<std::size_t>(rows * cols));
    // The first row is scaled by 80, giving logits up to about ±80. The other rows stay within ±3.
    for (std::int64_t i = 0; i < rows * cols; ++i) x[static_cast<std::size_t>(i)] = std::sin(static_cast<float>(i) * 0.7f) * (i < cols ? 80.0f : 3.0f);
    // In this row softmax gives 1/40 everywhere. Its variance is zero, so layer norm's reference
    // is 0 / sqrt(1e-5) = 0.
    for (std::int64_t c = 0; c < cols; ++c) x[static_cast<std::size_t>(3 * cols + c)] = 0.25f;
    MILModelBuilder b;
    auto in = b.input("x", "fp32", {rows, cols});
    b.output(b.op("softmax", "s", {{"x", in}, {"axis", b.i(-1)}}, "fp32", {rows, cols}));
    // No gamma or beta is given, and epsilon matches the 1e-5 used in the reference below.
    b.output(b.op("layer_norm", "l", {{"x", in}, {"axes", b.ints({-1})}, {"epsilon", b.f(1e-5f)}}, "fp32", {rows, cols}));
    foundation::ScopedTemporaryDirectory dir("ondrel-softmax-accuracy");
    const auto model = MLModel::load(b.write(dir.path() / "rows.mlmodelc"));
    const auto out = model->prediction(MLDictionaryFeatureProvider({{"x", makeArray({rows, cols}, MLMultiArrayDataType::float32, x)}}));
    const auto s = readFloats(*multiArrayFeature(*out, "s"));
    const auto l = readFloats(*multiArrayFeature(*out, "l"));
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* row = x.data() + r * cols;
        // Double reference per row: the max, a sum of exponentials shifted by that max, the mean,
        // and the population variance, which divides by cols.
        double mx = -1e300, sum = 0, mean = 0, var = 0;
        for (std::int64_t c = 0; c < cols; ++c) mx = std::max(mx, static_cast<double>(row[c]));
        for (std::int64_t c = 0; c < cols; ++c) sum += std::exp(row[c] - mx), mean += row[c];
        mean /= cols;
        for (std::int64_t c = 0; c < cols; ++c) var += (row[c] - mean) * (row[c] - mean);
        var /= cols;
        for (std::int64_t c = 0; c < cols; ++c) {
            const std::size_t i = static_cast<std::size_t>(r * cols + c);
            // exp within 1 ulp, the sum and the scaling add a few more, and the float difference x - max costs
            // the exponential's condition number |x - max|; probabilities below 1e-30 vanish alike
            const double p = std::exp(row[c] - mx) / sum;
            if (p > 1e-30) {
                // For a value 50 below the row max the allowance is 4 + 100 = 104 ulps.
                EXPECT_LE(ulps(s[i], p), 4 + 2 * std::fabs(row[c] - mx)) << r << "," << c;
            }
            // The tolerance is 2e-6 relative to the normalised value plus 2e-6 absolute.
            EXPECT_NEAR(l[i], (row[c] - mean) / std::sqrt(var + 1e-5), 2e-6 * (1 + std::fabs((row[c] - mean) / std::sqrt(var + 1e-5)))) << r << "," << c;
        }
    }
}

TEST(ActivationAccuracy, LayerNormRowsGiveTheBitsOfTheirArithmetic) {
    // Whatever the vector width the rows are normalised in, each value has the bits of the same arithmetic: the
    // sums in 16 float lanes, the values past the last whole 16 and then the lanes added in double, and
    // ((x - mean) · inv) · gamma + beta rounded step by step. Rows shorter than 16, of whole vectors, and with a
    // tail; with gamma and beta, and with beta alone; 7 rows, which the kernel takes 4 and 3 at a time, or on several
    // threads a row a thread (7 x 1027).
    for (const auto& [cols, threads] : std::vector<std::pair<std::int64_t, int>>{{7, 1}, {32, 1}, {1027, 1}, {32, 4}, {1027, 4}}) {
        for (const bool withGamma : {true, false}) {
            SCOPED_TRACE(std::to_string(cols) + (withGamma ? " values, gamma and beta" : " values, beta alone") + " on " +
                         std::to_string(threads) + (threads == 1 ? " thread" : " threads"));
            // Built from the case's thread count and alive until the end of this iteration, around
            // the model's prediction.
            const ThreadCountScope scope(threads);
            constexpr std::int64_t rows = 7;
            std::vector<float> x(static_cast<std::size_t>(rows * cols)), gamma(static_cast<std::size_t>(cols)),
                beta(static_cast<std::size_t>(cols));
            // Inputs lie roughly in [-4.7, 5.3], so the mean is not zero.
            for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<float>(i) * 0.37f) * 5.0f + 0.3f;
            for (std::size_t i = 0; i < gamma.size(); ++i) {
                gamma[i] = 0.5f + std::cos(static_cast<float>(i) * 0.11f);
                // beta cycles through 13 values from -0.05 to 0.07.
                beta[i] = 0.01f * static_cast<float>(i % 13) - 0.05f;
            }
            MILModelBuilder b;
            MILModelBuilder::Args args{{"x", b.input("x", "fp32", {rows, cols})}, {"axes", b.ints({-1})},
                                       {"beta", b.constant("beta", "fp32", {cols}, beta)}, {"epsilon", b.f(1e-5f)}};
            // gamma is passed only in the gamma cases, and the reference below skips the multiply
            // without it.
            if (withGamma) args.push_back({"gamma", b.constant("gamma", "fp32", {cols}, gamma)});
            b.output(b.op("layer_norm", "l", args, "fp32", {rows, cols}));
            foundation::ScopedTemporaryDirectory dir("ondrel-layer-norm-bits");
            const auto model = MLModel::load(b.write(dir.path() / "rows.mlmodelc"));
            const auto out = model->prediction(MLDictionaryFeatureProvider({{"x", makeArray({rows, cols}, MLMultiArrayDataType::float32, x)}}));
            const auto l = readFloats(*multiArrayFeature(*out, "l"));
            for (std::int64_t r = 0; r < rows; ++r) {
                const float* row = x.data() + r * cols;
                // Sums in the order the bits depend on: 16 float accumulators over whole blocks,
                // then the tail added in double, then the lanes. With 1027 values, k stops at 1024
                // after 64 blocks, values 1024 to 1026 go into s, and then the 16 lanes are added.
                const auto laneSum = [&](const auto& term) {
                    float lanes[16] = {};
                    std::int64_t k = 0;
                    for (; k + 16 <= cols; k += 16)
                        for (int j = 0; j < 16; ++j) lanes[j] += term(k + j);
                    double s = 0;
                    for (; k < cols; ++k) s += term(k);
                    for (const float v : lanes) s += v;
                    return s;
                };
                // The mean is rounded to float before the variance pass, so each deviation d below
                // is a float difference.
                const float mean = static_cast<float>(laneSum([&](std::int64_t k) { return row[k]; }) / static_cast<double>(cols));
                const double var = laneSum([&](std::int64_t k) {
                                       // d·d is formed and accumulated in float lanes, just as the
                                       // sum of the values was.
                                       const float d = row[k] - mean;
                                       return d * d;
                                   }) / static_cast<double>(cols);
                // The float epsilon is widened to double, and the inverse square root is taken in
                // double before being rounded to float.
                const float inv = static_cast<float>(1.0 / std::sqrt(var + 1e-5f));
                for (std::int64_t c = 0; c < cols; ++c) {
                    // Each step rounds to float in this order. Grouping the steps differently can
                    // change the last bit and fail the exact comparison.
                    float v = (row[c] - mean) * inv;
                    if (withGamma) v *= gamma[static_cast<std::size_t>(c)];
                    v += beta[static_cast<std::size_t>(c)];
                    ASSERT_EQ(l[static_cast<std::size_t>(r * cols + c)], v) << r << "," << c;
                }
            }
        }
    }
}

TEST(ActivationAccuracy, SoftmaxRowsGiveTheBitsOfTheirArithmetic) {
    // Each row: x - max in float, vexp, the sum in 16 float lanes then added in double with the values past the
    // last whole 16, and every exp times the float of 1 / sum. The scores come from an op, so softmax may write
    // over them; where an op after it still reads them ("kept"), they must come through unchanged. Rows are taken
    // a few at a time: one row, a group and a remainder, and enough rows for several threads to share, on 1 and 4.
    for (const auto& [cols, rows, threads] : std::vector<std::tuple<std::int64_t, std::int64_t, int>>{
             {7, 3, 1}, {40, 3, 1}, {188, 3, 1}, {7, 1, 1}, {188, 9, 1}, {188, 9, 4}, {37, 1503, 1}, {37, 1503, 4}, {188, 1503, 4}}) {
        for (const bool kept : {false, true}) {
            SCOPED_TRACE(std::to_string(rows) + " rows of " + std::to_string(cols) + " values on " + std::to_string(threads) +
                         (threads == 1 ? " thread" : " threads") + (kept ? ", scores read again" : ""));
            const ThreadCountScope scope(threads);
            std::vector<float> x(static_cast<std::size_t>(rows * cols));
            // Values lie within ±6 before the +0.5 from the add op.
            for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<float>(i) * 0.37f) * 6.0f;
            // Masked scores in every third row past the first: every third value -inf.
            for (std::int64_t r = 1; r < rows; r += 3)
                for (std::int64_t c = 0; c < cols; c += 3) x[static_cast<std::size_t>(r * cols + c)] = -std::numeric_limits<float>::infinity();
            MILModelBuilder b;
            // Softmax reads the output of an add rather than the model input, so its input is a
            // buffer that an op produced.
            const auto scores = b.op("add", "scores", {{"x", b.input("x", "fp32", {rows, cols})}, {"y", b.f(0.5f)}}, "fp32", {rows, cols});
            b.output(b.op("softmax", "s", {{"x", scores}, {"axis", b.i(-1)}}, "fp32", {rows, cols}));
            // The second op reads scores after softmax, so scores must still hold the add's values
            // at that point.
            if (kept) b.output(b.op("add", "twice", {{"x", scores}, {"y", scores}}, "fp32", {rows, cols}));
            foundation::ScopedTemporaryDirectory dir("ondrel-softmax-bits");
            const auto model = MLModel::load(b.write(dir.path() / "rows.mlmodelc"));
            const auto out = model->prediction(MLDictionaryFeatureProvider({{"x", makeArray({rows, cols}, MLMultiArrayDataType::float32, x)}}));
            const auto s = readFloats(*multiArrayFeature(*out, "s"));
            for (std::int64_t r = 0; r < rows; ++r) {
                std::vector<float> row(x.begin() + r * cols, x.begin() + (r + 1) * cols);
                // Repeats the model's add in float.
                for (float& v : row) v += 0.5f;
                // Every row has unmasked values, so the max is finite and the masked entries
                // become exp(-inf) = 0.
                const float mx = *std::max_element(row.begin(), row.end());
                for (float& v : row) v -= mx;
                // The reference uses the library's own vexp, so the exponentials match the
                // kernel's bit for bit.
                vdsp::vexp(row.data(), row.data(), row.size());
                float lanes[16] = {};
                std::int64_t k = 0;
                for (; k + 16 <= cols; k += 16)
                    for (int j = 0; j < 16; ++j) lanes[j] += row[static_cast<std::size_t>(k + j)];
                // Here the lanes are added before the tail, the reverse of laneSum in the
                // layer-norm test, because the bits follow the order of the additions.
                double total = 0;
                for (const float v : lanes) total += v;
                for (; k < cols; ++k) total += row[static_cast<std::size_t>(k)];
                // The reciprocal is taken in double and rounded once, and then each share is a
                // single float multiply.
                const float inv = static_cast<float>(1.0 / total);
                for (std::int64_t c = 0; c < cols; ++c)
                    ASSERT_EQ(s[static_cast<std::size_t>(r * cols + c)], row[static_cast<std::size_t>(c)] * inv) << r << "," << c;
            }
            if (kept) {
                const auto twice = readFloats(*multiArrayFeature(*out, "twice"));
                // If softmax had overwritten scores in place, twice would come out doubled from
                // the shares rather than from the add's output.
                for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(twice[i], (x[i] + 0.5f) + (x[i] + 0.5f)) << i;
            }
        }
    }
}

TEST(ActivationAccuracy, LargestShareHasTheBitsOfSoftmaxThenReduceMax) {
    // reduce_max over a softmax that nothing else reads is found without the shares; it must give what the two
    // ops give (the softmax kept as an output as well, so not fused), rows with infinities and NaNs included.
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    // 8193 values make 512 whole 16-lane blocks plus one extra value.
    for (const std::int64_t cols : {7, 40, 8193}) {
        for (const bool keep : {false, true}) {
            SCOPED_TRACE(std::to_string(cols) + (keep ? " values, dims kept" : " values"));
            std::vector<std::vector<float>> rows;
            // The three base rows have different frequencies and amplitudes of 6, 12 and 18.
            for (int r = 0; r < 3; ++r) {
                rows.emplace_back(static_cast<std::size_t>(cols));
                for (std::int64_t c = 0; c < cols; ++c)
                    rows.back()[static_cast<std::size_t>(c)] = std::sin(static_cast<float>(c * (r + 2)) * 0.37f) * 6.0f * static_cast<float>(r + 1);
            }
            // The next four rows are a copy with -inf at column 1, a copy with +inf in the last
            // column, a copy with NaN in the middle, and a row that is all -inf. Whatever the two
            // paths give for these rows, they must agree bit for bit.
            rows.push_back(rows[0]), rows.back()[1] = -kInf;
            rows.push_back(rows[1]), rows.back()[cols - 1] = kInf;
            rows.push_back(rows[2]), rows.back()[cols / 2] = kNaN;
            rows.push_back(std::vector<float>(static_cast<std::size_t>(cols), -kInf));
            const auto count = static_cast<std::int64_t>(rows.size());
            std::vector<float> x;
            for (const auto& row : rows) x.insert(x.end(), row.begin(), row.end());
            // sharesToo also makes shares a model output. That gives the softmax a second reader
            // and forces the unfused softmax-then-reduce_max path.
            const auto largest = [&](bool sharesToo) {
                MILModelBuilder b;
                const auto scores = b.op("add", "scores", {{"x", b.input("x", "fp32", {count, cols})}, {"y", b.f(0.5f)}}, "fp32", {count, cols});
                const auto shares = b.op("softmax", "shares", {{"x", scores}, {"axis", b.i(-1)}}, "fp32", {count, cols});
                // reduce_max runs over axis 1, the values in each row. keep_dims chooses an output
                // shape of {count, 1} or {count}.
                b.output(b.op("reduce_max", "largest", {{"x", shares}, {"axes", b.ints({1})}, {"keep_dims", b.b(keep)}}, "fp32",
                              keep ? std::vector<std::int64_t>{count, 1} : std::vector<std::int64_t>{count}));
                if (sharesToo) b.output(shares);
                foundation::ScopedTemporaryDirectory dir("ondrel-softmax-max");
                const auto model = MLModel::load(b.write(dir.path() / "rows.mlmodelc"));
                const auto out = model->prediction(MLDictionaryFeatureProvider({{"x", makeArray({count, cols}, MLMultiArrayDataType::float32, x)}}));
                const auto values = multiArrayFeature(*out, "largest");
                EXPECT_EQ(values->shape(), keep ? std::vector<std::int64_t>({count, 1}) : std::vector<std::int64_t>({count}));
                std::vector<std::uint32_t> bits;
                // Comparing raw bits lets NaN results match each other and tells -0 from +0, which
                // float equality would not.
                for (float v : readFloats(*values)) bits.push_back(std::bit_cast<std::uint32_t>(v));
                return bits;
            };
            // Both models must give identical bits for every row.
            EXPECT_EQ(largest(false), largest(true));
        }
    }
}
