// The array loops of VectorMath, written once over a vector type V (one include per instruction set):
// V::F, V::W lanes, load/store/set1/add/mul/div, negAbs (-|x|), whereNegative (x < 0 ? a : b), the SLEEF functions
// exp, log, sin, cos, tanh, erf, erfc, and expNonPositive (e^x for x <= 0, within the same ulp as exp).
// Whole vectors run in place; the tail goes through a zero-padded vector.
#include <cstring>

namespace {

template <class Op>
inline void apply(const float* a, float* c, std::size_t n, Op op) {
    std::size_t i = 0;
    for (; i + V::W <= n; i += V::W) V::store(c + i, op(V::load(a + i)));
    if (i < n) {
        alignas(64) float tail[V::W] = {};
        std::memcpy(tail, a + i, (n - i) * sizeof(float));
        V::store(tail, op(V::load(tail)));
        std::memcpy(c + i, tail, (n - i) * sizeof(float));
    }
}

// 1 / (1 + e^-x) for x >= 0 and e^x / (1 + e^x) below: e^-|x| never overflows, so large negative inputs keep
// their tiny results instead of dividing by infinity.
inline V::F sigmoidOf(V::F x) {
    const V::F one = V::set1(1.0f);
    const V::F e = V::expNonPositive(V::negAbs(x));
    return V::div(V::whereNegative(x, e, one), V::add(one, e));
}

void kExp(const float* a, float* c, std::size_t n) { apply(a, c, n, [](V::F x) { return V::exp(x); }); }
void kLog(const float* a, float* c, std::size_t n) { apply(a, c, n, [](V::F x) { return V::log(x); }); }
void kSin(const float* a, float* c, std::size_t n) { apply(a, c, n, [](V::F x) { return V::sin(x); }); }
void kCos(const float* a, float* c, std::size_t n) { apply(a, c, n, [](V::F x) { return V::cos(x); }); }
void kTanh(const float* a, float* c, std::size_t n) { apply(a, c, n, [](V::F x) { return V::tanh(x); }); }
void kErf(const float* a, float* c, std::size_t n) { apply(a, c, n, [](V::F x) { return V::erf(x); }); }
void kSigmoid(const float* a, float* c, std::size_t n) { apply(a, c, n, [](V::F x) { return sigmoidOf(x); }); }
void kSilu(const float* a, float* c, std::size_t n) { apply(a, c, n, [](V::F x) { return V::mul(x, sigmoidOf(x)); }); }
void kGelu(const float* a, float* c, std::size_t n) {
    apply(a, c, n, [](V::F x) {
        return V::mul(V::mul(V::set1(0.5f), x), V::erfc(V::mul(x, V::set1(-0.70710678118654752f))));
    });
}
// 0.5 (1 + tanh z) = sigmoid(2 z)
void kGeluTanh(const float* a, float* c, std::size_t n) {
    apply(a, c, n, [](V::F x) {
        const V::F x3 = V::mul(V::mul(x, x), x);
        const V::F z = V::mul(V::set1(2.0f * 0.7978845608028654f), V::add(x, V::mul(V::set1(0.044715f), x3)));
        return V::mul(x, sigmoidOf(z));
    });
}
void kGeluSigmoid(const float* a, float* c, std::size_t n) {
    apply(a, c, n, [](V::F x) { return V::mul(x, sigmoidOf(V::mul(V::set1(1.702f), x))); });
}

} // namespace
