// Random ops. A `seed` other than -1 fixes the values: the same seed gives the same values on every call.
// Without one, every call draws a fresh seed from the model's sequence. Values come from a 64-bit Mersenne
// twister through our own transforms (not the standard distributions) so a seed gives the same values with
// every standard library.
#include "Platform/CoreML/MIL/OpHelpers.hpp"

#include <chrono>
#include <cmath>
#include <numbers>
#include <random>

namespace coreml::mil {

namespace {

std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

class Draws {
  public:
    explicit Draws(OpContext& ctx) {
        const std::int64_t seed = ctx.intParam("seed", -1);
        if (seed != -1)
            engine_.seed(static_cast<std::uint64_t>(seed));
        else
            engine_.seed(ctx.seeds() ? ctx.seeds()->next() : std::random_device{}());
    }
    // Uniform in [0, 1).
    double uniform() { return static_cast<double>(engine_() >> 11) * 0x1p-53; }
    // Standard normal (Box-Muller, both values used).
    double normal() {
        if (spare_) {
            spare_ = false;
            return spareValue_;
        }
        const double r = std::sqrt(-2.0 * std::log(1.0 - uniform())), a = 2.0 * std::numbers::pi * uniform();
        spareValue_ = r * std::sin(a);
        spare_ = true;
        return r * std::cos(a);
    }

  private:
    std::mt19937_64 engine_;
    bool spare_ = false;
    double spareValue_ = 0;
};

Shape outputShape(const OpContext& ctx) {
    Shape s;
    for (auto d : ctx.intsParam("shape")) {
        if (d < 0) ctx.fail("shape has a negative dimension");
        s.push_back(d);
    }
    return s;
}

template <class F> void fill(OpContext& ctx, Shape shape, F&& next) {
    Tensor r = Tensor::make(ctx.outDType(0), std::move(shape));
    const std::int64_t n = r.count();
    if (r.isFloat()) {
        for (std::int64_t i = 0; i < n; ++i)
            r.f()[i] = static_cast<float>(next());
    } else if (!isString(r.dtype)) {
        for (std::int64_t i = 0; i < n; ++i)
            r.i()[i] = static_cast<std::int32_t>(next());
    } else {
        ctx.fail("cannot make random strings");
    }
    ctx.set(0, std::move(r));
}

void randomNormalOp(OpContext& ctx) {
    const double mean = ctx.floatParam("mean", 0), stddev = ctx.floatParam("stddev", 1);
    Draws d(ctx);
    fill(ctx, outputShape(ctx), [&] { return mean + stddev * d.normal(); });
}

void randomUniformOp(OpContext& ctx) {
    const double low = ctx.floatParam("low", 0), high = ctx.floatParam("high", 1);
    if (!(low <= high)) ctx.fail("low must not exceed high");
    Draws d(ctx);
    // Half-open [low, high) in the float result too: a draw just below high would round up to it.
    const double top = low < high ? static_cast<double>(std::nextafter(static_cast<float>(high), -INFINITY)) : low;
    fill(ctx, outputShape(ctx), [&] { return std::min(low + (high - low) * d.uniform(), top); });
}

void randomBernoulliOp(OpContext& ctx) {
    const double prob = ctx.floatParam("prob", 0.5f);
    if (!(prob >= 0 && prob <= 1)) ctx.fail("prob must be in [0, 1]");
    Draws d(ctx);
    fill(ctx, outputShape(ctx), [&] { return d.uniform() < prob ? 1.0 : 0.0; });
}

// random_categorical(x [..., N], mode, size): `size` class indices per row of x, drawn from the softmax of
// the row ("logits") or the row itself ("probs", scaled to sum 1).
void randomCategoricalOp(OpContext& ctx) {
    const Tensor x = asFloat(ctx.in("x"));
    if (x.rank() < 1) ctx.fail("x needs rank >= 1");
    const std::string mode = ctx.stringParam("mode", "logits");
    if (mode != "logits" && mode != "probs") ctx.fail("unknown mode '" + mode + "'");
    const std::int64_t size = ctx.intParam("size", 1);
    if (size < 0) ctx.fail("size must not be negative");
    const std::int64_t classes = x.shape.back();
    if (classes == 0) ctx.fail("x has no classes");
    const std::int64_t rows = x.count() / classes;
    Draws d(ctx);
    std::vector<double> cdf(static_cast<std::size_t>(classes));
    std::vector<double> picks;
    picks.reserve(static_cast<std::size_t>(rows * size));
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* row = x.f() + r * classes;
        const float top = *std::max_element(row, row + classes);
        double total = 0;
        for (std::int64_t k = 0; k < classes; ++k) {
            const double p =
                mode == "logits" ? std::exp(static_cast<double>(row[k]) - top) : static_cast<double>(row[k]);
            if (!(p >= 0) || !std::isfinite(p)) ctx.fail("probabilities must be finite and not negative");
            total += p;
            cdf[static_cast<std::size_t>(k)] = total;
        }
        if (!(total > 0)) ctx.fail("probabilities of a row sum to 0");
        for (std::int64_t s = 0; s < size; ++s) {
            const double u = d.uniform() * total;
            const auto it = std::upper_bound(cdf.begin(), cdf.end(), u);
            picks.push_back(static_cast<double>(std::min<std::int64_t>(it - cdf.begin(), classes - 1)));
        }
    }
    Shape shape = x.shape;
    shape.back() = size;
    std::size_t next = 0;
    fill(ctx, shape, [&] { return picks[next++]; });
}

} // namespace

SeedSequence::SeedSequence()
    : state_(
          splitmix(std::random_device{}() ^
                   static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()))) {
}

std::uint64_t SeedSequence::next() {
    return splitmix(state_.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed));
}

void registerRandomOps(KernelTable& t) {
    t["random_normal"] = randomNormalOp;
    t["random_uniform"] = randomUniformOp;
    t["random_bernoulli"] = randomBernoulliOp;
    t["random_categorical"] = randomCategoricalOp;
}

} // namespace coreml::mil
