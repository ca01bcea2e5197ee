// Resizing and rearrangement ops against plain reference loops, through real one-op models in both dialects.
#include "OpReferenceCases.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include <cmath>
#include <gtest/gtest.h>

using namespace coreml;
using namespace ondrel::test::opcases;
using ondrel::test::MILModelBuilder;

namespace {

using Coord = std::function<double(std::int64_t i, std::int64_t in, std::int64_t out)>;

// Input coordinate of output sample i per sampling grid, before clamping.
const Coord asymmetric = [](std::int64_t i, std::int64_t in, std::int64_t out) { return double(i) * double(in) / double(out); };
// Maps the first output sample to 0 and the last to in-1, spreading the rest evenly; for in=2,
// out=4, i=1 gives 1*1/3 ≈ 0.333, the second expected value of the align_corners known-values
// case. A single output sample sits at 0.
const Coord alignCorners = [](std::int64_t i, std::int64_t in, std::int64_t out) {
    return out == 1 ? 0.0 : double(i) * double(in - 1) / double(out - 1);
};
// Same grid as alignCorners except that a single output sample lands at the input's centre, e.g.
// in=4, out=1 gives 1.5 rather than 0.
const Coord strictAlignCorners = [](std::int64_t i, std::int64_t in, std::int64_t out) {
    return out == 1 ? double(in - 1) / 2 : double(i) * double(in - 1) / double(out - 1);
};
// Centres each output pixel over its input span, so edge samples fall outside [0, in-1]; for in=2,
// out=4 this gives -0.25, 0.25, 0.75, 1.25, which the clamp in bilinearRef turns into the expected
// 0, 0.25, 0.75, 1.
const Coord halfPixel = [](std::int64_t i, std::int64_t in, std::int64_t out) { return (double(i) + 0.5) * double(in) / double(out) - 0.5; };
// Steps by max(1, in-1)/out starting half a step in; for in=4, out=3 the step is 1, giving 0.5,
// 1.5, 2.5. The max keeps the step positive when in=1.
const Coord offsetCorners = [](std::int64_t i, std::int64_t in, std::int64_t out) {
    const double delta = std::max(1.0, double(in - 1)) / double(out);
    return delta / 2 + double(i) * delta;
};

// Reads one element by the offset that flat computes for idx within x.shape.
float at(const T& x, const Shape& idx) { return x.v[static_cast<std::size_t>(flat(x.shape, idx))]; }

// Bilinear sampling of the last two dims from the four neighbours of each output point.
T bilinearRef(const T& x, std::int64_t ho, std::int64_t wo, const Coord& ch, const Coord& cw) {
    // Only the last two dims are resampled; all leading dims pass through unchanged because p
    // starts as a copy of idx.
    const std::size_t r = x.shape.size();
    const std::int64_t hi = x.shape[r - 2], wi = x.shape[r - 1];
    // Output keeps x's leading dims; values are appended in the order each visits o.shape, so that
    // order must match the layout flat reads.
    T o{x.shape, {}};
    o.shape[r - 2] = ho;
    o.shape[r - 1] = wo;
    each(o.shape, [&](const Shape& idx) {
        // Clamping into [0, in-1] is what turns the out-of-range half-pixel and asymmetric
        // coordinates into edge samples; without it, floor could give -1 or in.
        const double y = std::clamp(ch(idx[r - 2], hi, ho), 0.0, double(hi - 1)), z = std::clamp(cw(idx[r - 1], wi, wo), 0.0, double(wi - 1));
        const auto y0 = static_cast<std::int64_t>(std::floor(y)), z0 = static_cast<std::int64_t>(std::floor(z));
        // At the last row or column y1 equals y0, and because the coordinate was clamped to hi-1
        // the fraction fy is 0, so only in-range neighbours are ever read.
        const std::int64_t y1 = std::min(y0 + 1, hi - 1), z1 = std::min(z0 + 1, wi - 1);
        const double fy = y - double(y0), fz = z - double(z0);
        Shape p = idx;
        auto v = [&](std::int64_t a, std::int64_t b) {
            p[r - 2] = a;
            p[r - 1] = b;
            return double(at(x, p));
        };
        // Weights (1-fy)(1-fz), (1-fy)fz, fy(1-fz) and fy·fz sum to 1; for instance fy=0.25, fz=0
        // gives 0.75 of the upper value plus 0.25 of the lower.
        o.v.push_back(static_cast<float>(v(y0, z0) * (1 - fy) * (1 - fz) + v(y0, z1) * (1 - fy) * fz + v(y1, z0) * fy * (1 - fz) +
                                         v(y1, z1) * fy * fz));
    });
    return o;
}

// Nearest sampling of the last `sizes.size()` dims, src(i, in, out) giving the input index.
T nearestRef(const T& x, const Shape& sizes, const std::function<std::int64_t(std::int64_t, std::int64_t, std::int64_t)>& src) {
    T o{x.shape, {}};
    // Index of the first resized dim; for rank 4 and sizes {5, 3} it is 2, so only height and
    // width change.
    const std::size_t first = x.shape.size() - sizes.size();
    for (std::size_t k = 0; k < sizes.size(); ++k) o.shape[first + k] = sizes[k];
    each(o.shape, [&](const Shape& idx) {
        Shape p = idx;
        // Each resized dim is mapped independently through src with its own input and output
        // sizes.
        for (std::size_t d = first; d < idx.size(); ++d) p[d] = src(idx[d], x.shape[d], o.shape[d]);
        o.v.push_back(at(x, p));
    });
    return o;
}

using Build = std::function<V(MILModelBuilder&, const V&)>;
// Wraps a single-input op as an OpCase, feeding the tensor under the name "x" and adapting build
// and ref from one value to the vector forms.
OpCase one(std::string name, T x, Build build, std::function<T(const T&)> ref) {
    return {std::move(name), {{"x", std::move(x)}}, [build](MILModelBuilder& b, const std::vector<V>& in) { return std::vector<V>{build(b, in[0])}; },
            [ref](const std::vector<T>& in) { return std::vector<T>{ref(in[0])}; }, std::nullopt};
}

std::vector<OpCase> resizeCases() {
    std::vector<OpCase> c;
    // NCHW image of 2 channels, 2 rows and 4 columns, shared by most resize cases.
    const T img{{1, 2, 2, 4}, ramp(16, 2)};
    // Known values: [0, 1] upsampled by 2 along time in each form.
    const T pair{{1, 1, 1, 2}, {0, 1}};
    // An unset optional means the argument is left out of the op, so the op's own default decides
    // the grid.
    struct Form {
        const char* name;
        std::optional<bool> align, halfPixel;
        Vec expected;
    };
    // Expected values follow the grids: align corners gives 0, 1/3, 2/3, 1; half pixel gives
    // -0.25..1.25 clamped; asymmetric gives 0, 0.5, 1, 1.5 with the last clamped to 1.
    for (const Form& f : {Form{"align_corners (default)", std::nullopt, std::nullopt, {0, 1.f / 3, 2.f / 3, 1}},
                          Form{"half_pixel_centers", false, std::nullopt, {0, 0.25f, 0.75f, 1}},
                          Form{"asymmetric", false, false, {0, 0.5f, 1, 1}}}) {
        c.push_back(one(std::string("upsample_bilinear ") + f.name + " known values", pair,
                        [f](MILModelBuilder& b, const V& x) {
                            // Height scale 1 and width scale 2 take the 1x2 pair to 1x4.
                            MILModelBuilder::Args a{{"x", x}, {"scale_factor_height", b.f(1)}, {"scale_factor_width", b.f(2)}};
                            // Arguments are added only when the form sets them; this leaves
                            // align_corners out of the default case.
                            if (f.align) a.emplace_back("align_corners", b.b(*f.align));
                            if (f.halfPixel) a.emplace_back("half_pixel_centers", b.b(*f.halfPixel));
                            return b.op("upsample_bilinear", "y", a, "fp32", {1, 1, 1, 4});
                        },
                        [f](const T&) { return T{{1, 1, 1, 4}, f.expected}; }));
    }
    // A 2x4 image at scales 2 and 1.5 gives 4x6. With neither flag given, the reference expects
    // align-corners sampling in both dims.
    c.push_back(one("upsample_bilinear align_corners 2-D fractional", img,
                    [](MILModelBuilder& b, const V& x) {
                        return b.op("upsample_bilinear", "y", {{"x", x}, {"scale_factor_height", b.f(2)}, {"scale_factor_width", b.f(1.5f)}}, "fp32", {1, 2, 4, 6});
                    },
                    [](const T& x) { return bilinearRef(x, 4, 6, alignCorners, alignCorners); }));
    // Only align_corners=false is passed; the reference expects the half-pixel grid, as in the
    // half_pixel_centers known-values case. Scales 3 and 2 give 6x8.
    c.push_back(one("upsample_bilinear half pixel 2-D", img,
                    [](MILModelBuilder& b, const V& x) {
                        return b.op("upsample_bilinear", "y", {{"x", x}, {"scale_factor_height", b.f(3)}, {"scale_factor_width", b.f(2)}, {"align_corners", b.b(false)}},
                                    "fp32", {1, 2, 6, 8});
                    },
                    [](const T& x) { return bilinearRef(x, 6, 8, halfPixel, halfPixel); }));
    // Whole-multiple scales along time, where the grid repeats.
    struct Repeating {
        int scale;
        const char* form;
        bool align, halfPixel;
        Coord coord;
    };
    // Scales 2 through 5 over 7 frames; the form name, the two flags and the reference grid must
    // agree for each entry.
    for (const Repeating& r : {Repeating{2, "half pixel", false, true, halfPixel}, Repeating{2, "align_corners", true, false, alignCorners},
                               Repeating{3, "asymmetric", false, false, asymmetric}, Repeating{4, "half pixel", false, true, halfPixel},
                               Repeating{5, "align_corners", true, false, alignCorners}}) {
        // Height 1, so only the width is resampled.
        const T frames{{1, 2, 1, 7}, ramp(14, 2)};
        c.push_back(one("upsample_bilinear by " + std::to_string(r.scale) + " " + r.form, frames,
                        [r](MILModelBuilder& b, const V& x) {
                            // Only a width scale is given; the declared output width is 7 times
                            // the scale.
                            return b.op("upsample_bilinear", "y",
                                        {{"x", x}, {"scale_factor_width", b.f(float(r.scale))}, {"align_corners", b.b(r.align)},
                                         {"half_pixel_centers", b.b(r.halfPixel)}},
                                        "fp32", {1, 2, 1, 7 * r.scale});
                        },
                        [r](const T& x) { return bilinearRef(x, 1, 7 * r.scale, asymmetric, r.coord); }));
    }
    // Pairs each sampling_mode string passed to resize_bilinear with the grid the reference uses
    // for it.
    struct Mode {
        const char* name;
        Coord coord;
    };
    for (const Mode& m : {Mode{"DEFAULT", asymmetric}, Mode{"STRICT_ALIGN_CORNERS", strictAlignCorners}, Mode{"ALIGN_CORNERS", alignCorners},
                          Mode{"OFFSET_CORNERS", offsetCorners}, Mode{"UNALIGN_CORNERS", halfPixel}}) {
        // The 1x1 target exercises the out == 1 branches: ALIGN_CORNERS samples (0, 0), while
        // STRICT_ALIGN_CORNERS samples the centre (0.5, 1.5) of the 2x4 image.
        for (const auto& [h, w] : {std::pair<std::int64_t, std::int64_t>{3, 7}, {1, 1}}) {
            c.push_back(one(std::string("resize_bilinear ") + m.name + " to " + std::to_string(h) + "x" + std::to_string(w), img,
                            [m, h, w](MILModelBuilder& b, const V& x) {
                                return b.op("resize_bilinear", "y", {{"x", x}, {"target_size_height", b.i(h)}, {"target_size_width", b.i(w)}, {"sampling_mode", b.s(m.name)}},
                                            "fp32", {1, 2, h, w});
                            },
                            [m, h, w](const T& x) { return bilinearRef(x, h, w, m.coord, m.coord); }));
        }
    }
    // Floor of i*in/out, capped at in-1; for in=2, out=5 the rows read are 0, 0, 0, 1, 1.
    const auto floorIndex = [](std::int64_t i, std::int64_t in, std::int64_t out) { return std::min(in - 1, i * in / out); };
    // Height grows 2→5 while width shrinks 4→3 (columns 0, 1, 2 from floorIndex).
    c.push_back(one("resize_nearest_neighbor up and down", img,
                    [](MILModelBuilder& b, const V& x) {
                        return b.op("resize_nearest_neighbor", "y", {{"x", x}, {"target_size_height", b.i(5)}, {"target_size_width", b.i(3)}}, "fp32", {1, 2, 5, 3});
                    },
                    [floorIndex](const T& x) { return nearestRef(x, {5, 3}, floorIndex); }));
    // Both indices are 0, so each channel keeps only its top-left value.
    c.push_back(one("resize_nearest_neighbor to 1x1", img,
                    [](MILModelBuilder& b, const V& x) {
                        return b.op("resize_nearest_neighbor", "y", {{"x", x}, {"target_size_height", b.i(1)}, {"target_size_width", b.i(1)}}, "fp32", {1, 2, 1, 1});
                    },
                    [floorIndex](const T& x) { return nearestRef(x, {1, 1}, floorIndex); }));
    // resize: the last resized_dims entries of shape, 0 keeping the input's size.
    c.push_back(one("resize LINEAR one trailing dim", {{1, 3, 5}, ramp(15)},
                    [](MILModelBuilder& b, const V& x) {
                        // With resized_dims 1 only the last entry of shape, 9, applies, so the
                        // final dim goes 5→9 and the output is {1, 3, 9}.
                        return b.op("resize", "y", {{"x", x}, {"shape", b.ints({2, 9})}, {"resized_dims", b.i(1)}, {"sampling_mode", b.s("UNALIGN_CORNERS")}}, "fp32", {1, 3, 9});
                    },
                    [](const T& x) {
                        // Inserts a height-1 dim so bilinearRef, which resamples the last two
                        // dims, can be reused; that height clamps to 0 whatever the grid.
                        T x4{{1, 3, 1, 5}, x.v};
                        T o = bilinearRef(x4, 1, 9, halfPixel, halfPixel);
                        // Drops the inserted dim again; the data order is unchanged.
                        return T{{1, 3, 9}, o.v};
                    }));
    c.push_back(one("resize NEAREST_NEIGHBOR keeps a 0 dim", img,
                    [](MILModelBuilder& b, const V& x) {
                        // The 0 keeps the input height of 2 and the width goes 4→7. floorIndex
                        // then reads columns 0, 0, 1, 1, 2, 2, 3, and the rows unchanged.
                        return b.op("resize", "y", {{"x", x}, {"shape", b.ints({0, 7})}, {"resized_dims", b.i(2)}, {"interpolation_mode", b.s("NEAREST_NEIGHBOR")}},
                                    "fp32", {1, 2, 2, 7});
                    },
                    [floorIndex](const T& x) { return nearestRef(x, {2, 7}, floorIndex); }));
    // Nearest sampling on the align-corners grid with rounding half up.
    c.push_back(one("resize NEAREST_NEIGHBOR ALIGN_CORNERS rounds", img,
                    [](MILModelBuilder& b, const V& x) {
                        return b.op("resize", "y", {{"x", x}, {"shape", b.ints({3, 3})}, {"resized_dims", b.i(2)}, {"interpolation_mode", b.s("NEAREST_NEIGHBOR")},
                                                    {"sampling_mode", b.s("ALIGN_CORNERS")}}, "fp32", {1, 2, 3, 3});
                    },
                    [](const T& x) {
                        return nearestRef(x, {3, 3}, [](std::int64_t i, std::int64_t in, std::int64_t out) {
                            // Heights 2→3 give coordinates 0, 0.5, 1, so rows 0, 1, 1. Widths 4→3
                            // give 0, 1.5, 3, so columns 0, 2, 3.
                            return static_cast<std::int64_t>(std::floor(alignCorners(i, in, out) + 0.5));
                        });
                    }));
    c.push_back(one("crop", {{1, 1, 4, 5}, ramp(20)},
                    [](MILModelBuilder& b, const V& x) {
                        // The pairs read as (top, bottom) and (left, right), so 4 rows minus 1+0
                        // leaves 3 and 5 columns minus 1+2 leaves 2.
                        return b.op("crop", "y", {{"x", x}, {"crop_height", b.ints({1, 0})}, {"crop_width", b.ints({1, 2})}}, "fp32", {1, 1, 3, 2});
                    },
                    [](const T& x) {
                        T o{{1, 1, 3, 2}, {}};
                        // The output is offset by the top and left crops of 1.
                        each(o.shape, [&](const Shape& i) { o.v.push_back(at(x, {0, 0, i[2] + 1, i[3] + 1})); });
                        return o;
                    }));
    return c;
}

std::vector<OpCase> rearrangeCases() {
    std::vector<OpCase> c;
    // Two shapes related by a 2x2 block: 8 channels at 2x3 trade places with 2 channels at 4x6.
    const T deep{{1, 8, 2, 3}, ramp(48)}, wide{{1, 2, 4, 6}, ramp(48)};
    // Channels to space: depth_to_space splits a channel as (i, j, c), pixel_shuffle as (c, i, j).
    for (bool shuffle : {false, true}) {
        c.push_back(one(shuffle ? "pixel_shuffle" : "depth_to_space", deep,
                        [shuffle](MILModelBuilder& b, const V& x) {
                            return b.op(shuffle ? "pixel_shuffle" : "depth_to_space", "y", {{"x", x}, {shuffle ? "upscale_factor" : "block_size", b.i(2)}}, "fp32", {1, 2, 4, 6});
                        },
                        [shuffle](const T& x) {
                            T o{{1, 2, 4, 6}, {}};
                            each(o.shape, [&](const Shape& p) {
                                // (i, j) is the output pixel's position inside its 2x2 block.
                                const std::int64_t i = p[2] % 2, j = p[3] % 2;
                                // depth_to_space reads channel (i*2+j)*2+c; pixel_shuffle reads
                                // c*4+i*2+j. For output (c=1, row 3, col 4): i=1 and j=0, giving
                                // source channel 5 versus 6, both at row 1, column 2.
                                o.v.push_back(at(x, {0, shuffle ? p[1] * 4 + i * 2 + j : (i * 2 + j) * 2 + p[1], p[2] / 2, p[3] / 2}));
                            });
                            return o;
                        }));
        c.push_back(one(shuffle ? "pixel_unshuffle" : "space_to_depth", wide,
                        [shuffle](MILModelBuilder& b, const V& x) {
                            return b.op(shuffle ? "pixel_unshuffle" : "space_to_depth", "y", {{"x", x}, {shuffle ? "downscale_factor" : "block_size", b.i(2)}}, "fp32", {1, 8, 2, 3});
                        },
                        [shuffle](const T& x) {
                            T o{{1, 8, 2, 3}, {}};
                            each(o.shape, [&](const Shape& p) {
                                // Inverse split of the output channel: for channel 5,
                                // space_to_depth gives source channel 1 with block 2, and
                                // pixel_unshuffle gives source channel 1 with block 1.
                                const std::int64_t ch = shuffle ? p[1] / 4 : p[1] % 2, blk = shuffle ? p[1] % 4 : p[1] / 2;
                                // Block number b means row offset b/2 and column offset b%2 inside
                                // the 2x2 patch.
                                o.v.push_back(at(x, {0, ch, p[2] * 2 + blk / 2, p[3] * 2 + blk % 2}));
                            });
                            return o;
                        }));
    }
    // Batch entries are blocks (offset (i, j) = batch / N), padding zeros and cropping.
    c.push_back(one("space_to_batch with padding", {{2, 1, 3, 4}, ramp(24)},
                    [](MILModelBuilder& b, const V& x) {
                        // One padded row on top makes the height 4, so 2x4 blocks of 2x2 give 4
                        // blocks × 2 batches = 8 entries of 2x2.
                        return b.op("space_to_batch", "y", {{"x", x}, {"block_shape", b.ints({2, 2})}, {"paddings", b.ints({1, 0, 0, 0})}}, "fp32", {8, 1, 2, 2});
                    },
                    [](const T& x) {
                        T o{{8, 1, 2, 2}, {}};
                        each(o.shape, [&](const Shape& p) {
                            // The output batch splits into block blk and source batch n, and the
                            // -1 undoes the top padding. Batch 3 at (0, 1) gives blk 1, n 1 and h
                            // = -1, which reads as padding.
                            const std::int64_t blk = p[0] / 2, n = p[0] % 2, h = p[2] * 2 + blk / 2 - 1, w = p[3] * 2 + blk % 2;
                            o.v.push_back(h < 0 ? 0.f : at(x, {n, 0, h, w}));
                        });
                        return o;
                    }));
    c.push_back(one("batch_to_space with crops", {{4, 1, 2, 3}, ramp(24)},
                    [](MILModelBuilder& b, const V& x) {
                        // Block 2x2 turns 4 batches of 2x3 into 1x4x6; cropping one row at the
                        // bottom and one column at the left leaves 3x5.
                        return b.op("batch_to_space", "y", {{"x", x}, {"block_shape", b.ints({2, 2})}, {"crops", b.ints({0, 1, 1, 0})}}, "fp32", {1, 1, 3, 5});
                    },
                    [](const T& x) {
                        T o{{1, 1, 3, 5}, {}};
                        each(o.shape, [&](const Shape& p) {
                            // The +1 restores the left crop; rows need no offset because the top
                            // crop is 0.
                            const std::int64_t h = p[2], w = p[3] + 1;
                            // Source batch is (row parity)*2 + column parity. Output (2, 4) maps
                            // to w=5, so batch 1 at row 1, column 2.
                            o.v.push_back(at(x, {(h % 2) * 2 + w % 2, 0, h / 2, w / 2}));
                        });
                        return o;
                    }));
    c.push_back(one("sliding_windows", {{2, 8}, ramp(16)},
                    [](MILModelBuilder& b, const V& x) {
                        // Windows of 3 with stride 2 over 8 values start at 0, 2 and 4, giving 3
                        // windows; element 7 falls in none.
                        return b.op("sliding_windows", "y", {{"x", x}, {"axis", b.i(-1)}, {"size", b.i(3)}, {"stride", b.i(2)}}, "fp32", {2, 3, 3});
                    },
                    [](const T& x) {
                        T o{{2, 3, 3}, {}};
                        // Window k, element e reads position 2k+e.
                        each(o.shape, [&](const Shape& p) { o.v.push_back(at(x, {p[0], p[1] * 2 + p[2]})); });
                        return o;
                    }));
    // Lengths 4 (whole), 2 and 0 (untouched).
    c.push_back(one("reverse_sequence", {{4, 3}, ramp(12)},
                    [](MILModelBuilder& b, const V& x) {
                        // The sequence runs down the rows (axis 0), with one length per column
                        // (axis 1).
                        return b.op("reverse_sequence", "y", {{"x", x}, {"lengths", b.ints({4, 2, 0})}, {"seq_axis", b.i(0)}, {"batch_axis", b.i(1)}}, "fp32", {4, 3});
                    },
                    [](const T& x) {
                        const std::int64_t len[] = {4, 2, 0};
                        T o{{4, 3}, {}};
                        each(o.shape, [&](const Shape& p) {
                            const std::int64_t l = len[p[1]];
                            // The first l rows of a column are reversed and the rest are copied.
                            // Column 1 (l=2) swaps rows 0 and 1; column 2 (l=0) is unchanged.
                            o.v.push_back(at(x, {p[0] < l ? l - 1 - p[0] : p[0], p[1]}));
                        });
                        return o;
                    }));
    // Only r's shape matters, so its values are zeros.
    c.push_back({"reshape_like", {{"x", {{2, 6}, ramp(12)}}, {"r", {{3, 2, 2}, Vec(12, 0)}}},
                 [](MILModelBuilder& b, const std::vector<V>& in) {
                     // The expected {3, 2, 2} takes r's dim 0 from the first list entry and dims 1
                     // onward from the second, where the end mask lets that slice run to the end.
                     return std::vector<V>{b.op("reshape_like", "y", {{"x", in[0]}, {"ref_tensors", MILModelBuilder::list({in[1], in[1]})}, {"begins", b.ints({0, 1})},
                                                                      {"ends", b.ints({1, 1})}, {"end_masks", b.bools({false, true})}}, "fp32", {3, 2, 2})};
                 },
                 [](const std::vector<T>& in) { return std::vector<T>{{{3, 2, 2}, in[0].v}}; }, std::nullopt});
    // The input serves only as the shape reference; every output is 2.5.
    c.push_back(one("fill_like", {{2, 3}, ramp(6)},
                    [](MILModelBuilder& b, const V& x) { return b.op("fill_like", "y", {{"ref_tensor", x}, {"value", b.f(2.5f)}}, "fp32", {2, 3}); },
                    [](const T&) { return T{{2, 3}, Vec(6, 2.5f)}; }));
    // The non-zero entries at (0,1), (1,0) and (1,2) come back as one coordinate row each. The
    // declared row count -1 is left open until run time.
    c.push_back(one("non_zero", {{2, 3}, {0, 1.5f, 0, -2, 0, 3}},
                    [](MILModelBuilder& b, const V& x) { return b.op("non_zero", "y", {{"x", x}}, "int32", {-1, 2}); },
                    [](const T&) { return T{{3, 2}, {0, 1, 1, 0, 1, 2}}; }));
    // With no non-zero entry the result has zero rows but keeps the width of 2.
    c.push_back(one("non_zero on all zeros", {{2, 3}, Vec(6, 0)},
                    [](MILModelBuilder& b, const V& x) { return b.op("non_zero", "y", {{"x", x}}, "int32", {-1, 2}); },
                    [](const T&) { return T{{0, 2}, {}}; }));
    // An odd and an even size, since the window is centred differently for each.
    for (std::int64_t size : {3, 4}) {
        c.push_back(one("local_response_norm size " + std::to_string(size), {{1, 5, 2}, ramp(10, 3)},
                        [size](MILModelBuilder& b, const V& x) {
                            return b.op("local_response_norm", "y", {{"x", x}, {"size", b.i(size)}, {"alpha", b.f(0.5f)}, {"beta", b.f(0.75f)}, {"k", b.f(2)}}, "fp32", {1, 5, 2});
                        },
                        [size](const T& x) {
                            T o{x.shape, {}};
                            each(o.shape, [&](const Shape& p) {
                                double s = 0;
                                // The window spans c - size/2 to c + (size-1)/2: c-1..c+1 for size
                                // 3, and c-2..c+1 for size 4.
                                for (std::int64_t q = p[1] - size / 2; q <= p[1] + (size - 1) / 2; ++q)
                                    if (q >= 0 && q < 5) s += std::pow(at(x, {0, q, p[2]}), 2);
                                // Divides each value by (k + alpha/size · sum of squares)^beta,
                                // with k=2, alpha=0.5 and beta=0.75.
                                o.v.push_back(static_cast<float>(at(x, p) / std::pow(2 + 0.5 / double(size) * s, 0.75)));
                            });
                            return o;
                        }));
    }
    return c;
}

} // namespace

// Every resize case runs once per dialect and must match its reference within 1e-5.
TEST(ResizeOps, MatchReferenceLoopsInBothDialects) {
    for (auto dialect : {MILModelBuilder::Dialect::program10, MILModelBuilder::Dialect::program13}) {
        // Labels any failure with the dialect under test.
        SCOPED_TRACE(dialect == MILModelBuilder::Dialect::program10 ? "program(1.0)" : "program(1.3)");
        expectCasesMatchReference(resizeCases(), dialect, 1e-5f);
    }
}

// Same pass over the rearrangement and fill cases.
TEST(RearrangeOps, MatchReferenceLoopsInBothDialects) {
    for (auto dialect : {MILModelBuilder::Dialect::program10, MILModelBuilder::Dialect::program13}) {
        SCOPED_TRACE(dialect == MILModelBuilder::Dialect::program10 ? "program(1.0)" : "program(1.3)");
        expectCasesMatchReference(rearrangeCases(), dialect, 1e-5f);
    }
}

// Each op gets a 1x4x3x5 input it cannot handle; the build succeeds, but prediction must fail with
// the op named and a reason.
TEST(RearrangeOps, BadGeometryFailsThePredictionNamingTheOp) {
    foundation::ScopedTemporaryDirectory dir;
    struct Bad {
        std::string op;
        MILModelBuilder::Args extra;
        std::string reason;
    };
    // Builds only the argument values in the table; each case then gets its own model builder.
    MILModelBuilder lit;
    // For the 4x3x5 input: 4 channels are not divisible by 3·3, height 3 is not divisible by 2, a
    // window of 9 exceeds width 5, and crops of 2+2 exceed height 3.
    for (const auto& bad : std::vector<Bad>{{"depth_to_space", {{"block_size", lit.i(3)}}, "not divisible by 9"},
                                            {"space_to_batch", {{"block_shape", lit.ints({2, 2})}, {"paddings", lit.ints({0, 0, 0, 0})}}, "not divisible by block 2"},
                                            {"sliding_windows", {{"axis", lit.i(3)}, {"size", lit.i(9)}}, "larger than the axis"},
                                            {"crop", {{"crop_height", lit.ints({2, 2})}, {"crop_width", lit.ints({0, 0})}}, "does not fit size 3"}}) {
        SCOPED_TRACE(bad.op);
        MILModelBuilder b;
        auto x = b.input("x", "fp32", {1, 4, 3, 5});
        MILModelBuilder::Args args{{"x", x}};
        // x comes first, followed by the op-specific arguments.
        args.insert(args.end(), bad.extra.begin(), bad.extra.end());
        // The output shape is declared fully unknown, so the failure has to come at prediction
        // time.
        b.output(b.op(bad.op, "y", args, "fp32", {-1, -1, -1, -1}));
        auto model = MLModel::load(b.write(dir.path() / (bad.op + ".mlmodelc")));
        try {
            // 60 ones fill the 1x4x3x5 input.
            model->prediction(MLDictionaryFeatureProvider({{"x", makeArray({1, 4, 3, 5}, MLMultiArrayDataType::float32, Vec(60, 1))}}));
            // Reaching this line means the bad geometry produced a result.
            ADD_FAILURE() << "accepted";
        } catch (const MLModelError& e) {
            // The error must be a prediction failure, tagged with the failing op and carrying the
            // expected reason text.
            EXPECT_EQ(e.kind(), MLModelError::Kind::predictionFailed);
            EXPECT_EQ(e.context().op, bad.op);
            EXPECT_NE(std::string(e.what()).find(bad.reason), std::string::npos) << e.what();
        }
    }
}
