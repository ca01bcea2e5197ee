// Element-wise arithmetic, comparisons, logic, activations, cast and select.
#include "Platform/Accelerate/VectorMath.hpp"
#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/MIL/OpHelpers.hpp"

#include <cmath>
#include <immintrin.h>
#include <tuple>
#include <type_traits>

namespace coreml::mil {

namespace {


// ---- binary

template <class FF, class FI>
void arith(OpContext& ctx, FF ff, FI fi) {
    // Runs in fp32 when either operand or the declared output is float, otherwise in int32. For
    // example, an int32 x with an fp32 y converts x and returns fp32.
    const Tensor& x = ctx.in("x");
    const Tensor& y = ctx.in("y");
    const Shape out = broadcastShapes(ctx, x.shape, y.shape);
    if (x.isFloat() || y.isFloat() || isFloat(ctx.outDType(0))) {
        Tensor xc, yc; // conversions, only for integer operands
        // xc and yc live until the end of the branch, so the references xf and yf stay valid
        // through the loops.
        const Tensor& xf = x.isFloat() ? x : (xc = asFloat(x));
        const Tensor& yf = y.isFloat() ? y : (yc = asFloat(y));
        Tensor r = Tensor::make(DType::fp32, out);
        const float* a = xf.f();
        const float* b = yf.f();
        float* o = r.f();
        const std::int64_t n = r.count();
        // There are two fast paths. When both operands already have the output shape, the walk is
        // a flat index. When y has one element and x has the full shape, one value of y is read.
        if (xf.shape == out && yf.shape == out) {
            forEachBlock(n, kArithmeticNs, [&](std::int64_t from, std::int64_t to) {
                for (std::int64_t i = from; i < to; ++i) o[i] = ff(a[i], b[i]);
            });
        } else if (yf.count() == 1 && xf.shape == out) {
            const float bv = b[0];
            forEachBlock(n, kArithmeticNs, [&](std::int64_t from, std::int64_t to) {
                for (std::int64_t i = from; i < to; ++i) o[i] = ff(a[i], bv);
            });
        } else {
            // Any other broadcast maps each output index to its two source indices.
            forEachBroadcast(out, xf.shape, yf.shape, [&](std::int64_t oi, std::int64_t ai, std::int64_t bi) {
                o[oi] = ff(a[ai], b[bi]);
            });
        }
        ctx.set(0, std::move(r));
    } else {
        Tensor r = Tensor::make(DType::int32, out);
        const std::int32_t* a = x.i();
        const std::int32_t* b = y.i();
        std::int32_t* o = r.i();
        // The integer callbacks set divZero instead of failing mid-loop, and the failure is raised
        // once, after the whole pass.
        bool divZero = false;
        forEachBroadcast(out, x.shape, y.shape, [&](std::int64_t oi, std::int64_t ai, std::int64_t bi) {
            o[oi] = fi(a[ai], b[bi], divZero);
        });
        if (divZero) ctx.fail("integer division by zero");
        ctx.set(0, std::move(r));
    }
}

template <class F>
void compare(OpContext& ctx, F f) {
    const Tensor& x = ctx.in("x");
    const Tensor& y = ctx.in("y");
    const Shape out = broadcastShapes(ctx, x.shape, y.shape);
    Tensor r = Tensor::make(DType::boolean, out);
    std::int32_t* o = r.i();
    // Values are compared as double, which holds every int32 and fp32 value exactly. The result is
    // stored as 0 or 1 in int32 storage.
    if (x.isFloat() || y.isFloat()) {
        const Tensor xf = asFloat(x), yf = asFloat(y);
        forEachBroadcast(out, xf.shape, yf.shape, [&](std::int64_t oi, std::int64_t ai, std::int64_t bi) {
            o[oi] = f(static_cast<double>(xf.f()[ai]), static_cast<double>(yf.f()[bi])) ? 1 : 0;
        });
    } else {
        forEachBroadcast(out, x.shape, y.shape, [&](std::int64_t oi, std::int64_t ai, std::int64_t bi) {
            o[oi] = f(static_cast<double>(x.i()[ai]), static_cast<double>(y.i()[bi])) ? 1 : 0;
        });
    }
    ctx.set(0, std::move(r));
}

// Rounds toward negative infinity. For -7 / 2, C++ truncates to -3; the remainder -1 is nonzero
// and the signs differ, so the result is -4.
std::int32_t floorDivInt(std::int32_t a, std::int32_t b, bool& bad) {
    if (b == 0) {
        bad = true;
        return 0;
    }
    // INT32_MIN / -1 does not fit in int32, so the wrapped value INT32_MIN is returned without
    // dividing.
    if (a == INT32_MIN && b == -1) return INT32_MIN;
    std::int32_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// The result takes the divisor's sign. For -7 mod 3, C++ gives -1; the signs differ, so the result
// is -1 + 3 = 2.
std::int32_t modInt(std::int32_t a, std::int32_t b, bool& bad) {
    if (b == 0) {
        bad = true;
        return 0;
    }
    // Anything mod -1 is 0, and returning early keeps INT32_MIN % -1 from being evaluated.
    if (b == -1) return 0;
    std::int32_t m = a % b;
    if (m != 0 && ((m < 0) != (b < 0))) m += b;
    return m;
}

// Computed in uint32, where overflow wraps modulo 2^32, then cast back, so INT32_MAX + 1 gives
// INT32_MIN.
std::int32_t wrapAdd(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t wrapSub(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
std::int32_t wrapMul(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

// Float counterpart of modInt: fmod(-7, 3) is -1, which is moved to 2.
float pyMod(float a, float b) {
    float m = std::fmod(a, b);
    if (m != 0 && ((m < 0) != (b < 0))) m += b;
    return m;
}

// A negative exponent gives 1/a^|b| truncated. That is 1 for a = 1, +1 or -1 by parity for a = -1,
// and 0 for any other base, including 0.
std::int32_t powInt(std::int32_t a, std::int32_t b) {
    if (b < 0) return a == 1 ? 1 : (a == -1 ? (b % 2 ? -1 : 1) : 0);
    // Square and multiply in uint32 so overflow wraps. For 3^5, b is 101 in binary, so r is
    // multiplied by 3 and by 81, giving 243.
    std::uint32_t r = 1, base = static_cast<std::uint32_t>(a);
    while (b) {
        if (b & 1) r *= base;
        base *= base;
        b >>= 1;
    }
    return static_cast<std::int32_t>(r);
}

// ---- unary

template <class F>
void unary(OpContext& ctx, F f, double nsPerElement = kArithmeticNs) {
    Tensor converted;
    const Tensor& in = ctx.in("x");
    // Integer input is converted to fp32 first, and `converted` owns that copy for as long as x
    // refers to it.
    const Tensor& x = in.isFloat() ? in : (converted = asFloat(in));
    Tensor r = Tensor::make(DType::fp32, x.shape);
    const std::int64_t n = x.count();
    const float* a = x.f();
    float* o = r.f();
    // nsPerElement is passed to forEachBlock as the per-element cost; the scalar library functions
    // pass kScalarMathNs.
    forEachBlock(n, nsPerElement, [&](std::int64_t from, std::int64_t to) {
        for (std::int64_t i = from; i < to; ++i) o[i] = f(a[i]);
    });
    ctx.set(0, std::move(r));
}

// No element-wise step around an array function: the function reads x and writes the result in one pass.
struct NoStep {};

// An array function of VectorMath over x, in blocks shared among the threads when the array is large; `before`
// and `after` are element-wise steps on the block around it (scaling, an epsilon).
template <class Before = NoStep, class After = NoStep>
void vectorUnary(OpContext& ctx, vdsp::ArrayFunction fn, [[maybe_unused]] Before before = {},
                 [[maybe_unused]] After after = {}) {
    Tensor converted;
    const Tensor& in = ctx.in("x");
    const Tensor& x = in.isFloat() ? in : (converted = asFloat(in));
    Tensor r = Tensor::make(DType::fp32, x.shape);
    const std::int64_t n = x.count();
    // n = 5000 gives three blocks of 2048, 2048 and 904 values.
    constexpr std::int64_t kBlock = 2048;
    const float* a = x.f();
    float* o = r.f();
    // The blocks are split among threads only when worthSplitting judges n large enough.
    parallelForEach((n + kBlock - 1) / kBlock, worthSplitting(n, kVectorMathNs), [&](std::int64_t b) {
        const std::int64_t from = b * kBlock, count = std::min(kBlock, n - from);
        // With no steps, the function reads x straight into the result. Otherwise `before` writes
        // into the result, the function runs in place there, and `after` rewrites it.
        if constexpr (std::is_same_v<Before, NoStep> && std::is_same_v<After, NoStep>) {
            fn(a + from, o + from, static_cast<std::size_t>(count));
        } else {
            for (std::int64_t i = from; i < from + count; ++i) o[i] = before(a[i]);
            fn(o + from, o + from, static_cast<std::size_t>(count));
            for (std::int64_t i = from; i < from + count; ++i) o[i] = after(o[i]);
        }
    });
    ctx.set(0, std::move(r));
}

float roundHalfEven(float v) { return std::nearbyint(v); } // default rounding mode is to nearest even

void gelu(OpContext& ctx) {
    // Any mode other than the three named ones is unsupported.
    const std::string mode = ctx.stringParam("mode", "EXACT");
    if (mode == "EXACT") {
        vectorUnary(ctx, vdsp::vgelu);
    } else if (mode == "TANH_APPROXIMATION") {
        vectorUnary(ctx, vdsp::vgeluTanh);
    } else if (mode == "SIGMOID_APPROXIMATION") {
        vectorUnary(ctx, vdsp::vgeluSigmoid);
    } else {
        ctx.unsupported("gelu mode " + mode);
    }
}

// Per-channel parameter (axis 1) of prelu / softplus_parametric.
template <class F>
void perChannel(OpContext& ctx, F f) {
    const Tensor x = asFloat(ctx.in("x"));
    const Tensor alpha = asFloat(ctx.in("alpha"));
    const Tensor* betaIn = ctx.opt("beta");
    const Tensor beta = betaIn ? asFloat(*betaIn) : Tensor{};
    if (x.rank() < 2) ctx.fail("input must have a channel axis");
    // The channel of flat index i is (i / inner) % c. For shape [2,3,4,5], inner is 20, so i = 65
    // is in channel 3 % 3 = 0.
    const std::int64_t c = x.shape[1];
    // A single alpha value applies to every channel.
    if (alpha.count() != c && alpha.count() != 1) ctx.fail("alpha must have one value per channel");
    std::int64_t inner = 1;
    for (int d = 2; d < x.rank(); ++d) inner *= x.shape[d];
    Tensor r = Tensor::make(DType::fp32, x.shape);
    const std::int64_t n = x.count();
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t ch = (i / inner) % c;
        const float al = alpha.f()[alpha.count() == 1 ? 0 : ch];
        // Without beta, the callback receives 0.
        const float be = betaIn ? beta.f()[beta.count() == 1 ? 0 : ch] : 0.0f;
        r.f()[i] = f(x.f()[i], al, be);
    }
    ctx.set(0, std::move(r));
}

void castOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const std::string name = ctx.stringParam("dtype", "fp32");
    auto to = dtypeFromName(name);
    // Unknown type names and string types are unsupported.
    if (!to || isString(*to)) ctx.unsupported("cast to " + name);
    Tensor r = convertTo(x, *to);
    // fp16 and the narrow integer types are narrowed after conversion; boolean and int32 keep
    // convertTo's result as it is.
    if (*to == DType::fp16 || (isIntStorage(*to) && *to != DType::boolean && *to != DType::int32)) {
        // Narrow types: round / wrap to the target's range.
        Tensor c = Tensor::make(*to, r.shape);
        const std::int64_t n = r.count();
        for (std::int64_t i = 0; i < n; ++i) {
            switch (*to) {
            case DType::fp16: c.f()[i] = roundToHalf(r.f()[i]); break;
            // The integer casts keep the low bits: 300 becomes 44 as int8, and -1 becomes 255 as
            // uint8.
            case DType::int8: c.i()[i] = static_cast<std::int8_t>(r.i()[i]); break;
            case DType::uint8: c.i()[i] = static_cast<std::uint8_t>(r.i()[i]); break;
            case DType::int16: c.i()[i] = static_cast<std::int16_t>(r.i()[i]); break;
            case DType::uint16: c.i()[i] = static_cast<std::uint16_t>(r.i()[i]); break;
            default: c.i()[i] = r.i()[i];
            }
        }
        r = std::move(c);
    }
    r.dtype = *to;
    ctx.set(0, std::move(r));
}

void selectOp(OpContext& ctx) {
    const Tensor& cond = ctx.in("cond");
    const Tensor& a = ctx.in("a");
    const Tensor& b = ctx.in("b");
    // The output shape broadcasts all three inputs together.
    const Shape out = broadcastShapes(ctx, broadcastShapes(ctx, cond.shape, a.shape), b.shape);
    const auto cs = broadcastStrides(cond.shape, out), as = broadcastStrides(a.shape, out),
               bs = broadcastStrides(b.shape, out);
    const bool useFloat = a.isFloat() || b.isFloat();
    // Mixed float and integer operands run in fp32, and a float condition is converted to boolean
    // first.
    const Tensor af = useFloat ? asFloat(a) : a, bf = useFloat ? asFloat(b) : b;
    const Tensor cf = cond.isFloat() ? convertTo(cond, DType::boolean) : cond;
    Tensor r = Tensor::make(useFloat ? DType::fp32 : DType::int32, out);
    const std::int64_t n = r.count();
    const std::size_t rank = out.size();
    // idx counts through the output like an odometer. co, ao and bo are each input's flat offset,
    // moved by that input's stride for the dimension that steps.
    std::vector<std::int64_t> idx(rank, 0);
    std::int64_t co = 0, ao = 0, bo = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const bool c = cf.i()[co] != 0;
        if (useFloat) r.f()[i] = c ? af.f()[ao] : bf.f()[bo];
        else r.i()[i] = c ? af.i()[ao] : bf.i()[bo];
        for (std::size_t d = rank; d-- > 0;) {
            if (++idx[d] < out[d]) {
                co += cs[d];
                ao += as[d];
                bo += bs[d];
                break;
            }
            // A dimension that wraps rewinds each offset by stride * (size - 1) before the next
            // dimension steps. For size 4 and stride 5, the offset goes back 15.
            co -= cs[d] * (out[d] - 1);
            ao -= as[d] * (out[d] - 1);
            bo -= bs[d] * (out[d] - 1);
            idx[d] = 0;
        }
    }
    ctx.set(0, std::move(r));
}

template <class F>
void logical(OpContext& ctx, F f) {
    // Any nonzero value counts as true, and the result goes through compare's broadcasting and 0/1
    // output.
    compare(ctx, [f](double a, double b) { return f(a != 0, b != 0); });
}

// An add, with the multiplication by a constant the planner gave it (Node::fusedScale) done in the same pass:
// each product is rounded on its own, as the mul op would round it.
void addOp(OpContext& ctx) {
    // Integer operands add without the fused factor.
    const auto ints = [](std::int32_t a, std::int32_t b, bool&) { return wrapAdd(a, b); };
    const float c = ctx.node().fusedFactor;
    // With c = 2, a = 1 and b = 3, the case x gives 5, y gives 7 and result gives 8.
    switch (ctx.node().fusedScale) {
    case Node::FusedScale::none:
        arith(ctx, [](float a, float b) { return a + b; }, ints);
        return;
    case Node::FusedScale::x:
        arith(ctx, [c](float a, float b) { const float s = a * c; return s + b; }, ints);
        return;
    case Node::FusedScale::y:
        arith(ctx, [c](float a, float b) { const float s = b * c; return a + s; }, ints);
        return;
    case Node::FusedScale::result:
        arith(ctx, [c](float a, float b) { const float s = a + b; return s * c; }, ints);
        return;
    }
}

} // namespace

// Computes silu(x * scale + shift) for fp32 tensors. scale and shift each have either one value or
// one value per channel along `axis`.
void scaledSiluOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const Tensor& scale = ctx.in("scale");
    const Tensor& shift = ctx.in("shift");
    if (x.dtype != DType::fp32 || scale.dtype != DType::fp32 || shift.dtype != DType::fp32)
        ctx.fail("a scaled silu reads fp32 values");
    const int axis = normAxis(ctx, ctx.intParam("axis"), x.rank());
    const std::int64_t channels = x.shape[static_cast<std::size_t>(axis)];
    // inner is the count of values in one row after the axis, and the rows of the flattened tensor
    // cycle through the channels.
    const std::int64_t inner = elementCount(Shape(x.shape.begin() + axis + 1, x.shape.end()));
    const auto perChannel = [&](const Tensor& t) {
        if (t.count() != 1 && t.count() != channels) ctx.fail("a scaled silu takes one factor, or one per channel");
        return t.count() != 1;
    };
    // Each flag is true when its factor has one value per channel.
    const bool scales = perChannel(scale), shifts = perChannel(shift);
    Tensor r = Tensor::make(DType::fp32, x.shape);
    const std::int64_t n = x.count();
    const float* in = x.f();
    float* out = r.f();
    // Blocks of the values in order, each through the scale and shift of the channels its rows belong to and
    // then through the silu while it is in L1.
    constexpr std::int64_t kBlock = 2048;
    parallelForEach((n + kBlock - 1) / kBlock, worthSplitting(n, kVectorMathNs), [&](std::int64_t b) {
        const std::int64_t from = b * kBlock, to = std::min(n, from + kBlock);
        // The block's rows in turn, the channel stepped along with them (rows of a few values each, as a
        // convolution's channel-major output over a short chunk has, made a division per row the larger cost).
        std::int64_t row = from / inner, c = row % channels;
        // A block may start partway through a row. With inner = 3, channels = 4 and from = 2048,
        // row is 682 and c is 2, and the first row ends at 2049.
        for (std::int64_t i = from; i < to; ++row, c = c + 1 == channels ? 0 : c + 1) {
            const std::int64_t end = std::min(to, (row + 1) * inner);
            const float s = scale.f()[scales ? c : 0], t = shift.f()[shifts ? c : 0];
            for (std::int64_t j = i; j < end; ++j) {
                const float product = in[j] * s; // rounded before the sum, as the mul rounds it
                out[j] = product + t;
            }
            i = end;
        }
        // The silu runs in place over the whole block once its scale and shift pass is done.
        vdsp::vsilu(out + from, out + from, static_cast<std::size_t>(to - from));
    });
    ctx.set(0, std::move(r));
}

// Splits `axis` into two halves, one the gate and one the values; gate = 0 puts the gate half
// first. The result has the halved shape.
void gatedUnitOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    if (!x.isFloat() || x.dtype != DType::fp32) ctx.fail("a gated unit reads fp32 values");
    const int axis = normAxis(ctx, ctx.intParam("axis"), x.rank());
    const bool gateFirst = ctx.intParam("gate") == 0;
    const auto a = static_cast<std::size_t>(axis);
    if (x.shape[a] % 2 != 0) ctx.fail("a gated unit halves an axis of even length");
    Shape halfShape = x.shape;
    halfShape[a] /= 2;
    // Each outer entry holds 2 * half contiguous values: its first half followed by its second.
    const std::int64_t outer = elementCount(Shape(x.shape.begin(), x.shape.begin() + axis));
    const std::int64_t half = elementCount(Shape(halfShape.begin() + axis, halfShape.end()));
    Tensor r = Tensor::make(DType::fp32, halfShape);
    // Blocks of each outer entry's half, its gate's sigmoids in L1 until they multiply the values.
    constexpr std::int64_t kBlock = 2048;
    const std::int64_t blocks = (half + kBlock - 1) / kBlock;
    const float* in = x.f();
    float* out = r.f();
    // Block i's gate and values, and how many of each.
    const auto halves = [&](std::int64_t i) {
        // With half = 5000 there are 3 blocks. i = 4 is outer entry 1 at offset 2048, so first =
        // in + 10000 + 2048 and count is 2048.
        const std::int64_t o = i / blocks, from = i % blocks * kBlock;
        const float* first = in + 2 * o * half + from;
        return std::tuple{gateFirst ? first : first + half, gateFirst ? first + half : first, std::min(kBlock, half - from)};
    };
    // There is one work item per outer entry per block, each pairing a gate block with its value
    // block.
    parallelForEach(outer * blocks, worthSplitting(outer * half, kVectorMathNs), [&](std::int64_t i) {
        const auto [gate, value, count] = halves(i);
        // The output holds `half` values for each outer entry, so the block's values go at the
        // outer entry's slab plus the block's offset.
        float* y = out + i / blocks * half + i % blocks * kBlock;
        // The next block's halves fetched while this one's sigmoids are made: a product's result a gated unit reads
        // (a conformer's 188 x 2048) lies partly beyond L2, and its lines come faster many at a time.
        if (i + 1 < outer * blocks) {
            const auto [nextGate, nextValue, nextCount] = halves(i + 1);
            // One prefetch per 16 floats (64 bytes) is issued in each half.
            for (std::int64_t j = 0; j < nextCount; j += 16) {
                _mm_prefetch(reinterpret_cast<const char*>(nextGate + j), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(nextValue + j), _MM_HINT_T0);
            }
        }
        gateValues(gate, value, y, count);
    });
    ctx.set(0, std::move(r));
}

void registerElementwiseOps(KernelTable& t) {
    t["add"] = addOp;
    t["sub"] = [](OpContext& c) { arith(c, [](float a, float b) { return a - b; }, [](std::int32_t a, std::int32_t b, bool&) { return wrapSub(a, b); }); };
    t["mul"] = [](OpContext& c) { arith(c, [](float a, float b) { return a * b; }, [](std::int32_t a, std::int32_t b, bool&) { return wrapMul(a, b); }); };
    // The integer path of real_div rounds toward negative infinity, as floor_div does.
    t["real_div"] = [](OpContext& c) { arith(c, [](float a, float b) { return a / b; }, [](std::int32_t a, std::int32_t b, bool& bad) { return floorDivInt(a, b, bad); }); };
    t["floor_div"] = [](OpContext& c) { arith(c, [](float a, float b) { return std::floor(a / b); }, floorDivInt); };
    t["mod"] = [](OpContext& c) { arith(c, pyMod, modInt); };
    t["pow"] = [](OpContext& c) { arith(c, [](float a, float b) { return std::pow(a, b); }, [](std::int32_t a, std::int32_t b, bool&) { return powInt(a, b); }); };
    // A NaN in x is returned as it is.
    t["maximum"] = [](OpContext& c) { arith(c, [](float a, float b) { return std::isnan(a) ? a : std::max(a, b); }, [](std::int32_t a, std::int32_t b, bool&) { return std::max(a, b); }); };
    t["minimum"] = [](OpContext& c) { arith(c, [](float a, float b) { return std::isnan(a) ? a : std::min(a, b); }, [](std::int32_t a, std::int32_t b, bool&) { return std::min(a, b); }); };

    t["equal"] = [](OpContext& c) { compare(c, [](double a, double b) { return a == b; }); };
    t["not_equal"] = [](OpContext& c) { compare(c, [](double a, double b) { return a != b; }); };
    t["less"] = [](OpContext& c) { compare(c, [](double a, double b) { return a < b; }); };
    t["less_equal"] = [](OpContext& c) { compare(c, [](double a, double b) { return a <= b; }); };
    t["greater"] = [](OpContext& c) { compare(c, [](double a, double b) { return a > b; }); };
    t["greater_equal"] = [](OpContext& c) { compare(c, [](double a, double b) { return a >= b; }); };
    t["logical_and"] = [](OpContext& c) { logical(c, [](bool a, bool b) { return a && b; }); };
    t["logical_or"] = [](OpContext& c) { logical(c, [](bool a, bool b) { return a || b; }); };
    t["logical_xor"] = [](OpContext& c) { logical(c, [](bool a, bool b) { return a != b; }); };
    t["logical_not"] = [](OpContext& c) {
        // Converted to boolean, then each 0 becomes 1 and each nonzero value becomes 0.
        const Tensor x = convertTo(c.in("x"), DType::boolean);
        Tensor r = Tensor::make(DType::boolean, x.shape);
        for (std::int64_t i = 0; i < x.count(); ++i) r.i()[i] = x.i()[i] ? 0 : 1;
        c.set(0, std::move(r));
    };

    t["abs"] = [](OpContext& c) { unary(c, [](float v) { return std::fabs(v); }); };
    t["acos"] = [](OpContext& c) { unary(c, [](float v) { return std::acos(v); }, kScalarMathNs); };
    t["asin"] = [](OpContext& c) { unary(c, [](float v) { return std::asin(v); }, kScalarMathNs); };
    t["atan"] = [](OpContext& c) { unary(c, [](float v) { return std::atan(v); }, kScalarMathNs); };
    t["atanh"] = [](OpContext& c) { unary(c, [](float v) { return std::atanh(v); }, kScalarMathNs); };
    t["ceil"] = [](OpContext& c) { unary(c, [](float v) { return std::ceil(v); }); };
    t["cos"] = [](OpContext& c) { vectorUnary(c, vdsp::vcos); };
    t["cosh"] = [](OpContext& c) { unary(c, [](float v) { return std::cosh(v); }, kScalarMathNs); };
    t["erf"] = [](OpContext& c) { vectorUnary(c, vdsp::verf); };
    t["exp"] = [](OpContext& c) { vectorUnary(c, vdsp::vexp); };
    t["exp2"] = [](OpContext& c) { unary(c, [](float v) { return std::exp2(v); }, kScalarMathNs); };
    t["floor"] = [](OpContext& c) { unary(c, [](float v) { return std::floor(v); }); };
    t["round"] = [](OpContext& c) { unary(c, roundHalfEven); };
    t["sign"] = [](OpContext& c) { unary(c, [](float v) { return v > 0 ? 1.0f : (v < 0 ? -1.0f : 0.0f); }); };
    t["sin"] = [](OpContext& c) { vectorUnary(c, vdsp::vsin); };
    t["sinh"] = [](OpContext& c) { unary(c, [](float v) { return std::sinh(v); }, kScalarMathNs); };
    t["sqrt"] = [](OpContext& c) { unary(c, [](float v) { return std::sqrt(v); }); };
    t["square"] = [](OpContext& c) { unary(c, [](float v) { return v * v; }); };
    t["tan"] = [](OpContext& c) { unary(c, [](float v) { return std::tan(v); }, kScalarMathNs); };
    t["tanh"] = [](OpContext& c) { vectorUnary(c, vdsp::vtanh); };
    t["log"] = [](OpContext& c) {
        const float e = c.floatParam("epsilon", 1e-45f);
        // epsilon is added before the log, and the after step returns the value unchanged.
        vectorUnary(c, vdsp::vlog, [e](float v) { return v + e; }, [](float v) { return v; });
    };
    // Both rsqrt and inverse add epsilon before the root or the division, so a zero input gives a
    // finite result when epsilon is positive.
    t["rsqrt"] = [](OpContext& c) { const float e = c.floatParam("epsilon", 1e-12f); unary(c, [e](float v) { return 1.0f / std::sqrt(v + e); }); };
    t["inverse"] = [](OpContext& c) { const float e = c.floatParam("epsilon", 1e-4f); unary(c, [e](float v) { return 1.0f / (v + e); }); };
    t["clip"] = [](OpContext& c) {
        const float a = c.floatParam("alpha", 0), b = c.floatParam("beta", 0);
        // If alpha exceeds beta, every value becomes beta, since the min is taken last.
        unary(c, [a, b](float v) { return std::min(std::max(v, a), b); });
    };
    t["threshold"] = [](OpContext& c) { const float a = c.floatParam("alpha", 0); unary(c, [a](float v) { return std::max(v, a); }); };
    t["identity"] = [](OpContext& c) { c.set(0, c.in("x")); };

    t["relu"] = [](OpContext& c) { unary(c, [](float v) { return v > 0 ? v : 0.0f; }); };
    t["relu6"] = [](OpContext& c) { unary(c, [](float v) { return std::min(std::max(v, 0.0f), 6.0f); }); };
    t["sigmoid"] = [](OpContext& c) { vectorUnary(c, vdsp::vsigmoid); };
    t["silu"] = [](OpContext& c) { vectorUnary(c, vdsp::vsilu); };
    // Above 20, log1p(exp(v)) equals v to float precision, and for v past about 88 exp would
    // overflow in float.
    t["softplus"] = [](OpContext& c) { unary(c, [](float v) { return v > 20 ? v : std::log1p(std::exp(v)); }, kScalarMathNs); };
    t["softsign"] = [](OpContext& c) { unary(c, [](float v) { return v / (1.0f + std::fabs(v)); }); };
    t["gelu"] = gelu;
    t["leaky_relu"] = [](OpContext& c) { const float a = c.floatParam("alpha", 0.01f); unary(c, [a](float v) { return v >= 0 ? v : a * v; }); };
    t["elu"] = [](OpContext& c) { const float a = c.floatParam("alpha", 1.0f); unary(c, [a](float v) { return v > 0 ? v : a * (std::exp(v) - 1.0f); }, kScalarMathNs); };
    t["clamped_relu"] = [](OpContext& c) {
        const float a = c.floatParam("alpha", 0), b = c.floatParam("beta", 6);
        // Only beta caps values from above; negative values are scaled by alpha with no lower
        // bound.
        unary(c, [a, b](float v) { return std::min(b, v >= 0 ? v : a * v); });
    };
    t["linear_activation"] = [](OpContext& c) {
        const float a = c.floatParam("alpha", 1), b = c.floatParam("beta", 0);
        unary(c, [a, b](float v) { return a * v + b; });
    };
    t["scaled_tanh"] = [](OpContext& c) {
        const float a = c.floatParam("alpha", 1), b = c.floatParam("beta", 1);
        // Computes alpha * tanh(beta * v).
        vectorUnary(c, vdsp::vtanh, [b](float v) { return b * v; }, [a](float v) { return a * v; });
    };
    t["sigmoid_hard"] = [](OpContext& c) {
        const float a = c.floatParam("alpha", 0.2f), b = c.floatParam("beta", 0.5f);
        unary(c, [a, b](float v) { return std::min(std::max(a * v + b, 0.0f), 1.0f); });
    };
    t["thresholded_relu"] = [](OpContext& c) { const float a = c.floatParam("alpha", 1); unary(c, [a](float v) { return v >= a ? v : 0.0f; }); };
    // prelu ignores beta.
    t["prelu"] = [](OpContext& c) { perChannel(c, [](float v, float a, float) { return v >= 0 ? v : a * v; }); };
    t["softplus_parametric"] = [](OpContext& c) {
        // Without beta, b is 0 and every value becomes a * log(2).
        perChannel(c, [](float v, float a, float b) { return a * std::log1p(std::exp(b * v)); });
    };
    t["cast"] = castOp;
    t["select"] = selectOp;
}

} // namespace coreml::mil
