#include "Platform/Accelerate/VectorMath.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using vdsp::ArrayFunction;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Distance in units in the last place of the float nearest to the exact value; infinities and NaN must match.
double ulpError(float got, double exact) {
    if (std::isnan(exact)) return std::isnan(got) ? 0 : 1e9;
    if (std::isinf(exact)) return got == static_cast<float>(exact) ? 0 : 1e9;
    const float nearest = static_cast<float>(exact);
    if (std::isinf(nearest)) return std::isinf(got) && std::signbit(got) == std::signbit(nearest) ? 0 : 1e9; // overflows to inf
    const double ulp = std::nextafter(std::fabs(nearest), kInf) - std::fabs(nearest);
    const double smallest = std::numeric_limits<float>::denorm_min();
    return std::fabs(static_cast<double>(got) - exact) / std::max(ulp, smallest);
}

double sigmoidRef(double x) { return 1.0 / (1.0 + std::exp(-x)); }

struct Function {
    const char* name;
    ArrayFunction vdsp::VectorMathKernels::*member;
    double (*exact)(double);
    double ulps;
    bool composite; // its inner products are rounded to float: allow for the condition number too
};

// |x f'(x) / f(x)|: how many ulps of the result one ulp of rounding in an inner argument can move.
double condition(double (*f)(double), double x) {
    const double fx = f(x);
    if (fx == 0 || !std::isfinite(fx) || x == 0) return 0;
    const double h = 1e-6;
    return std::fabs((f(x * (1 + h)) - fx) / (fx * h));
}

const Function kFunctions[] = {
    {"exp", &vdsp::VectorMathKernels::exp, [](double x) { return std::exp(x); }, 1.0, false},
    {"log", &vdsp::VectorMathKernels::log, [](double x) { return std::log(x); }, 1.0, false},
    {"sin", &vdsp::VectorMathKernels::sin, [](double x) { return std::sin(x); }, 1.0, false},
    {"cos", &vdsp::VectorMathKernels::cos, [](double x) { return std::cos(x); }, 1.0, false},
    {"tanh", &vdsp::VectorMathKernels::tanh, [](double x) { return std::tanh(x); }, 1.0, false},
    {"erf", &vdsp::VectorMathKernels::erf, [](double x) { return std::erf(x); }, 1.0, false},
    {"sigmoid", &vdsp::VectorMathKernels::sigmoid, sigmoidRef, 3.0, true},
    {"silu", &vdsp::VectorMathKernels::silu, [](double x) { return x * sigmoidRef(x); }, 4.0, true},
    {"gelu", &vdsp::VectorMathKernels::gelu, [](double x) { return 0.5 * x * std::erfc(-x / std::sqrt(2.0)); }, 4.0, true},
    // 0.5 x (1 + tanh z) written as x sigmoid(2 z), which does not cancel for negative x
    {"geluTanh", &vdsp::VectorMathKernels::geluTanh,
     [](double x) { return x * sigmoidRef(2 * std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)); }, 4.0, true},
    {"geluSigmoid", &vdsp::VectorMathKernels::geluSigmoid, [](double x) { return x * sigmoidRef(1.702 * x); }, 4.0, true},
};

// Edge values and a sweep: signed zeros, subnormals, infinities, NaN, values near overflow and underflow.
std::vector<float> inputs() {
    std::vector<float> v = {0.0f, -0.0f, 1e-45f, -1e-45f, 1e-40f, -1e-40f, 1.17549435e-38f, kInf, -kInf, kNaN,
                            88.0f, 88.7f, 89.0f, -87.0f, -103.0f, -104.0f, 1e10f, -1e10f, 3.0e38f, -3.0e38f,
                            0.5f, -0.5f, 1.0f, -1.0f, 3.14159265f, 1e4f, -1e4f};
    for (int i = -4000; i <= 4000; i += 7) v.push_back(static_cast<float>(i) * 0.0123f);
    for (int e = -30; e <= 30; ++e) v.push_back(std::ldexp(1.37f, e));
    return v;
}

} // namespace

TEST(VectorMath, EveryFunctionOnEveryInstructionSetStaysWithinItsStatedUlps) {
    const std::vector<float> x = inputs();
    for (const auto& kernels : vdsp::availableVectorMathKernels()) {
        for (const auto& f : kFunctions) {
            // Odd lengths reach the padded tail of each vector width.
            for (std::size_t n : {x.size(), std::size_t{1}, std::size_t{13}}) {
                std::vector<float> y(n, 12345.0f);
                (kernels.*(f.member))(x.data(), y.data(), n);
                double worst = 0;
                std::size_t at = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    const double exact = f.exact(static_cast<double>(x[i]));
                    // sin and cos of huge arguments: SLEEF's float versions hold their bound up to 1e7 or so
                    if ((std::string(f.name) == "sin" || std::string(f.name) == "cos") && std::fabs(x[i]) > 1e7f) continue;
                    const double allowed = f.ulps + (f.composite ? 2 * condition(f.exact, x[i]) : 0);
                    const double e = ulpError(y[i], exact) / allowed;
                    if (e > worst) worst = e, at = i;
                }
                EXPECT_LE(worst, 1.0) << kernels.name << " " << f.name << " at x = " << x[at] << " gave " << y[at]
                                          << ", exact " << f.exact(x[at]);
            }
        }
    }
}

TEST(VectorMath, WorksInPlaceAndTheDefaultIsTheWidestSet) {
    std::vector<float> v = {0.0f, 1.0f, -2.0f, 30.0f};
    vdsp::vexp(v.data(), v.data(), v.size());
    EXPECT_FLOAT_EQ(v[0], 1.0f);
    EXPECT_FLOAT_EQ(v[1], std::exp(1.0f));
    EXPECT_FLOAT_EQ(v[3], std::exp(30.0f));
    const auto& sets = vdsp::availableVectorMathKernels();
    EXPECT_EQ(std::string(sets.front().name), "scalar");
    if (__builtin_cpu_supports("avx512f")) {
        EXPECT_EQ(std::string(sets.back().name), "avx512");
    }
}
