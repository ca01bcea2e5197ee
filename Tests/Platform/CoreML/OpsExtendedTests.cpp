// The extended operator set against plain reference loops, each through a real one-op model.
#include "OpReferenceCases.hpp"

#include "Platform/Accelerate/VectorMath.hpp"
#include "Platform/CoreML/MIL/Executable.hpp"
#include "Platform/CoreML/MIL/Gemm.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/ThreadPolicy.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/MILModelBuilder.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <gtest/gtest.h>
#include <numeric>

using namespace coreml;
using namespace ondrel::test::opcases;
using ondrel::test::MILModelBuilder;

namespace {

// Naive transposed convolution over [N, C, H, W] (1-D: H = 1); weight [Ci, Co/groups, kH, kW].
T convTransposeRef(const T& x, const T& w, const Vec& bias, std::int64_t s, std::int64_t dil, std::int64_t padB,
                   std::int64_t padA, std::int64_t groups, bool oneD) {
    // Reads sizes from the [N, C, H, W] or [N, C, W] input and the [Ci, Co/groups, kH, kW] weight.
    // The output channel count is the per-group count times groups: a [4, 2, 2, 2] weight with
    // groups 2 gives Co = 4. In 1-D mode H and kH are 1, so one set of loops serves both ranks.
    const std::int64_t N = x.shape[0], Ci = x.shape[1], H = oneD ? 1 : x.shape[2], W = x.shape.back();
    const std::int64_t Cog = w.shape[1], kH = oneD ? 1 : w.shape[2], kW = w.shape.back(), Co = Cog * groups;
    // In 1-D the height axis gets stride 1, dilation 1 and no padding, so it stays a single row.
    // In 2-D the same stride, dilation and before/after padding apply to both height and width.
    const std::int64_t sH = oneD ? 1 : s, dH = oneD ? 1 : dil, pT = oneD ? 0 : padB, pBot = oneD ? 0 : padA;
    // Output length is (in - 1) * stride + (k - 1) * dilation + 1 minus both paddings. For the 1-D
    // case below: (5 - 1) * 2 + (3 - 1) * 2 + 1 - 1 - 2 = 10. For the 2-D case: (3 - 1) * 2 + 1 +
    // 1 = 6.
    const std::int64_t Ho = (H - 1) * sH + (kH - 1) * dH + 1 - pT - pBot, Wo = (W - 1) * s + (kW - 1) * dil + 1 - padB - padA;
    // The element count uses Ho, which is 1 in 1-D, so one expression sizes both ranks.
    T o{oneD ? Shape{N, Co, Wo} : Shape{N, Co, Ho, Wo}, Vec(static_cast<std::size_t>(N * Co * Ho * Wo))};
    // Every output element starts at its channel's bias because the scatter loop below only adds
    // into o. bias must hold at least Co entries.
    for (std::int64_t n = 0; n < N; ++n)
        for (std::int64_t co = 0; co < Co; ++co)
            for (std::int64_t i = 0; i < Ho * Wo; ++i) o.v[static_cast<std::size_t>((n * Co + co) * Ho * Wo + i)] = bias[static_cast<std::size_t>(co)];
    // Scatter form: each input element is spread over the outputs its kernel window touches,
    // rather than each output gathering its inputs.
    for (std::int64_t n = 0; n < N; ++n)
        for (std::int64_t ci = 0; ci < Ci; ++ci) {
            // Group of input channel ci. With Ci = 4 and groups 2, channels 0-1 are group 0 and
            // 2-3 are group 1. The group picks which block of Cog output channels this input
            // feeds, so Ci must divide by groups.
            const std::int64_t g = ci / (Ci / groups);
            for (std::int64_t c = 0; c < Cog; ++c)
                for (std::int64_t ih = 0; ih < H; ++ih)
                    for (std::int64_t iw = 0; iw < W; ++iw)
                        for (std::int64_t kh = 0; kh < kH; ++kh)
                            for (std::int64_t kw = 0; kw < kW; ++kw) {
                                // Output position reached from input ih/iw through kernel tap
                                // kh/kw, shifted back by the leading padding. In the 1-D case, iw
                                // = 0 with kw = 0 lands at -1 and is cropped.
                                const std::int64_t oh = ih * sH + kh * dH - pT, ow = iw * s + kw * dil - padB;
                                // Positions pushed out of range by the paddings are dropped; this
                                // is how padding crops a transposed convolution.
                                if (oh < 0 || oh >= Ho || ow < 0 || ow >= Wo) continue;
                                // The weight is indexed by input channel first ([Ci, Cog, kH,
                                // kW]), unlike a forward convolution's [Co, Ci/groups, ...]
                                // layout.
                                o.v[static_cast<std::size_t>(((n * Co + g * Cog + c) * Ho + oh) * Wo + ow)] +=
                                    x.v[static_cast<std::size_t>(((n * Ci + ci) * H + ih) * W + iw)] *
                                    w.v[static_cast<std::size_t>(((ci * Cog + c) * kH + kh) * kW + kw)];
                            }
        }
    return o;
}

// Builds the cases for the MatchReferenceLoops test. Each entry has a name, named input tensors, a
// lambda that adds the op(s) to a MILModelBuilder and returns the values to output, and a lambda
// that computes the expected tensors from the same inputs. Reference lambdas that ignore their
// inputs return hand-worked constants.
std::vector<OpCase> cases() {
    std::vector<OpCase> c;
    // conv_transpose: 1-D with stride, dilation and cropping; 2-D with groups and stride 2.
    {
        // x is [1, 2, 5] and w is [2, 3, 3]: two input channels, three output channels in one
        // group, kernel width 3.
        const T x{{1, 2, 5}, ramp(10)}, w{{2, 3, 3}, ramp(18, 0.5f, 1)};
        const Vec bias{0.1f, -0.2f, 0.3f};
        c.push_back({"conv_transpose 1-D", {{"x", x}},
                     [w, bias](MILModelBuilder& b, const std::vector<V>& in) {
                         auto W = b.constant("w", "fp32", w.shape, w.v);
                         auto B = b.constant("b", "fp32", {3}, bias);
                         // pad {1, 2} is one before and two after. The reference gets the same
                         // numbers as padB = 1 and padA = 2, with stride 2 and dilation 2.
                         return std::vector<V>{b.op("conv_transpose", "y", {{"x", in[0]}, {"weight", W}, {"bias", B}, {"strides", b.ints({2})},
                                                {"dilations", b.ints({2})}, {"pad_type", b.s("custom")}, {"pad", b.ints({1, 2})}}, "fp32", {1, 3, 10})};
                     },
                     [w, bias](const std::vector<T>& in) { return std::vector<T>{convTransposeRef(in[0], w, bias, 2, 2, 1, 2, 1, true)}; }});
        // Four input channels in two groups, with two output channels per group, give four output
        // channels. There is no padding or dilation, so the reference is called with dilation 1
        // and pads 0.
        const T x2{{1, 4, 3, 3}, ramp(36)}, w2{{4, 2, 2, 2}, ramp(32, 0.5f, 2)};
        const Vec bias2{0.5f, 0, -0.5f, 1};
        c.push_back({"conv_transpose 2-D groups", {{"x", x2}},
                     [w2, bias2](MILModelBuilder& b, const std::vector<V>& in) {
                         auto W = b.constant("w", "fp32", w2.shape, w2.v);
                         auto B = b.constant("b", "fp32", {4}, bias2);
                         return std::vector<V>{b.op("conv_transpose", "y", {{"x", in[0]}, {"weight", W}, {"bias", B}, {"strides", b.ints({2, 2})},
                                                {"groups", b.i(2)}}, "fp32", {1, 4, 6, 6})};
                     },
                     [w2, bias2](const std::vector<T>& in) { return std::vector<T>{convTransposeRef(in[0], w2, bias2, 2, 1, 0, 0, 2, false)}; }});
    }
    // Pooling: max with same padding; avg with custom padding, ceil mode, padding counted and excluded.
    {
        // Two channels of a 4 x 5 plane.
        const T x{{1, 2, 4, 5}, ramp(40, 2)};
        c.push_back({"max_pool same", {{"x", x}},
                     [](MILModelBuilder& b, const std::vector<V>& in) {
                         // With same padding the output is ceil(in / stride): 4 / 2 = 2 rows and
                         // ceil(5 / 2) = 3 columns, which matches the declared [1, 2, 2, 3].
                         return std::vector<V>{b.op("max_pool", "y", {{"x", in[0]}, {"kernel_sizes", b.ints({3, 3})}, {"strides", b.ints({2, 2})},
                                                {"pad_type", b.s("same")}}, "fp32", {1, 2, 2, 3})};
                     },
                     [](const std::vector<T>& in) {
                         // The data starts empty and is filled by push_back in the order each
                         // visits the indices, so that order has to be the flat order of o's
                         // shape.
                         T o{{1, 2, 2, 3}, {}};
                         each(o.shape, [&](const Shape& i) {
                             // Window positions outside the plane are skipped, not read as zeros,
                             // so the maximum comes only from real elements.
                             float m = -1e30f;
                             // rows: total padding 1, all after; columns: 1 before, 1 after
                             for (std::int64_t a = i[2] * 2; a < i[2] * 2 + 3; ++a)
                                 for (std::int64_t b2 = i[3] * 2 - 1; b2 < i[3] * 2 + 2; ++b2)
                                     if (a >= 0 && a < 4 && b2 >= 0 && b2 < 5) m = std::max(m, in[0].v[static_cast<std::size_t>(flat({1, 2, 4, 5}, {0, i[1], a, b2}))]);
                             o.v.push_back(m);
                         });
                         return std::vector<T>{o};
                     }});
        // One loop makes two cases that differ only in whether padded positions count in the
        // divisor.
        for (bool exclude : {false, true}) {
            // A length-5 signal with kernel 2, stride 2, one pad before and ceil mode gives
            // ceil((5 + 1 - 2) / 2) + 1 = 3 outputs.
            c.push_back({std::string("avg_pool ceil, exclude padding ") + (exclude ? "on" : "off"), {{"x", {{1, 1, 5}, ramp(5, 2)}}},
                         [exclude](MILModelBuilder& b, const std::vector<V>& in) {
                             return std::vector<V>{b.op("avg_pool", "y", {{"x", in[0]}, {"kernel_sizes", b.ints({2})}, {"strides", b.ints({2})},
                                                    {"pad_type", b.s("custom")}, {"pad", b.ints({1, 0})}, {"ceil_mode", b.b(true)},
                                                    {"exclude_padding_from_average", b.b(exclude)}}, "fp32", {1, 1, 3})};
                         },
                         [exclude](const std::vector<T>& in) {
                             const Vec& v = in[0].v; // windows: [pad, v0], [v1, v2], [v3, v4]
                             // Only the first window holds padding. Excluding padding divides v0
                             // by its one real element; counting it divides by the full kernel of
                             // 2, with the pad as zero.
                             return std::vector<T>{{{1, 1, 3}, {exclude ? v[0] : v[0] / 2, (v[1] + v[2]) / 2, (v[3] + v[4]) / 2}}};
                         }});
        }
    }
    // Upsamples a 2 x 3 plane by 2 in height and 1.5 in width, giving 4 rows and floor(3 * 1.5) =
    // 4 columns.
    c.push_back({"upsample_nearest_neighbor", {{"x", {{1, 1, 2, 3}, ramp(6)}}},
                 [](MILModelBuilder& b, const std::vector<V>& in) {
                     return std::vector<V>{b.op("upsample_nearest_neighbor", "y", {{"x", in[0]}, {"scale_factor_height", b.f(2)}, {"scale_factor_width", b.f(1.5f)}}, "fp32", {1, 1, 4, 4})};
                 },
                 [](const std::vector<T>& in) {
                     T o{{1, 1, 4, 4}, {}};
                     // Each output takes the source at row oh / 2 and column floor(ow / 1.5); the
                     // row is multiplied by 3, the source row length. Output columns 0, 1, 2, 3
                     // map to source columns 0, 0, 1, 2.
                     each(o.shape, [&](const Shape& i) { o.v.push_back(in[0].v[static_cast<std::size_t>(i[2] / 2 * 3 + static_cast<std::int64_t>(std::floor(i[3] / 1.5)))]); });
                     return std::vector<T>{o};
                 }});
    // Sorting and running sums.
    c.push_back({"topk+argsort", {{"x", {{2, 5}, {3, 1, 4, 1, 5, 9, 2, 6, 5, 3}}}},
                 [](MILModelBuilder& b, const std::vector<V>& in) {
                     // Largest three of each row of [2, 5], in descending order, with their
                     // indices. Row {3, 1, 4, 1, 5} gives 5, 4, 3 at 4, 2, 0.
                     auto tk = b.ops("topk", {{"vals", "fp32", {2, 3}}, {"idx", "int32", {2, 3}}}, {{"x", in[0]}, {"k", b.i(3)}, {"axis", b.i(-1)}});
                     // k = 1 along axis 0, ascending, picks each column's smaller value and its
                     // row. Only the last column, {5, 3}, picks row 1.
                     auto lo = b.ops("topk", {{"low", "fp32", {1, 5}}, {"lowidx", "int32", {1, 5}}}, {{"x", in[0]}, {"k", b.i(1)}, {"axis", b.i(0)}, {"ascending", b.b(true)}});
                     // Ascending argsort along the rows. The two 1s of row 0, at positions 1 and
                     // 3, must come out in that order, giving 1, 3, 0, 2, 4.
                     auto as = b.op("argsort", "order", {{"x", in[0]}, {"axis", b.i(1)}, {"ascending", b.b(true)}}, "int32", {2, 5});
                     return std::vector<V>{tk[0], tk[1], lo[0], lo[1], as};
                 },
                 [](const std::vector<T>&) {
                     // Expected outputs worked by hand from the fixed input. The int32 index
                     // outputs are written as float values of T.
                     return std::vector<T>{{{2, 3}, {5, 4, 3, 9, 6, 5}}, {{2, 3}, {4, 2, 0, 0, 2, 3}}, {{1, 5}, {3, 1, 4, 1, 3}},
                                           {{1, 5}, {0, 0, 0, 0, 1}}, {{2, 5}, {1, 3, 0, 2, 4, 1, 4, 3, 2, 0}}};
                 }});
    // A few of many (not sorting the rest): equal values still come in their order along the axis.
    c.push_back({"topk few of many", {{"x", {{1, 16}, {3, 7, 1, 7, 2, 9, 6, 0, 5, 7, 1, 4, 7, 0, 2, 9}}}},
                 [](MILModelBuilder& b, const std::vector<V>& in) {
                     // The largest three of the 16 values are the 9 at 5, the 9 at 15, and the
                     // first of four 7s, at 1.
                     auto hi = b.ops("topk", {{"hi", "fp32", {1, 3}}, {"hiidx", "int32", {1, 3}}}, {{"x", in[0]}, {"k", b.i(3)}, {"axis", b.i(-1)}});
                     // The smallest three are the 0s at 7 and 13, then the first 1, at 2 rather
                     // than 10.
                     auto lo = b.ops("topk", {{"lo", "fp32", {1, 3}}, {"loidx", "int32", {1, 3}}}, {{"x", in[0]}, {"k", b.i(3)}, {"axis", b.i(-1)}, {"ascending", b.b(true)}});
                     return std::vector<V>{hi[0], hi[1], lo[0], lo[1]};
                 },
                 [](const std::vector<T>&) {
                     return std::vector<T>{{{1, 3}, {9, 9, 7}}, {{1, 3}, {5, 15, 1}}, {{1, 3}, {0, 0, 1}}, {{1, 3}, {7, 13, 2}}};
                 }});
    // Rows long enough for the vector paths (37: two blocks of 16 and a tail of 5). x: a largest value twice (the
    // first wins), the largest and smallest in the tail, a NaN (the first NaN wins the arg-reductions; the largest
    // passes over it), a row all equal. y: top three each way with ties across the blocks and in the tail, and none.
    {
        // Four rows of 37: row 0 holds the repeated largest value, row 1 the extremes in the tail,
        // row 2 the NaNs, row 3 is all 0.25.
        const float nan = std::numeric_limits<float>::quiet_NaN();
        Vec x = ramp(4 * 37, 0.5f), y(4 * 37);
        x[3] = x[33] = 2.0f;
        x[37 + 35] = 3.0f, x[37 + 36] = -3.0f;
        x[2 * 37 + 20] = nan, x[2 * 37 + 30] = nan, x[2 * 37 + 5] = 4.0f;
        std::fill(x.begin() + 3 * 37, x.end(), 0.25f);
        // y cycles through 0 to 4 as (i * 7) % 5 over the flat index. Since 37 is not a multiple
        // of 5, each row starts at a different point of the cycle.
        for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>((i * 7) % 5);
        // Row 0 gets 9 at 1 and 17 (first and second block) and at 36 (the tail). Row 1 gets a
        // single -1 at 34, in the tail. Row 2 gets a -1 at 16, the first element of the second
        // block. Row 3 is left as the cycle.
        y[1] = y[17] = y[36] = 9.0f, y[37 + 34] = -1.0f, y[2 * 37 + 16] = -1.0f;
        // Reference arg-reduction over one row of 37. The first NaN met ends the scan and is the
        // answer for both max and min, so row 2 gives 20 for both. Otherwise the strict comparison
        // keeps the earliest of equal extremes, so the all-0.25 row gives 0.
        const auto firstOf = [](const float* row, bool largest) {
            std::int64_t best = 0;
            for (std::int64_t k = 0; k < 37; ++k) {
                if (std::isnan(row[k])) return k;
                if (largest ? row[k] > row[best] : row[k] < row[best]) best = k;
            }
            return best;
        };
        c.push_back({"arg, max and top few of long rows", {{"x", {{4, 37}, x}}, {"y", {{4, 37}, y}}},
                     [](MILModelBuilder& b, const std::vector<V>& in) {
                         // Top three of y in each row, descending and ascending, plus k = 0, whose
                         // outputs are [4, 0].
                         auto hi = b.ops("topk", {{"hi", "fp32", {4, 3}}, {"hiidx", "int32", {4, 3}}}, {{"x", in[1]}, {"k", b.i(3)}, {"axis", b.i(-1)}});
                         auto lo = b.ops("topk", {{"lo", "fp32", {4, 3}}, {"loidx", "int32", {4, 3}}}, {{"x", in[1]}, {"k", b.i(3)}, {"axis", b.i(-1)}, {"ascending", b.b(true)}});
                         auto none = b.ops("topk", {{"none", "fp32", {4, 0}}, {"noneidx", "int32", {4, 0}}}, {{"x", in[1]}, {"k", b.i(0)}, {"axis", b.i(-1)}});
                         // reduce_argmax names the axis as -1 and reduce_argmin as 1. Both are the
                         // last axis of a rank-2 input, so both spellings are exercised.
                         return std::vector<V>{b.op("reduce_argmax", "am", {{"x", in[0]}, {"axis", b.i(-1)}}, "int32", {4}),
                                               b.op("reduce_argmin", "an", {{"x", in[0]}, {"axis", b.i(1)}}, "int32", {4}),
                                               b.op("reduce_max", "mx", {{"x", in[0]}, {"axes", b.ints({1})}}, "fp32", {4}),
                                               hi[0], hi[1], lo[0], lo[1], none[0], none[1]};
                     },
                     [firstOf](const std::vector<T>& in) {
                         // One expected tensor per model output, filled row by row in the order
                         // the builder returns them.
                         T am{{4}, {}}, an{{4}, {}}, mx{{4}, {}}, hi{{4, 3}, {}}, hiidx{{4, 3}, {}}, lo{{4, 3}, {}}, loidx{{4, 3}, {}};
                         for (std::int64_t r = 0; r < 4; ++r) {
                             // row and yr point at the start of row r in the flat [4, 37] data.
                             const float* row = in[0].v.data() + r * 37;
                             am.v.push_back(static_cast<float>(firstOf(row, true)));
                             an.v.push_back(static_cast<float>(firstOf(row, false)));
                             // most starts below every input here and NaNs are skipped, so row 2's
                             // maximum is its largest number.
                             float most = -1e30f;
                             for (std::int64_t k = 0; k < 37; ++k)
                                 if (!std::isnan(row[k])) most = std::max(most, row[k]);
                             mx.v.push_back(most);
                             const float* yr = in[1].v.data() + r * 37;
                             // For each direction the index list 0..36 is stably sorted by y, so
                             // equal values keep ascending index order. Row 0's descending top
                             // three are therefore the 9s at 1, 17 and 36.
                             for (const bool ascending : {false, true}) {
                                 std::vector<std::int64_t> order(37);
                                 std::iota(order.begin(), order.end(), 0);
                                 std::stable_sort(order.begin(), order.end(), [&](std::int64_t l, std::int64_t q) {
                                     return ascending ? yr[l] < yr[q] : yr[l] > yr[q];
                                 });
                                 // Only the first three sorted indices and their values are kept,
                                 // matching k = 3.
                                 for (int j = 0; j < 3; ++j) {
                                     (ascending ? lo : hi).v.push_back(yr[order[static_cast<std::size_t>(j)]]);
                                     (ascending ? loidx : hiidx).v.push_back(static_cast<float>(order[static_cast<std::size_t>(j)]));
                                 }
                             }
                         }
                         // The k = 0 outputs are expected as empty [4, 0] tensors.
                         return std::vector<T>{am, an, mx, hi, hiidx, lo, loidx, {{4, 0}, {}}, {{4, 0}, {}}};
                     }});
    }
    c.push_back({"cumsum", {{"x", {{2, 3}, {1, 2, 3, 4, 5, 6}}}},
                 [](MILModelBuilder& b, const std::vector<V>& in) {
                     // The inclusive running sum along the rows turns {1, 2, 3} into 1, 3, 6. The
                     // second op is exclusive and reversed, so each element becomes the sum of the
                     // ones after it: {5, 3, 0} for row {1, 2, 3} and {11, 6, 0} for {4, 5, 6}.
                     return std::vector<V>{b.op("cumsum", "a", {{"x", in[0]}, {"axis", b.i(1)}}, "fp32", {2, 3}),
                                           b.op("cumsum", "r", {{"x", in[0]}, {"axis", b.i(-1)}, {"exclusive", b.b(true)}, {"reverse", b.b(true)}}, "fp32", {2, 3})};
                 },
                 [](const std::vector<T>&) { return std::vector<T>{{{2, 3}, {1, 3, 6, 4, 9, 15}}, {{2, 3}, {5, 3, 0, 11, 6, 0}}}; }});
    // The input is all ones, so each result shows its kept band as ones.
    c.push_back({"band_part", {{"x", {{3, 4}, Vec(12, 1)}}},
                 [](MILModelBuilder& b, const std::vector<V>& in) {
                     // lower 0 and upper 1 keep column j of row i when 0 <= j - i <= 1. lower -1
                     // keeps everything below the diagonal and upper 0 nothing above it, which
                     // gives a causal mask: row 1 keeps columns 0 and 1.
                     return std::vector<V>{b.op("band_part", "y", {{"x", in[0]}, {"lower", b.i(0)}, {"upper", b.i(1)}}, "fp32", {3, 4}),
                                           b.op("band_part", "causal", {{"x", in[0]}, {"lower", b.i(-1)}, {"upper", b.i(0)}}, "fp32", {3, 4})};
                 },
                 [](const std::vector<T>&) {
                     return std::vector<T>{{{3, 4}, {1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1}}, {{3, 4}, {1, 0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 0}}};
                 }});
    // Index-driven reads and writes.
    c.push_back({"one_hot", {{"x", {{3}, {0, 2, -1}}}},
                 [](MILModelBuilder& b, const std::vector<V>& in) {
                     // The indices arrive as a float input and are cast to int32 for one_hot.
                     auto i = b.op("cast", "i", {{"x", in[0]}, {"dtype", b.s("int32")}}, "int32", {3});
                     // With axis 0 the class axis comes first, so row k marks the inputs equal to
                     // k. The index -1 counts from the end and marks class 2, so the last row has
                     // 5 in both of its last two places.
                     return std::vector<V>{b.op("one_hot", "y", {{"indices", i}, {"one_hot_vector_size", b.i(3)}, {"axis", b.i(0)}, {"on_value", b.f(5)}, {"off_value", b.f(-1)}}, "fp32", {3, 3})};
                 },
                 [](const std::vector<T>&) { return std::vector<T>{{{3, 3}, {5, -1, -1, -1, -1, -1, -1, 5, 5}}}; }});
    // A [2, 3, 4] tensor shared by the gather_nd and slice_update cases.
    const T x234{{2, 3, 4}, ramp(24)};
    c.push_back({"gather_nd", {{"x", x234}},
                 [](MILModelBuilder& b, const std::vector<V>& in) {
                     // Each index row picks a 4-long row of x. [1, 2] starts at flat (1 * 3 + 2) *
                     // 4 = 20, and [0, -1], that is [0, 2], starts at 8. These are the two ranges
                     // the reference copies, in that order.
                     auto idx = b.constant("idx", "int32", {2, 2}, {1, 2, 0, -1});
                     return std::vector<V>{b.op("gather_nd", "y", {{"x", in[0]}, {"indices", idx}}, "fp32", {2, 4})};
                 },
                 [](const std::vector<T>& in) {
                     Vec v(in[0].v.begin() + 20, in[0].v.begin() + 24);
                     v.insert(v.end(), in[0].v.begin() + 8, in[0].v.begin() + 12);
                     return std::vector<T>{{{2, 4}, v}};
                 }});
    c.push_back({"scatter add", {{"d", {{4, 2}, Vec(8, 1)}}, {"u", {{3, 2}, {1, 2, 3, 4, 5, 6}}}},
                 [](MILModelBuilder& b, const std::vector<V>& in) {
                     // Index 3 appears twice, so both of its update rows add into row 3: 1 + 1 + 5
                     // = 7 and 1 + 2 + 6 = 9. Row 0 gets 1 + 3 and 1 + 4; rows 1 and 2 stay 1.
                     auto idx = b.constant("idx", "int32", {3}, {3, 0, 3});
                     return std::vector<V>{b.op("scatter", "y", {{"data", in[0]}, {"indices", idx}, {"updates", in[1]}, {"axis", b.i(0)}, {"mode", b.s("add")}}, "fp32", {4, 2})};
                 },
                 [](const std::vector<T>&) { return std::vector<T>{{{4, 2}, {4, 5, 1, 1, 1, 1, 7, 9}}}; }});
    c.push_back({"scatter_along_axis + scatter_nd", {{"d", {{2, 3}, Vec(6, 0)}}, {"u", {{2, 1}, {7, 8}}}},
                 [](MILModelBuilder& b, const std::vector<V>& in) {
                     // Along axis 1, row 0 writes its 7 at column 2. Row 1 writes its 8 at column
                     // -3, which is column 0.
                     auto idx = b.constant("idx", "int32", {2, 1}, {2, -3});
                     // Each index row is a full [row, column] position: 7 goes to [0, 1] and 8 to
                     // [1, 2].
                     auto nd = b.constant("nd", "int32", {2, 2}, {0, 1, 1, 2});
                     // scatter_nd takes updates shaped as the indices without their last axis,
                     // [2], so the [2, 1] input is reshaped first.
                     auto u2 = b.op("reshape", "u2", {{"x", in[1]}, {"shape", b.ints({2})}}, "fp32", {2});
                     return std::vector<V>{b.op("scatter_along_axis", "y", {{"data", in[0]}, {"indices", idx}, {"updates", in[1]}, {"axis", b.i(1)}, {"mode", b.s("update")}}, "fp32", {2, 3}),
                                           b.op("scatter_nd", "z", {{"data", in[0]}, {"indices", nd}, {"updates", u2}, {"mode", b.s("update")}}, "fp32", {2, 3})};
                 },
                 [](const std::vector<T>&) { return std::vector<T>{{{2, 3}, {0, 0, 7, 8, 0, 0}}, {{2, 3}, {0, 7, 0, 0, 0, 8}}}; }});
    c.push_back({"slice_update", {{"x", x234}, {"u", {{2, 1, 2}, {10, 20, 30, 40}}}},
                 [](MILModelBuilder& b, const std::vector<V>& in) {
                     // begin -1 on axis 1 is the last row, and stride 2 on axis 2 takes columns 0
                     // and 2. The [2, 1, 2] update therefore lands at flat 8, 10, 20 and 22.
                     return std::vector<V>{b.op("slice_update", "y", {{"x", in[0]}, {"update", in[1]}, {"begin", b.ints({0, -1, 0})}, {"end", b.ints({2, 3, 4})},
                                                {"stride", b.ints({1, 1, 2})}}, "fp32", {2, 3, 4})};
                 },
                 [](const std::vector<T>& in) {
                     // The expected result is x with only those four positions replaced.
                     T o = in[0];
                     o.v[8] = 10, o.v[10] = 20, o.v[20] = 30, o.v[22] = 40;
                     return std::vector<T>{o};
                 }});
    // Attention: float mask and bool mask broadcast over the batch.
    {
        // Each batch entry has three queries and five keys of embedding 4, with values of width 2.
        // The [3, 5] mask has no batch axis and is broadcast over both entries.
        const T q{{2, 3, 4}, ramp(24)}, k{{2, 5, 4}, ramp(40, 1, 1)}, v{{2, 5, 2}, ramp(20, 1, 2)}, m{{3, 5}, ramp(15, 0.5f, 3)};
        for (bool boolMask : {false, true}) {
            c.push_back({std::string("scaled_dot_product_attention ") + (boolMask ? "bool mask" : "float mask"), {{"q", q}, {"k", k}, {"v", v}, {"m", m}},
                         [boolMask](MILModelBuilder& b, const std::vector<V>& in) {
                             V mask = in[3];
                             // The bool mask marks as allowed the float mask's entries above -0.2;
                             // the reference applies the same test.
                             if (boolMask) mask = b.op("greater", "allowed", {{"x", in[3]}, {"y", b.f(-0.2f)}}, "bool", {3, 5});
                             return std::vector<V>{b.op("scaled_dot_product_attention", "y", {{"query", in[0]}, {"key", in[1]}, {"value", in[2]}, {"attn_mask", mask}}, "fp32", {2, 3, 2})};
                         },
                         [boolMask](const std::vector<T>& in) {
                             T o{{2, 3, 2}, {}};
                             for (int b = 0; b < 2; ++b)
                                 for (int l = 0; l < 3; ++l) {
                                     std::vector<double> s(5);
                                     double mx = -1e30, sum = 0;
                                     for (int j = 0; j < 5; ++j) {
                                         double d = 0;
                                         for (int e = 0; e < 4; ++e) d += in[0].v[static_cast<std::size_t>((b * 3 + l) * 4 + e)] * in[1].v[static_cast<std::size_t>((b * 5 + j) * 4 + e)];
                                         // Scores are scaled by 1/sqrt(4), for the embedding size
                                         // of 4.
                                         d /= 2;
                                         const float mv = in[3].v[static_cast<std::size_t>(l * 5 + j)];
                                         // Disallowed positions get minus infinity, so their
                                         // softmax weight is exactly zero. A float mask is added
                                         // to the score instead.
                                         if (boolMask) d = mv > -0.2f ? d : -INFINITY;
                                         else d += mv;
                                         mx = std::max(mx, s[static_cast<std::size_t>(j)] = d);
                                     }
                                     // Softmax with the row maximum subtracted before exp, which
                                     // keeps the sums in range. s then holds unnormalised weights
                                     // and sum holds their total.
                                     for (auto& x : s) sum += (x = std::exp(x - mx));
                                     for (int e = 0; e < 2; ++e) {
                                         double acc = 0;
                                         // Each of the two output features is the softmax-weighted
                                         // sum of the five value rows.
                                         for (int j = 0; j < 5; ++j) acc += s[static_cast<std::size_t>(j)] / sum * in[2].v[static_cast<std::size_t>((b * 5 + j) * 2 + e)];
                                         o.v.push_back(static_cast<float>(acc));
                                     }
                                 }
                             return std::vector<T>{o};
                         }});
        }
    }
    // Contracts over w while n and h stay as batch axes on both sides: y[n, c, h, u] = sum over w
    // of a[n, c, h, w] * b[n, w, h, u].
    c.push_back({"einsum nchw,nwhu->nchu", {{"a", {{1, 2, 3, 4}, ramp(24)}}, {"b", {{1, 4, 3, 5}, ramp(60, 1, 1)}}},
                 [](MILModelBuilder& b, const std::vector<V>& in) {
                     // einsum takes both operands as a single list value.
                     return std::vector<V>{b.op("einsum", "y", {{"values", MILModelBuilder::list({in[0], in[1]})}, {"equation", b.s("nchw,nwhu->nchu")}}, "fp32", {1, 2, 3, 5})};
                 },
                 [](const std::vector<T>& in) {
                     T o{{1, 2, 3, 5}, {}};
                     each(o.shape, [&](const Shape& i) {
                         double s = 0;
                         for (std::int64_t w = 0; w < 4; ++w)
                             s += in[0].v[static_cast<std::size_t>(flat({1, 2, 3, 4}, {0, i[1], i[2], w}))] * in[1].v[static_cast<std::size_t>(flat({1, 4, 3, 5}, {0, w, i[2], i[3]}))];
                         o.v.push_back(static_cast<float>(s));
                     });
                     return std::vector<T>{o};
                 }});
    return c;
}

} // namespace

TEST(ExtendedOps, MatchReferenceLoops) {
    // Runs every case in the program13 dialect and compares each result to its reference with
    // tolerance 1e-4.
    expectCasesMatchReference(cases(), MILModelBuilder::Dialect::program13, 1e-4f);
}

TEST(ExtendedOps, IndexErrorsFailThePredictionAndWriteNothing) {
    foundation::ScopedTemporaryDirectory dir;
    // A cache write at a position past the end (begin 4 of 4 rows) and a scatter index out of range.
    MILModelBuilder b(MILModelBuilder::Dialect::program13);
    auto x = b.input("x", "fp32", {4, 2});
    auto u = b.input("u", "fp32", {1, 2});
    // pos picks the row written. The slice runs from row pos to pos + 1 along axis 0.
    auto pos = b.input("pos", "int32", {1});
    auto zero = b.constant("zero", "int32", {1}, {0});
    auto endPos = b.op("add", "end_pos", {{"x", pos}, {"y", b.i(1)}}, "int32", {1});
    auto begin = b.op("concat", "begin", {{"values", MILModelBuilder::list({pos, zero})}, {"axis", b.i(0)}}, "int32", {2});
    // The end's 0 on axis 1 is ignored because end_mask is true there, so the slice covers the
    // whole row.
    auto end = b.op("concat", "end", {{"values", MILModelBuilder::list({endPos, zero})}, {"axis", b.i(0)}}, "int32", {2});
    b.output(b.op("slice_update", "y", {{"x", x}, {"update", u}, {"begin", begin}, {"end", end}, {"end_mask", b.bools({false, true})}}, "fp32", {4, 2}));
    auto model = MLModel::load(b.write(dir.path() / "cache.mlmodelc"));
    auto xs = makeArray({4, 2}, MLMultiArrayDataType::float32, Vec(8, 0));
    auto us = makeArray({1, 2}, MLMultiArrayDataType::float32, Vec{1, 2});
    // 0 and 3 are the first and last rows. 4 and 7 are past the end, and -5 is before the first
    // row even when counting from the end of 4 rows.
    for (int p : {0, 3, 4, 7, -5}) {
        MLDictionaryFeatureProvider in({{"x", MLFeatureValue(xs)}, {"u", MLFeatureValue(us)},
                                        {"pos", MLFeatureValue(makeArray({1}, MLMultiArrayDataType::int32, Vec{static_cast<float>(p)}))}});
        if (p >= 0 && p < 4) {
            // A valid position writes u's {1, 2} into row p of y.
            const auto y = readFloats(*multiArrayFeature(*model->prediction(in), "y"));
            EXPECT_EQ(y[static_cast<std::size_t>(2 * p)], 1);
            EXPECT_EQ(y[static_cast<std::size_t>(2 * p + 1)], 2);
            continue;
        }
        // Out-of-range positions must make the prediction throw an MLModelError of kind
        // predictionFailed, whose context names the slice_update op.
        try {
            model->prediction(in);
            ADD_FAILURE() << "position " << p << " accepted";
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.kind(), MLModelError::Kind::predictionFailed) << e.what();
            EXPECT_EQ(e.context().op, "slice_update");
        }
        // xs is reused by every iteration and must still be all zeros after each failure. So
        // neither the earlier successful predictions nor the failed one wrote into the caller's
        // array.
        EXPECT_EQ(readFloats(*xs), Vec(8, 0));
    }
}

TEST(ExtendedOps, AScaleByAConstantBesideAnAddGivesWhatTheTwoOpsGive) {
    // The add does the mul's multiplication where only it reads the mul (or only the mul reads it): each product
    // must still be rounded on its own, the scaled operand be the one the mul scaled, and a mul be done once
    // between two adds. A mul whose result is also a model output keeps it.
    foundation::ScopedTemporaryDirectory dir;
    // These constants are chosen so that rounding product and sum once together would differ from
    // rounding each separately.
    const float c = 0.3f, d = 1.7f; // products that round
    MILModelBuilder b;
    auto a = b.input("a", "fp32", {2, 3, 4});
    auto bIn = b.input("b", "fp32", {2, 3, 4});
    auto z = b.input("z", "fp32", {3, 4});
    // The relus make each mul read an op's result, and they zero the negative inputs.
    auto ra = b.op("relu", "ra", {{"x", a}}, "fp32", {2, 3, 4});
    auto rb = b.op("relu", "rb", {{"x", bIn}}, "fp32", {2, 3, 4});
    // s1: the mul's result is read only by the add, and the constant is the mul's y.
    auto scaledB = b.op("mul", "scaled_b", {{"x", rb}, {"y", b.f(c)}}, "fp32", {2, 3, 4});
    b.output(b.op("add", "s1", {{"x", a}, {"y", scaledB}}, "fp32", {2, 3, 4}));
    // s2: the constant is the mul's x this time. z is [3, 4] and is broadcast against the [2, 3,
    // 4] product.
    auto scaledA = b.op("mul", "scaled_a", {{"x", b.f(d)}, {"y", ra}}, "fp32", {2, 3, 4});
    b.output(b.op("add", "s2", {{"x", scaledA}, {"y", z}}, "fp32", {2, 3, 4}));
    // s3: the mul sits between two adds, reading one and read by the other, and must be computed
    // exactly once.
    auto sum = b.op("add", "sum", {{"x", a}, {"y", bIn}}, "fp32", {2, 3, 4});
    auto scaledSum = b.op("mul", "scaled_sum", {{"x", sum}, {"y", b.f(c)}}, "fp32", {2, 3, 4});
    b.output(b.op("add", "s3", {{"x", scaledSum}, {"y", rb}}, "fp32", {2, 3, 4}));
    // s4: kept is read by the add and is also a model output, so its own values must still be
    // produced.
    auto kept = b.op("mul", "kept", {{"x", rb}, {"y", b.f(d)}}, "fp32", {2, 3, 4});
    b.output(b.op("add", "s4", {{"x", a}, {"y", kept}}, "fp32", {2, 3, 4}));
    b.output(kept);
    auto model = MLModel::load(b.write(dir.path() / "scales.mlmodelc"));
    Vec av(24), bv(24), zv(12);
    for (std::size_t i = 0; i < av.size(); ++i) {
        // sin and cos give both signs, so the relus zero some elements and pass others.
        av[i] = std::sin(static_cast<float>(i) * 0.91f) * 3.1f;
        bv[i] = std::cos(static_cast<float>(i) * 0.57f) * 2.3f;
    }
    // z has 12 elements and repeats over the batch axis, which is why the checks read zv[i % 12].
    for (std::size_t i = 0; i < zv.size(); ++i) zv[i] = 0.1f * static_cast<float>(i) - 0.45f;
    auto out = model->prediction(MLDictionaryFeatureProvider({{"a", makeArray({2, 3, 4}, MLMultiArrayDataType::float32, av)},
                                                              {"b", makeArray({2, 3, 4}, MLMultiArrayDataType::float32, bv)},
                                                              {"z", makeArray({3, 4}, MLMultiArrayDataType::float32, zv)}}));
    const Vec s1 = readFloats(*multiArrayFeature(*out, "s1")), s2 = readFloats(*multiArrayFeature(*out, "s2")),
              s3 = readFloats(*multiArrayFeature(*out, "s3")), s4 = readFloats(*multiArrayFeature(*out, "s4")),
              keptOut = readFloats(*multiArrayFeature(*out, "kept"));
    for (std::size_t i = 0; i < av.size(); ++i) {
        const float rai = std::max(av[i], 0.0f), rbi = std::max(bv[i], 0.0f);
        // Each expected value rounds the product to float before the add, as the two separate ops
        // do, and the checks below require equality, not nearness.
        const float pb = rbi * c, pa = d * rai, added = av[i] + bv[i], ps = added * c, pk = rbi * d;
        EXPECT_EQ(s1[i], av[i] + pb) << i;
        EXPECT_EQ(s2[i], pa + zv[i % 12]) << i;
        EXPECT_EQ(s3[i], ps + rbi) << i;
        EXPECT_EQ(keptOut[i], pk) << i;
        EXPECT_EQ(s4[i], av[i] + pk) << i;
    }
}

TEST(ExtendedOps, AGatedUnitGivesWhatItsSlicesSigmoidAndMulGive) {
    // mul(values, sigmoid(gate)) over the two halves of one value runs as one pass: each result must still be the
    // sigmoid op's value times the mul's, whichever half gates, however the halves are cut (slices with masks, a
    // split, a half longer than one of the pass's blocks) and in either operand order. Where the chain is not a
    // gated unit (a sigmoid also read elsewhere, parts that are not halves) the ops run as they are.
    struct Case {
        const char* name;
        Shape shape;
        std::int64_t axis;
        // split builds a split op instead of two slice_by_index ops. gateFirst puts the gate
        // before the values along the axis. sigmoidAsX makes the sigmoid the mul's x. sigmoidOut
        // also outputs the sigmoid.
        bool split, gateFirst, sigmoidAsX, sigmoidOut;
        std::int64_t part = 0, gateFrom = -1; // parts of `part` along the axis (0: halves); the gate's start
    };
    // The last case uses parts of 3 on an axis of 8: values from 0 and the gate from 5. The two
    // parts are neither halves nor adjacent.
    const std::vector<Case> cases{
        {"slices of the last axis", {2, 3, 8}, 2, false, false, false, false},
        {"slices of axis 1 with masks, the gate first", {1, 6, 5}, 1, false, true, true, false},
        {"split of axis 1", {2, 4, 3}, 1, true, false, false, false},
        {"split sizes, halves longer than a block", {1, 2, 3000}, 1, true, true, false, false},
        {"sigmoid also a result", {2, 3, 8}, 2, false, false, false, true},
        {"parts that are not halves", {2, 3, 8}, 2, false, false, false, false, 3, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        foundation::ScopedTemporaryDirectory dir;
        const auto axis = static_cast<std::size_t>(c.axis);
        // D is the axis length, and parts default to halves: the last axis of [2, 3, 8] gives
        // parts of 4.
        const std::int64_t D = c.shape[axis], part = c.part > 0 ? c.part : D / 2;
        // Without an explicit gate start, the gate is the first half when gateFirst and the second
        // half otherwise, and the values are the other half. With an explicit start, the values
        // begin at 0.
        const std::int64_t gateFrom = c.gateFrom >= 0 ? c.gateFrom : c.gateFirst ? 0 : D / 2;
        const std::int64_t valueFrom = c.gateFrom >= 0 ? 0 : c.gateFirst ? D / 2 : 0;
        Shape half = c.shape;
        half[axis] = part;
        MILModelBuilder b;
        // The input passes through identity, so the slices and split read an op's result rather
        // than the model input.
        auto x = b.op("identity", "source", {{"x", b.input("x", "fp32", c.shape)}}, "fp32", c.shape);
        V gate, values;
        if (c.split) {
            MILModelBuilder::Args args{{"x", x}, {"axis", b.i(c.axis)}};
            // The gate-first split names its sizes and the other counts its parts, so both forms
            // of split are built.
            if (c.gateFirst) args.emplace_back("split_sizes", b.ints({D / 2, D / 2}));
            else args.emplace_back("num_splits", b.i(2));
            // Both parts are declared with the half shape, so the split axis needs an even length.
            const auto parts = b.ops("split", {{"first", "fp32", half}, {"second", "fp32", half}}, args);
            gate = parts[c.gateFirst ? 0 : 1];
            values = parts[c.gateFirst ? 1 : 0];
        } else {
            // Builds a slice_by_index of `part` elements starting at `from` along the axis, taking
            // all of every other axis.
            const auto slice = [&](const std::string& name, std::int64_t from) {
                std::vector<std::int64_t> begin(c.shape.size(), 0), end = c.shape;
                begin[axis] = from;
                end[axis] = from + part;
                // Only in gate-first cases, the part reaching the end of the axis is written with
                // masks. begin_mask keeps a begin value only on the axis; end_mask is set
                // everywhere, so the zeroed end values are never used. In the [1, 6, 5] case this
                // is the values half, [3, 6).
                if (from + part == D && c.gateFirst) { // to the end by a mask, the rest by masks too
                    std::vector<bool> beginMask(c.shape.size(), true), endMask(c.shape.size(), true);
                    beginMask[axis] = false;
                    end.assign(c.shape.size(), 0);
                    return b.op("slice_by_index", name, {{"x", x}, {"begin", b.ints(begin)}, {"end", b.ints(end)},
                                                         {"begin_mask", b.bools(beginMask)}, {"end_mask", b.bools(endMask)}},
                                "fp32", half);
                }
                return b.op("slice_by_index", name, {{"x", x}, {"begin", b.ints(begin)}, {"end", b.ints(end)}}, "fp32", half);
            };
            gate = slice("gate", gateFrom);
            values = slice("values", valueFrom);
        }
        auto sigmoid = b.op("sigmoid", "sigmoids", {{"x", gate}}, "fp32", half);
        // sigmoidAsX swaps the mul's operands.
        b.output(b.op("mul", "y", c.sigmoidAsX ? MILModelBuilder::Args{{"x", sigmoid}, {"y", values}}
                                               : MILModelBuilder::Args{{"x", values}, {"y", sigmoid}},
                      "fp32", half));
        // Making the sigmoid an output gives it a second reader.
        if (c.sigmoidOut) b.output(sigmoid);
        auto model = MLModel::load(b.write(dir.path() / "gated.mlmodelc"));
        const std::int64_t n = std::accumulate(c.shape.begin(), c.shape.end(), std::int64_t{1}, std::multiplies<>());
        Vec xv(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < xv.size(); ++i) xv[i] = std::sin(static_cast<float>(i) * 0.37f) * 4.3f;
        const auto out = model->prediction(
            MLDictionaryFeatureProvider({{"x", makeArray(c.shape, MLMultiArrayDataType::float32, xv)}}));
        const Vec y = readFloats(*multiArrayFeature(*out, "y"));
        // The expected values: the sigmoid op's function over the gate's elements, times the values'.
        std::int64_t inner = 1;
        // inner is the number of elements after the axis and outer the number of blocks before it,
        // so each block holds count = part * inner contiguous result values. For [1, 6, 5] on axis
        // 1: inner 5, outer 1, count 15. For [2, 3, 8] on axis 2: inner 1, outer 6, count 4.
        for (std::size_t d = axis + 1; d < c.shape.size(); ++d) inner *= c.shape[d];
        const std::int64_t outer = n / (D * inner), count = part * inner;
        ASSERT_EQ(static_cast<std::int64_t>(y.size()), outer * count);
        for (std::int64_t o = 0; o < outer; ++o) {
            // Start of the part beginning at `from` inside outer block o of the input: o * D *
            // inner + from * inner.
            const auto at = [&](std::int64_t from) { return xv.begin() + o * D * inner + from * inner; };
            const Vec g(at(gateFrom), at(gateFrom) + count);
            Vec s(g.size());
            // The expected sigmoid comes from a vdsp::vsigmoid call over the gate's elements, and
            // each product is compared with ASSERT_EQ, with no tolerance.
            vdsp::vsigmoid(g.data(), s.data(), s.size());
            for (std::int64_t j = 0; j < count; ++j)
                ASSERT_EQ(y[static_cast<std::size_t>(o * count + j)], *(at(valueFrom) + j) * s[static_cast<std::size_t>(j)])
                    << o << ", " << j;
        }
        if (c.sigmoidOut) {
            // For the sigmoid output only its element count is checked.
            EXPECT_EQ(multiArrayFeature(*out, "sigmoids")->count(), outer * count);
        }
    }
}

TEST(ExtendedOps, ASiluOfAScaleAndShiftGivesWhatTheThreeOpsGive) {
    // silu(v · scale + shift) with constant factors, each one value or one per entry of an axis, runs as one pass:
    // the product and the sum must each still be rounded as the mul and add round them, the factors be taken
    // along their axis, and rows longer than the pass's blocks be whole. A sum that is also a result, or factors
    // along two different axes, leave the ops as they are.
    struct Case {
        const char* name;
        Shape shape, scaleShape, shiftShape;
        // constantsFirst makes the constants the x operand of both the mul and the add. sumOut
        // also outputs the add's result.
        bool constantsFirst = false, sumOut = false;
    };
    // Factor shapes align with the value shape from the right: {} is one value, {4} runs along the
    // last axis, and [1, 4, 1] with [1, 1, 5] lie along two different axes.
    const std::vector<Case> cases{
        {"a batch norm's scale and shift on axis 1", {1, 4, 5}, {1, 4, 1}, {1, 4, 1}},
        {"constants first, a scale along the last axis, one shift", {2, 3, 4}, {4}, {}, true},
        {"rows longer than a block", {1, 2, 3000}, {1, 2, 1}, {2, 1}},
        {"short rows of two batches, a block starting inside a row", {2, 300, 7}, {1, 300, 1}, {1, 300, 1}},
        {"the sum also a result", {1, 4, 5}, {1, 4, 1}, {1, 4, 1}, false, true},
        {"factors along two axes", {1, 4, 5}, {1, 4, 1}, {1, 1, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        foundation::ScopedTemporaryDirectory dir;
        // The product over an empty shape is 1, so {} yields a single factor.
        const auto count = [](const Shape& s) {
            return std::accumulate(s.begin(), s.end(), std::int64_t{1}, std::multiplies<>());
        };
        Vec scale(static_cast<std::size_t>(count(c.scaleShape))), shift(static_cast<std::size_t>(count(c.shiftShape)));
        for (std::size_t i = 0; i < scale.size(); ++i) scale[i] = 0.3f + 0.37f * static_cast<float>(i);
        for (std::size_t i = 0; i < shift.size(); ++i) shift[i] = 0.11f - 0.23f * static_cast<float>(i);
        MILModelBuilder b;
        auto v = b.op("identity", "source", {{"x", b.input("x", "fp32", c.shape)}}, "fp32", c.shape);
        // Scale and shift are constants of their own shapes, so the ops do the broadcasting.
        auto s = b.constant("scale", "fp32", c.scaleShape, scale, true);
        auto t = b.constant("shift", "fp32", c.shiftShape, shift, true);
        auto product = b.op("mul", "scaled", c.constantsFirst ? MILModelBuilder::Args{{"x", s}, {"y", v}}
                                                             : MILModelBuilder::Args{{"x", v}, {"y", s}},
                            "fp32", c.shape);
        auto sum = b.op("add", "shifted", c.constantsFirst ? MILModelBuilder::Args{{"x", t}, {"y", product}}
                                                           : MILModelBuilder::Args{{"x", product}, {"y", t}},
                        "fp32", c.shape);
        b.output(b.op("silu", "y", {{"x", sum}}, "fp32", c.shape));
        if (c.sumOut) b.output(sum);
        auto model = MLModel::load(b.write(dir.path() / "silu.mlmodelc"));
        Vec xv(static_cast<std::size_t>(count(c.shape)));
        for (std::size_t i = 0; i < xv.size(); ++i) xv[i] = std::sin(static_cast<float>(i) * 0.61f) * 5.7f;
        const auto out = model->prediction(
            MLDictionaryFeatureProvider({{"x", makeArray(c.shape, MLMultiArrayDataType::float32, xv)}}));
        const Vec y = readFloats(*multiArrayFeature(*out, "y"));
        // The factor of element i: each constant broadcast against the values from the right.
        const auto factor = [&](const Vec& values, const Shape& shape, std::size_t i) {
            std::size_t at = 0, stride = 1, rest = i;
            for (std::size_t d = c.shape.size(); d-- > 0;) {
                const std::size_t index = rest % static_cast<std::size_t>(c.shape[d]);
                rest /= static_cast<std::size_t>(c.shape[d]);
                const std::size_t k = d + shape.size() - c.shape.size();
                // Thanks to short-circuiting, shape[k] is read only when the constant has that
                // axis; otherwise k would have wrapped around.
                if (d + shape.size() < c.shape.size() || shape[k] == 1) continue;
                at += index * stride;
                stride *= static_cast<std::size_t>(shape[k]);
            }
            return values[at];
        };
        Vec sums(xv.size());
        for (std::size_t i = 0; i < xv.size(); ++i) {
            // The product is stored as float before the shift is added, reproducing each op's own
            // rounding.
            const float p = xv[i] * factor(scale, c.scaleShape, i);
            sums[i] = p + factor(shift, c.shiftShape, i);
        }
        Vec expected(sums.size());
        // The expected silu comes from vdsp::vsilu over those sums, and the comparison below is
        // exact.
        vdsp::vsilu(sums.data(), expected.data(), expected.size());
        ASSERT_EQ(y.size(), expected.size());
        for (std::size_t i = 0; i < y.size(); ++i) ASSERT_EQ(y[i], expected[i]) << i;
        if (c.sumOut) {
            // The sum output must equal the separately rounded sums bit for bit.
            EXPECT_EQ(readFloats(*multiArrayFeature(*out, "shifted")), sums);
        }
    }
}

TEST(ExtendedOps, TwoDimensionalConvolutionsOfAConvolutionalFrontGiveThePlainSums) {
    // The 2-D convolutions a speech encoder's subsampling is made of, against sums in double: pointwise ones by a
    // prepared weight (channels over several panels of rows and a part one, positions over several blocks and a
    // part one, more input channels than one pass over the inner dimension, few positions with many channels),
    // strided 3x3 ones (all channels, and one channel a group), odd widths, padding on one side; on 1 and 4
    // threads and in each kernel set.
    struct Case {
        const char* name;
        std::int64_t N, C, H, W, Co, k, stride, groups;
        std::vector<std::int64_t> pad; // top, bottom, left, right
        bool relu;
    };
    const std::vector<Case> cases{
        {"pointwise, 30 channels, 667 positions, two entries", 2, 20, 23, 29, 30, 1, 1, 1, {0, 0, 0, 0}, true},
        {"pointwise, 300 input channels", 1, 300, 5, 7, 17, 1, 1, 1, {0, 0, 0, 0}, false},
        {"pointwise, few positions, many channels", 1, 300, 5, 7, 100, 1, 1, 1, {0, 0, 0, 0}, true},
        {"3x3 stride 2, all channels", 1, 6, 15, 13, 9, 3, 2, 1, {1, 1, 1, 1}, true},
        {"depthwise 3x3 stride 2, odd width", 2, 5, 21, 37, 5, 3, 2, 5, {1, 1, 1, 1}, false},
        {"depthwise 3x3 stride 2, padded on one side", 1, 3, 16, 50, 3, 3, 2, 3, {0, 1, 1, 0}, false},
        {"depthwise 3x3 stride 1, two vectors and a part", 1, 2, 7, 41, 2, 3, 1, 2, {1, 1, 1, 1}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cg is input channels per group, Cog output channels per group, and K weights per output
        // channel. Depthwise cases set groups to C and Co, so Cg = Cog = 1.
        const std::int64_t Cg = c.C / c.groups, Cog = c.Co / c.groups, K = Cg * c.k * c.k;
        // Output size is (in + pads - k) / stride + 1. For the 3x3 stride-2 case, 15 x 13 with one
        // pad on each side gives (15 + 2 - 3) / 2 + 1 = 8 rows and (13 + 2 - 3) / 2 + 1 = 7
        // columns.
        const std::int64_t Ho = (c.H + c.pad[0] + c.pad[1] - c.k) / c.stride + 1, Wo = (c.W + c.pad[2] + c.pad[3] - c.k) / c.stride + 1;
        const Vec x = ramp(c.N * c.C * c.H * c.W, 1.3f, 0.7f), w = ramp(c.Co * K, 0.45f, 1.9f), bias = ramp(c.Co, 0.2f, 0.3f);
        Vec want;
        for (std::int64_t n = 0; n < c.N; ++n)
            for (std::int64_t o = 0; o < c.Co; ++o)
                for (std::int64_t oh = 0; oh < Ho; ++oh)
                    for (std::int64_t ow = 0; ow < Wo; ++ow) {
                        // Accumulating in double keeps the reference independent of the summation
                        // order any kernel uses.
                        double sum = bias[static_cast<std::size_t>(o)];
                        for (std::int64_t ci = 0; ci < Cg; ++ci)
                            for (std::int64_t kh = 0; kh < c.k; ++kh)
                                for (std::int64_t kw = 0; kw < c.k; ++kw) {
                                    const std::int64_t ih = oh * c.stride - c.pad[0] + kh, iw = ow * c.stride - c.pad[2] + kw;
                                    // The input channel for tap ci of output o is o's group, o /
                                    // Cog, times Cg plus ci. In depthwise cases this is o itself.
                                    const std::int64_t channel = o / Cog * Cg + ci;
                                    // Taps that fall in the padding contribute nothing.
                                    if (ih >= 0 && ih < c.H && iw >= 0 && iw < c.W)
                                        sum += double(w[static_cast<std::size_t>(((o * Cg + ci) * c.k + kh) * c.k + kw)]) *
                                               x[static_cast<std::size_t>(((n * c.C + channel) * c.H + ih) * c.W + iw)];
                                }
                        // The relu is applied in double, before the conversion to float.
                        want.push_back(static_cast<float>(c.relu ? std::max(sum, 0.0) : sum));
                    }
        foundation::ScopedTemporaryDirectory dir;
        MILModelBuilder b;
        const V in = b.input("x", "fp32", {c.N, c.C, c.H, c.W});
        // With a relu the conv is named "c" and the relu takes "y", so the output read is "y"
        // either way.
        V y = b.op("conv", c.relu ? "c" : "y",
                   {{"x", in}, {"weight", b.constant("w", "fp32", {c.Co, Cg, c.k, c.k}, w)}, {"bias", b.constant("b", "fp32", {c.Co}, bias)},
                    {"strides", b.ints({c.stride, c.stride})}, {"pad_type", b.s("custom")}, {"pad", b.ints(c.pad)}, {"groups", b.i(c.groups)}},
                   "fp32", {c.N, c.Co, Ho, Wo});
        if (c.relu) y = b.op("relu", "y", {{"x", y}}, "fp32", y.shape);
        b.output(y);
        const auto model = MLModel::load(b.write(dir.path() / "conv.mlmodelc"));
        // Every case runs with each kernel set forced through ONDREL_GEMM_KERNELS, on 1 and 4
        // threads, all against the single model loaded above.
        for (const char* set : {"scalar", "avx2", "avx512"})
            for (const int threads : {1, 4}) {
                SCOPED_TRACE(std::string(set) + ", " + std::to_string(threads) + " threads");
                foundation::environment::ScopedOverride force("ONDREL_GEMM_KERNELS", set);
                const ThreadCountScope scope(threads);
                const auto out = model->prediction(
                    MLDictionaryFeatureProvider({{"x", makeArray({c.N, c.C, c.H, c.W}, MLMultiArrayDataType::float32, x)}}));
                const Vec got = readFloats(*multiArrayFeature(*out, "y"));
                ASSERT_EQ(got.size(), want.size());
                // The tolerance is 1e-4 relative to |want| when that exceeds 1, and 1e-4 absolute
                // below it.
                for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4f * std::max(1.0f, std::fabs(want[i]))) << i;
            }
    }
}

TEST(ExtendedOps, AConvolutionChainGivesWhatItsThreeOpsGive) {
    // conv of one input channel → relu → depthwise conv (a convolutional front end) runs as one node that never
    // writes the first result whole: the values must still be the three ops' whatever the strides, dilations and
    // padding, across blocks of rows and of channels (20 and 36: a block and a part), rows of outputs longer than a
    // vector's worth, with a relu after it, on 1 and 4 threads and in each kernel set. Where the relu's result is also
    // read elsewhere the ops run as they are.
    struct Conv {
        std::int64_t k, stride, dilation;
        std::vector<std::int64_t> pad; // top, bottom, left, right
    };
    struct Case {
        const char* name;
        std::int64_t N, H, W, Co;
        Conv first, second;
        bool reluAfter = false, reluOut = false;
    };
    const std::vector<Case> cases{
        {"stride 2 twice, rows and channels in blocks", 1, 70, 21, 20, {3, 2, 1, {1, 1, 1, 1}}, {3, 2, 1, {1, 1, 1, 1}}},
        {"stride 2 twice, padded on one side, 17 outputs a row, a part block of channels", 1, 75, 70, 36, {3, 2, 1, {0, 1, 1, 0}},
         {3, 2, 1, {1, 0, 0, 1}}},
        {"stride 1, dilation 2, uneven padding, a relu after, two entries", 2, 12, 10, 16, {3, 1, 1, {0, 2, 1, 0}},
         {3, 1, 2, {2, 1, 1, 2}}, true},
        {"the relu also a result", 1, 9, 9, 5, {3, 2, 1, {1, 1, 1, 1}}, {3, 1, 1, {1, 1, 1, 1}}, false, true},
    };
    // Output length with dilation is (in + before + after - (k - 1) * dilation - 1) / stride + 1.
    // In the first case, 70 rows with k 3, stride 2 and one pad each side give (70 + 2 - 2 - 1) /
    // 2 + 1 = 35, and 21 columns give 11. The second conv then gives 18 by 6.
    const auto outSize = [](std::int64_t in, const Conv& c, std::int64_t before, std::int64_t after) {
        return (in + before + after - (c.k - 1) * c.dilation - 1) / c.stride + 1;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ha x Wa is the plane of the first conv and the relu; Hb x Wb is the final plane. In the
        // second case the one-sided paddings give Wa = (70 + 1 - 3) / 2 + 1 = 35 and Wb = (35 + 1
        // - 3) / 2 + 1 = 17.
        const std::int64_t Ha = outSize(c.H, c.first, c.first.pad[0], c.first.pad[1]), Wa = outSize(c.W, c.first, c.first.pad[2], c.first.pad[3]);
        const std::int64_t Hb = outSize(Ha, c.second, c.second.pad[0], c.second.pad[1]), Wb = outSize(Wa, c.second, c.second.pad[2], c.second.pad[3]);
        const std::int64_t K = c.first.k * c.first.k;
        // With a single input channel, the first conv's weight holds K taps per output channel and
        // x is indexed without a channel.
        const Vec x = ramp(c.N * c.H * c.W, 1.3f, 0.7f), wa = ramp(c.Co * K, 0.45f, 1.9f), ba = ramp(c.Co, 0.2f, 0.3f);
        const Vec wb = ramp(c.Co * c.second.k * c.second.k, 0.6f, 2.3f), bb = ramp(c.Co, 0.15f, 1.1f);
        // Each result in double: the first convolution (relu'd) read through the second.
        const auto first = [&](std::int64_t n, std::int64_t ch, std::int64_t r, std::int64_t j) {
            double s = ba[static_cast<std::size_t>(ch)];
            for (std::int64_t kh = 0; kh < c.first.k; ++kh)
                for (std::int64_t kw = 0; kw < c.first.k; ++kw) {
                    const std::int64_t ih = r * c.first.stride - c.first.pad[0] + kh * c.first.dilation;
                    const std::int64_t iw = j * c.first.stride - c.first.pad[2] + kw * c.first.dilation;
                    if (ih >= 0 && ih < c.H && iw >= 0 && iw < c.W)
                        s += wa[static_cast<std::size_t>(ch * K + kh * c.first.k + kw)] * x[static_cast<std::size_t>((n * c.H + ih) * c.W + iw)];
                }
            return std::max(s, 0.0);
        };
        Vec want;
        for (std::int64_t n = 0; n < c.N; ++n)
            for (std::int64_t ch = 0; ch < c.Co; ++ch)
                for (std::int64_t oh = 0; oh < Hb; ++oh)
                    for (std::int64_t ow = 0; ow < Wb; ++ow) {
                        double s = bb[static_cast<std::size_t>(ch)];
                        for (std::int64_t kh = 0; kh < c.second.k; ++kh)
                            for (std::int64_t kw = 0; kw < c.second.k; ++kw) {
                                const std::int64_t ih = oh * c.second.stride - c.second.pad[0] + kh * c.second.dilation;
                                const std::int64_t iw = ow * c.second.stride - c.second.pad[2] + kw * c.second.dilation;
                                // Taps outside the first result's Ha x Wa plane fall in the second
                                // conv's padding.
                                if (ih >= 0 && ih < Ha && iw >= 0 && iw < Wa)
                                    s += wb[static_cast<std::size_t>((ch * c.second.k + kh) * c.second.k + kw)] * first(n, ch, ih, iw);
                            }
                        want.push_back(static_cast<float>(c.reluAfter ? std::max(s, 0.0) : s));
                    }

        foundation::ScopedTemporaryDirectory dir;
        MILModelBuilder b;
        // Builds a conv with custom padding and the same stride and dilation on both axes.
        const auto conv = [&](const char* name, const V& in, const V& weight, const V& bias, const Conv& conv, std::int64_t groups,
                              Shape shape) {
            return b.op("conv", name,
                        {{"x", in}, {"weight", weight}, {"bias", bias}, {"strides", b.ints({conv.stride, conv.stride})},
                         {"pad_type", b.s("custom")}, {"pad", b.ints(conv.pad)}, {"dilations", b.ints({conv.dilation, conv.dilation})},
                         {"groups", b.i(groups)}},
                        "fp32", std::move(shape));
        };
        const V in = b.input("x", "fp32", {c.N, 1, c.H, c.W});
        // The first conv has one input channel, weights [Co, 1, k, k] and groups 1; the relu reads
        // its result.
        const V relu = b.op("relu", "relu",
                            {{"x", conv("first", in, b.constant("wa", "fp32", {c.Co, 1, c.first.k, c.first.k}, wa), b.constant("ba", "fp32", {c.Co}, ba),
                                        c.first, 1, {c.N, c.Co, Ha, Wa})}},
                            "fp32", {c.N, c.Co, Ha, Wa});
        // The second conv is depthwise: groups equal to Co, weights [Co, 1, k, k].
        V y = conv("second", relu, b.constant("wb", "fp32", {c.Co, 1, c.second.k, c.second.k}, wb), b.constant("bb", "fp32", {c.Co}, bb), c.second,
                   c.Co, {c.N, c.Co, Hb, Wb});
        if (c.reluAfter) y = b.op("relu", "y", {{"x", y}}, "fp32", y.shape);
        b.output(y);
        // Making the relu an output gives it a second reader, the case in which the ops run as
        // they are.
        if (c.reluOut) b.output(relu);
        const auto folder = b.write(dir.path() / "chain.mlmodelc");
        // One node for the chain (and the relu after it, which hands its input on), where the CPU runs AVX-512.
        if (mil::widestGemmKernels() == mil::GemmKernels::avx512) {
            // When the relu is also an output, the conv, relu and conv stay three nodes.
            EXPECT_EQ(mil::Executable::load(folder, {})->nodeCount(), c.reluOut ? 3u : c.reluAfter ? 2u : 1u);
        }
        for (const char* set : {"scalar", "avx2", "avx512"})
            for (const int threads : {1, 4}) {
                SCOPED_TRACE(std::string(set) + ", " + std::to_string(threads) + " threads");
                foundation::environment::ScopedOverride force("ONDREL_GEMM_KERNELS", set);
                const ThreadCountScope scope(threads);
                // The model is loaded afresh for each kernel set and thread count.
                const auto out = MLModel::load(folder)->prediction(
                    MLDictionaryFeatureProvider({{"x", makeArray({c.N, 1, c.H, c.W}, MLMultiArrayDataType::float32, x)}}));
                // y.name is the second conv's name, or the trailing relu's when there is one.
                const Vec got = readFloats(*multiArrayFeature(*out, y.name));
                ASSERT_EQ(got.size(), want.size());
                for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4f * std::max(1.0f, std::fabs(want[i]))) << i;
            }
    }
}

TEST(ExtendedOps, APointwiseAndDepthwiseChainHasTheBitsOfItsThreeOps) {
    // 1x1 conv → relu → depthwise conv (a convolutional front end's second stage) runs as one node that makes the
    // pointwise result a band of rows at a time: its values must be the three ops' bit for bit (the same model with the
    // relu's result also an output keeps them apart) across groups of rows and a part group, runs of rows shared among
    // threads (each making its first rows again), a plane of too few groups for that, odd widths (a part vector of
    // outputs, the right padding), padding on one side, a plane of one row, the depthwise kernel's other forms (stride
    // 1, dilation 2, no left padding), a relu after it, two batch entries, and a strided first convolution; on 1 and 4
    // threads and in each kernel set. Both match sums in double.
    struct Case {
        const char* name;
        std::int64_t N, C, H, W, Co;
        // firstStride belongs to the pointwise conv; k, stride and dilation belong to the
        // depthwise conv.
        std::int64_t firstStride, k, stride, dilation;
        std::vector<std::int64_t> pad; // the depthwise one's: top, bottom, left, right
        bool reluAfter = false;
    };
    const std::vector<Case> cases{
        {"stride 2, groups of rows shared among threads", 1, 24, 150, 32, 30, 1, 3, 2, 1, {1, 1, 1, 1}},
        {"stride 2, too few groups to share: each op shared, two entries, a relu after", 2, 64, 17, 32, 40, 1, 3, 2, 1, {1, 1, 1, 1}, true},
        {"stride 2, odd width", 1, 8, 41, 37, 20, 1, 3, 2, 1, {1, 1, 1, 1}},
        {"stride 2, padded on one side", 1, 5, 30, 36, 14, 1, 3, 2, 1, {0, 1, 1, 0}},
        {"stride 2, a plane of one row", 1, 6, 1, 40, 9, 1, 3, 2, 1, {1, 1, 1, 1}},
        {"stride 2, no left padding", 1, 7, 22, 33, 15, 1, 3, 2, 1, {1, 1, 0, 1}},
        {"stride 1, dilation 2, a relu after, two entries", 2, 9, 19, 23, 17, 1, 3, 1, 2, {2, 1, 2, 1}, true},
        {"a strided first convolution", 1, 6, 20, 26, 11, 2, 3, 2, 1, {1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A 1x1 valid conv of stride s keeps (n - 1) / s + 1 positions, so in the strided case 20
        // x 26 becomes 10 x 13. span is the depthwise kernel's reach: 3 for k 3 at dilation 1, 5
        // at dilation 2.
        const std::int64_t Ha = (c.H - 1) / c.firstStride + 1, Wa = (c.W - 1) / c.firstStride + 1, span = (c.k - 1) * c.dilation + 1;
        // In the first case, Ha = 150 with one pad each side, span 3 and stride 2 gives (150 + 2 -
        // 3) / 2 + 1 = 75 rows.
        const std::int64_t Hb = (Ha + c.pad[0] + c.pad[1] - span) / c.stride + 1, Wb = (Wa + c.pad[2] + c.pad[3] - span) / c.stride + 1;
        const Vec x = ramp(c.N * c.C * c.H * c.W, 1.3f, 0.7f), wa = ramp(c.Co * c.C, 0.45f, 1.9f), ba = ramp(c.Co, 0.2f, 0.3f);
        const Vec wb = ramp(c.Co * c.k * c.k, 0.6f, 2.3f), bb = ramp(c.Co, 0.15f, 1.1f);
        // The relu'd pointwise value at channel ch is a dot product over all C input channels at
        // the strided input position.
        const auto first = [&](std::int64_t n, std::int64_t ch, std::int64_t r, std::int64_t j) {
            double s = ba[static_cast<std::size_t>(ch)];
            for (std::int64_t ci = 0; ci < c.C; ++ci)
                s += double(wa[static_cast<std::size_t>(ch * c.C + ci)]) *
                     x[static_cast<std::size_t>(((n * c.C + ci) * c.H + r * c.firstStride) * c.W + j * c.firstStride)];
            return std::max(s, 0.0);
        };
        Vec want;
        for (std::int64_t n = 0; n < c.N; ++n)
            for (std::int64_t ch = 0; ch < c.Co; ++ch)
                for (std::int64_t oh = 0; oh < Hb; ++oh)
                    for (std::int64_t ow = 0; ow < Wb; ++ow) {
                        double s = bb[static_cast<std::size_t>(ch)];
                        for (std::int64_t kh = 0; kh < c.k; ++kh)
                            for (std::int64_t kw = 0; kw < c.k; ++kw) {
                                const std::int64_t ih = oh * c.stride - c.pad[0] + kh * c.dilation, iw = ow * c.stride - c.pad[2] + kw * c.dilation;
                                if (ih >= 0 && ih < Ha && iw >= 0 && iw < Wa)
                                    s += wb[static_cast<std::size_t>((ch * c.k + kh) * c.k + kw)] * first(n, ch, ih, iw);
                            }
                        want.push_back(static_cast<float>(c.reluAfter ? std::max(s, 0.0) : s));
                    }
        foundation::ScopedTemporaryDirectory dir;
        // Builds the same graph into its own folder, with or without the relu as an extra output.
        // Returns the folder and the name of the output to read.
        const auto build = [&](bool reluOut) {
            MILModelBuilder b;
            const V in = b.input("x", "fp32", {c.N, c.C, c.H, c.W});
            const V pointwise = b.op("conv", "pointwise",
                                     {{"x", in}, {"weight", b.constant("wa", "fp32", {c.Co, c.C, 1, 1}, wa)}, {"bias", b.constant("ba", "fp32", {c.Co}, ba)},
                                      {"strides", b.ints({c.firstStride, c.firstStride})}, {"pad_type", b.s("valid")}},
                                     "fp32", {c.N, c.Co, Ha, Wa});
            const V relu = b.op("relu", "relu", {{"x", pointwise}}, "fp32", pointwise.shape);
            V y = b.op("conv", "y",
                       {{"x", relu}, {"weight", b.constant("wb", "fp32", {c.Co, 1, c.k, c.k}, wb)}, {"bias", b.constant("bb", "fp32", {c.Co}, bb)},
                        {"strides", b.ints({c.stride, c.stride})}, {"pad_type", b.s("custom")}, {"pad", b.ints(c.pad)},
                        {"dilations", b.ints({c.dilation, c.dilation})}, {"groups", b.i(c.Co)}},
                       "fp32", {c.N, c.Co, Hb, Wb});
            // The trailing relu is named "out", so the name returned follows it.
            if (c.reluAfter) y = b.op("relu", "out", {{"x", y}}, "fp32", y.shape);
            b.output(y);
            if (reluOut) b.output(relu);
            return std::pair{b.write(dir.path() / (reluOut ? "apart.mlmodelc" : "chain.mlmodelc")), y.name};
        };
        const auto [chain, name] = build(false);
        // The apart model differs only by the relu output, which keeps the three ops separate.
        const auto apart = build(true).first;
        // One node for the chain (and the relu after it, which hands its input on), where the CPU runs AVX-512.
        if (mil::widestGemmKernels() == mil::GemmKernels::avx512) {
            // The chain is one node, or two with the trailing relu.
            EXPECT_EQ(mil::Executable::load(chain, {})->nodeCount(), c.reluAfter ? 2u : 1u);
        }
        const auto models = std::pair{MLModel::load(chain), MLModel::load(apart)};
        // One feed is shared by both models across all runs.
        const MLDictionaryFeatureProvider feed({{"x", makeArray({c.N, c.C, c.H, c.W}, MLMultiArrayDataType::float32, x)}});
        for (const char* set : {"scalar", "avx2", "avx512"})
            for (const int threads : {1, 4}) {
                SCOPED_TRACE(std::string(set) + ", " + std::to_string(threads) + " threads");
                foundation::environment::ScopedOverride force("ONDREL_GEMM_KERNELS", set);
                const ThreadCountScope scope(threads);
                const Vec got = readFloats(*multiArrayFeature(*models.first->prediction(feed), name));
                // The chain must match the separate ops bit for bit, not just within the tolerance
                // below.
                EXPECT_EQ(got, readFloats(*multiArrayFeature(*models.second->prediction(feed), name)));
                ASSERT_EQ(got.size(), want.size());
                for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4f * std::max(1.0f, std::fabs(want[i]))) << i;
            }
    }
}
