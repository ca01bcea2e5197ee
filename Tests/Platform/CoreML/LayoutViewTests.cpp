// Ops that only change how values are seen: reshapes and contiguous slices share their input's buffer, and
// transposes read or written by a product in place are never copied. Every case runs through a real model;
// rearrangedBytes() tells what was copied.
#include "OpReferenceCases.hpp"

#include "Platform/CoreML/MIL/Executable.hpp"
#include "Platform/CoreML/MIL/GemmBlocked.hpp"
#include "Platform/CoreML/MIL/Tensor.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/ThreadPolicy.hpp"
#include "Platform/CoreML/ThreadPool.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/HeldUpLoops.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <thread>

using namespace coreml;
using namespace ondrel::test::opcases;
using ondrel::test::MILModelBuilder;

namespace {

struct Prediction {
    std::vector<T> outputs;
    std::uint64_t copied = 0; // bytes rearranged during the prediction
};

Prediction predict(MILModelBuilder& b, const std::vector<std::pair<std::string, T>>& inputs, const std::vector<V>& outputs,
            const std::filesystem::path& folder) {
    for (const auto& o : outputs) b.output(o);
    auto model = MLModel::load(b.write(folder));
    std::map<std::string, MLFeatureValue> feed;
    for (const auto& [name, t] : inputs) feed[name] = makeArray(t.shape, MLMultiArrayDataType::float32, t.v);
    const std::uint64_t before = mil::rearrangedBytes();
    auto result = model->prediction(MLDictionaryFeatureProvider(feed));
    Prediction run;
    run.copied = mil::rearrangedBytes() - before;
    for (const auto& o : outputs) {
        auto a = multiArrayFeature(*result, o.name);
        run.outputs.push_back({a->shape(), readFloats(*a)});
    }
    return run;
}

// Makes the machine count as busy to the pool (parallelLoopsHeldUp), as other programs crowding the cores make it:
// room for one thread, and loop after loop whose caller waits on workers held up. Its end waits until the machine
// counts as quiet again (a busy machine stays so for a moment after the last held-up loop).
struct BusyMachine {
    BusyMachine() {
        detail::fixRoom(1);
        for (int loop = 0; loop < 200 && !parallelLoopsHeldUp(); ++loop) ondrel::test::heldUpLoop();
        EXPECT_TRUE(parallelLoopsHeldUp());
    }
    ~BusyMachine() {
        detail::fixRoom(-1);
        for (int wait = 0; wait < 300 && parallelLoopsHeldUp(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    BusyMachine(const BusyMachine&) = delete;
    BusyMachine& operator=(const BusyMachine&) = delete;
};

void expectNear(const T& got, const T& want, float tolerance = 1e-4f) {
    ASSERT_EQ(got.shape, want.shape);
    for (std::size_t i = 0; i < want.v.size(); ++i)
        ASSERT_NEAR(got.v[i], want.v[i], tolerance * std::max(1.0f, std::fabs(want.v[i]))) << "element " << i;
}

Shape permuted(const Shape& s, const Shape& perm) {
    Shape out;
    for (auto p : perm) out.push_back(s[static_cast<std::size_t>(p)]);
    return out;
}

T transposeRef(const T& x, const Shape& perm) {
    T o{permuted(x.shape, perm), {}};
    each(o.shape, [&](const Shape& idx) {
        Shape src(idx.size());
        for (std::size_t i = 0; i < perm.size(); ++i) src[static_cast<std::size_t>(perm[i])] = idx[i];
        o.v.push_back(x.v[static_cast<std::size_t>(flat(x.shape, src))]);
    });
    return o;
}

// matmul of operands of rank >= 2 with NumPy batch broadcasting, in double.
T matmulRef(const T& x, const T& y, bool tx, bool ty) {
    const std::size_t xr = x.shape.size(), yr = y.shape.size();
    const std::int64_t M = tx ? x.shape[xr - 1] : x.shape[xr - 2], K = tx ? x.shape[xr - 2] : x.shape[xr - 1];
    const std::int64_t N = ty ? y.shape[yr - 2] : y.shape[yr - 1];
    const std::size_t br = std::max(xr, yr) - 2;
    const auto dim = [&](const Shape& s, std::size_t i) { return i + s.size() - 2 < br ? 1 : s[i + s.size() - 2 - br]; };
    Shape out;
    for (std::size_t i = 0; i < br; ++i) out.push_back(std::max(dim(x.shape, i), dim(y.shape, i)));
    out.push_back(M);
    out.push_back(N);
    T o{out, {}};
    each(out, [&](const Shape& idx) {
        const auto at = [&](const T& t, std::int64_t r, std::int64_t c) {
            Shape j;
            for (std::size_t i = br + 2 - t.shape.size(); i < br; ++i) j.push_back(t.shape[j.size()] == 1 ? 0 : idx[i]);
            j.push_back(r);
            j.push_back(c);
            return static_cast<double>(t.v[static_cast<std::size_t>(flat(t.shape, j))]);
        };
        const std::int64_t m = idx[br], n = idx[br + 1];
        double s = 0;
        for (std::int64_t k = 0; k < K; ++k) s += (tx ? at(x, k, m) : at(x, m, k)) * (ty ? at(y, n, k) : at(y, k, n));
        o.v.push_back(static_cast<float>(s));
    });
    return o;
}

V transposeOp(MILModelBuilder& b, const V& x, const Shape& perm, const std::string& name) {
    return b.op("transpose", name, {{"x", x}, {"perm", b.ints(perm)}}, "fp32", permuted(x.shape, perm));
}

// x [..., M, K] times y [..., K, N] (or [..., N, K] when ty), the batches alike, in double.
T product(const T& x, const T& y, bool ty) {
    const std::size_t r = x.shape.size();
    const std::int64_t M = x.shape[r - 2], K = x.shape[r - 1], N = ty ? y.shape[r - 2] : y.shape[r - 1];
    Shape shape = x.shape;
    shape.back() = N;
    T o{shape, {}};
    for (std::int64_t e = 0; e < count(x.shape) / (M * K); ++e)
        for (std::int64_t m = 0; m < M; ++m)
            for (std::int64_t n = 0; n < N; ++n) {
                double s = 0;
                for (std::int64_t k = 0; k < K; ++k)
                    s += static_cast<double>(x.v[static_cast<std::size_t>((e * M + m) * K + k)]) *
                         y.v[static_cast<std::size_t>(ty ? (e * N + n) * K + k : (e * K + k) * N + n)];
                o.v.push_back(static_cast<float>(s));
            }
    return o;
}

// The values rounded to bf16 (to nearest, ties to even).
T roundedToBf16(T t) {
    for (float& f : t.v) {
        std::uint32_t u = 0;
        std::memcpy(&u, &f, 4);
        u = (u + 0x7FFFu + ((u >> 16) & 1u)) & 0xFFFF0000u;
        std::memcpy(&f, &u, 4);
    }
    return t;
}

} // namespace

TEST(MILValues, ElementCountsUpToTheLimitAndNoFurther) {
    // Values hold at most 2^36 elements; a product past it, or past 64 bits, is an allocation failure.
    using mil::elementCount;
    constexpr std::int64_t kLimit = std::int64_t{1} << 36;
    EXPECT_EQ(elementCount({}), 1);
    EXPECT_EQ(elementCount({0, std::int64_t{1} << 62}), 0);
    EXPECT_EQ(elementCount({std::int64_t{1} << 18, std::int64_t{1} << 18}), kLimit);
    EXPECT_EQ(elementCount({kLimit, 1}), kLimit);
    const std::pair<mil::Shape, MLModelError::Kind> failing[] = {
        {{(std::int64_t{1} << 18) + 1, std::int64_t{1} << 18}, MLModelError::Kind::allocationFailed},
        {{kLimit + 1}, MLModelError::Kind::allocationFailed},
        {{std::int64_t{1} << 35, std::int64_t{1} << 40}, MLModelError::Kind::allocationFailed}, // past 64 bits
        {{std::int64_t{1} << 62, 0}, MLModelError::Kind::allocationFailed}, // the size before the 0 counts
        {{2, -1}, MLModelError::Kind::predictionFailed},
    };
    for (const auto& [shape, kind] : failing) {
        try {
            elementCount(shape);
            ADD_FAILURE() << mil::shapeString(shape);
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.kind(), kind) << mil::shapeString(shape);
        }
    }
}

TEST(MILViews, ShapeOpsAndContiguousSlicesShareTheirInput) {
    foundation::ScopedTemporaryDirectory dir;
    const T x{{4, 3, 2}, ramp(24)};
    struct Case {
        std::string name;
        std::function<V(MILModelBuilder&, const V&)> build;
        std::int64_t first, count; // the input elements the result holds, in order
    };
    const std::vector<Case> cases = {
        {"reshape", [](MILModelBuilder& b, const V& v) { return b.op("reshape", "y", {{"x", v}, {"shape", b.ints({2, -1})}}, "fp32", {2, 12}); }, 0, 24},
        {"expand_dims", [](MILModelBuilder& b, const V& v) { return b.op("expand_dims", "y", {{"x", v}, {"axes", b.ints({0, -1})}}, "fp32", {1, 4, 3, 2, 1}); }, 0, 24},
        {"squeeze",
         [](MILModelBuilder& b, const V& v) {
             auto s = b.op("slice_by_index", "s", {{"x", v}, {"begin", b.ints({1, 0, 0})}, {"end", b.ints({2, 3, 2})}}, "fp32", {1, 3, 2});
             return b.op("squeeze", "y", {{"x", s}}, "fp32", {3, 2});
         },
         6, 6},
        {"slice_by_index of leading rows",
         [](MILModelBuilder& b, const V& v) { return b.op("slice_by_index", "y", {{"x", v}, {"begin", b.ints({1, 0, 0})}, {"end", b.ints({3, 3, 2})}}, "fp32", {2, 3, 2}); },
         6, 12},
        {"slice_by_index inside one row, squeezed",
         [](MILModelBuilder& b, const V& v) {
             return b.op("slice_by_index", "y",
                         {{"x", v}, {"begin", b.ints({2, 1, 0})}, {"end", b.ints({3, 3, 2})}, {"squeeze_mask", b.bools({true, false, false})}},
                         "fp32", {2, 2});
         },
         14, 4},
        {"slice_by_size",
         [](MILModelBuilder& b, const V& v) { return b.op("slice_by_size", "y", {{"x", v}, {"begin", b.ints({2, 0, 0})}, {"size", b.ints({-1, 3, 2})}}, "fp32", {2, 3, 2}); },
         12, 12},
        {"split",
         [](MILModelBuilder& b, const V& v) {
             return b.ops("split", {{"y0", "fp32", {1, 3, 2}}, {"y", "fp32", {3, 3, 2}}}, {{"x", v}, {"split_sizes", b.ints({1, 3})}, {"axis", b.i(0)}})[1];
         },
         6, 18},
        {"transpose of axes of size 1",
         [](MILModelBuilder& b, const V& v) {
             auto e = b.op("reshape", "e", {{"x", v}, {"shape", b.ints({4, 1, 6, 1})}}, "fp32", {4, 1, 6, 1});
             return transposeOp(b, e, {3, 0, 2, 1}, "y");
         },
         0, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MILModelBuilder b;
        const V in = b.input("x", "fp32", x.shape);
        const Prediction run = predict(b, {{"x", x}}, {c.build(b, in)}, dir.path() / "view.mlmodelc");
        EXPECT_EQ(run.copied, 0u);
        ASSERT_EQ(run.outputs[0].v.size(), static_cast<std::size_t>(c.count));
        for (std::int64_t i = 0; i < c.count; ++i) EXPECT_EQ(run.outputs[0].v[static_cast<std::size_t>(i)], x.v[static_cast<std::size_t>(c.first + i)]);
    }
    // A slice across the last axis is not one run of its input: it is copied, and counted.
    MILModelBuilder b;
    const V in = b.input("x", "fp32", x.shape);
    const V y = b.op("slice_by_index", "y", {{"x", in}, {"begin", b.ints({0, 0, 1})}, {"end", b.ints({4, 3, 2})}}, "fp32", {4, 3, 1});
    const Prediction run = predict(b, {{"x", x}}, {y}, dir.path() / "copy.mlmodelc");
    EXPECT_EQ(run.copied, 12u * 4u);
    EXPECT_EQ(run.outputs[0].v[5], x.v[11]);
}

// A reshape of a value only it reads, to dimensions known at load, is done by the node that makes the value (the
// reshape's node goes): a softmax over the last axis after it tells the shape the value is stored in. A value
// something else reads too (another op, the model's results), a second result of its maker, a chain of reshapes, and
// a shape the reshape must work out (-1) each run as the ops would.
TEST(MILViews, AReshapeOfAValueOnlyItReadsIsStoredByItsMaker) {
    foundation::ScopedTemporaryDirectory dir;
    const T x{{4, 6}, ramp(24, 2.0f, 0.3f)};
    struct Case {
        std::string name;
        std::function<std::vector<V>(MILModelBuilder&, const V&)> build; // the softmax first
        std::int64_t first, last; // the input elements the softmax reads, its last axis long
        bool added;               // the input plus 0.5 (else as it is)
        std::size_t nodes;
        bool reluBeside = false; // the second result: the sum's relu (else the sum)
    };
    const auto added = [](MILModelBuilder& b, const V& v) { return b.op("add", "sum", {{"x", v}, {"y", b.f(0.5f)}}, "fp32", {4, 6}); };
    const auto softmax = [](MILModelBuilder& b, const V& v, const Shape& shape) {
        return b.op("softmax", "shares", {{"x", v}, {"axis", b.i(-1)}}, "fp32", shape);
    };
    const auto reshape = [](MILModelBuilder& b, const V& v, const std::string& name, const Shape& to, const Shape& declared) {
        return b.op("reshape", name, {{"x", v}, {"shape", b.ints(to)}}, "fp32", declared);
    };
    const std::vector<Case> cases = {
        {"folded", [&](MILModelBuilder& b, const V& v) {
             return std::vector<V>{softmax(b, reshape(b, added(b, v), "r", {4, 3, 2}, {4, 3, 2}), {4, 3, 2})};
         }, 0, 2, true, 2},
        {"the second result of a split", [&](MILModelBuilder& b, const V& v) {
             const V rest = b.ops("split", {{"head", "fp32", {1, 6}}, {"rest", "fp32", {3, 6}}}, {{"x", v}, {"split_sizes", b.ints({1, 3})}, {"axis", b.i(0)}})[1];
             return std::vector<V>{softmax(b, reshape(b, rest, "r", {3, 3, 2}, {3, 3, 2}), {3, 3, 2})};
         }, 6, 2, false, 2},
        {"two reshapes in a row", [&](MILModelBuilder& b, const V& v) {
             const V r = reshape(b, added(b, v), "r", {8, 3}, {8, 3});
             return std::vector<V>{softmax(b, reshape(b, r, "r2", {2, 4, 3}, {2, 4, 3}), {2, 4, 3})};
         }, 0, 3, true, 2},
        {"read by another op too", [&](MILModelBuilder& b, const V& v) {
             const V sum = added(b, v);
             return std::vector<V>{softmax(b, reshape(b, sum, "r", {4, 3, 2}, {4, 3, 2}), {4, 3, 2}),
                                   b.op("relu", "other", {{"x", sum}}, "fp32", {4, 6})};
         }, 0, 2, true, 4, true},
        {"a result of the model too", [&](MILModelBuilder& b, const V& v) {
             const V sum = added(b, v);
             return std::vector<V>{softmax(b, reshape(b, sum, "r", {4, 3, 2}, {4, 3, 2}), {4, 3, 2}), sum};
         }, 0, 2, true, 3},
        {"a dimension worked out", [&](MILModelBuilder& b, const V& v) {
             return std::vector<V>{softmax(b, reshape(b, added(b, v), "r", {-1, 3, 2}, {4, 3, 2}), {4, 3, 2})};
         }, 0, 2, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MILModelBuilder b;
        const V in = b.input("x", "fp32", x.shape);
        const auto folder = dir.path() / "reshaped.mlmodelc";
        std::filesystem::remove_all(folder);
        const Prediction run = predict(b, {{"x", x}}, c.build(b, in), folder);
        EXPECT_EQ(mil::Executable::load(folder, {})->nodeCount(), c.nodes);
        const T& shares = run.outputs[0];
        ASSERT_EQ(shares.shape.back(), c.last);
        for (std::size_t row = 0; row < shares.v.size(); row += static_cast<std::size_t>(c.last)) {
            std::vector<double> e(static_cast<std::size_t>(c.last));
            double total = 0;
            for (std::size_t k = 0; k < e.size(); ++k) {
                const double v = x.v[static_cast<std::size_t>(c.first) + row + k] + (c.added ? 0.5 : 0.0);
                total += e[k] = std::exp(v);
            }
            for (std::size_t k = 0; k < e.size(); ++k) EXPECT_NEAR(shares.v[row + k], e[k] / total, 1e-6) << "element " << row + k;
        }
        if (run.outputs.size() > 1) {
            ASSERT_EQ(run.outputs[1].shape, x.shape);
            for (std::size_t i = 0; i < x.v.size(); ++i)
                EXPECT_EQ(run.outputs[1].v[i], c.reluBeside ? std::max(x.v[i] + 0.5f, 0.0f) : x.v[i] + 0.5f);
        }
    }
}

// A reshape of a model input that only it reads, to dimensions known at load, is no node: the input is bound with
// the reshape's dimensions (a softmax over the last axis tells them). An input something else reads too, a result of
// the model, and a shape the reshape must work out (-1) each keep the reshape.
TEST(MILViews, AReshapeOfAnInputOnlyItReadsIsBoundInItsShape) {
    foundation::ScopedTemporaryDirectory dir;
    const T x{{4, 6}, ramp(24, 2.0f, 0.3f)};
    struct Case {
        std::string name;
        Shape to;
        bool readBeside, returned;
        std::size_t nodes;
    };
    const std::vector<Case> cases = {
        {"folded", {4, 3, 2}, false, false, 1},
        {"read by another op too", {4, 3, 2}, true, false, 3},
        {"a result of the model too", {4, 3, 2}, false, true, 2},
        {"a dimension worked out", {-1, 3, 2}, false, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MILModelBuilder b;
        const V in = b.input("x", "fp32", x.shape);
        const V r = b.op("reshape", "r", {{"x", in}, {"shape", b.ints(c.to)}}, "fp32", {4, 3, 2});
        std::vector<V> outputs{b.op("softmax", "shares", {{"x", r}, {"axis", b.i(-1)}}, "fp32", {4, 3, 2})};
        if (c.readBeside) outputs.push_back(b.op("relu", "other", {{"x", in}}, "fp32", x.shape));
        if (c.returned) outputs.push_back(in);
        const auto folder = dir.path() / "bound.mlmodelc";
        std::filesystem::remove_all(folder);
        const Prediction run = predict(b, {{"x", x}}, outputs, folder);
        EXPECT_EQ(mil::Executable::load(folder, {})->nodeCount(), c.nodes);
        ASSERT_EQ(run.outputs[0].shape, (Shape{4, 3, 2}));
        for (std::size_t row = 0; row < x.v.size(); row += 2) {
            const double a = std::exp(x.v[row]), e = std::exp(x.v[row + 1]);
            EXPECT_NEAR(run.outputs[0].v[row], a / (a + e), 1e-6) << "element " << row;
            EXPECT_NEAR(run.outputs[0].v[row + 1], e / (a + e), 1e-6) << "element " << row + 1;
        }
        if (run.outputs.size() > 1) {
            ASSERT_EQ(run.outputs[1].shape, x.shape);
            for (std::size_t i = 0; i < x.v.size(); ++i) EXPECT_EQ(run.outputs[1].v[i], c.readBeside ? std::max(x.v[i], 0.0f) : x.v[i]);
        }
    }
}

// A gather of one row (a decoder's embedding of its token) reads it where it lies, in the constant: an op after it
// that may overwrite a value nothing else holds (softmax) and a caller writing into the returned row leave the
// constant as it was for the next prediction. Rows counted from the end, and slices of an input whose shape
// changes from call to call, take the same paths.
TEST(MILViews, AnEmbeddingRowIsReadWhereItLies) {
    foundation::ScopedTemporaryDirectory dir;
    const Vec table = ramp(24, 2.0f, 0.1f); // 6 rows of 4
    MILModelBuilder b;
    const V token = b.input("token", "int32", {1, 1});
    const V state = b.flexibleInput("state", "fp32", {-1, 1, 4}, {{1, 4}, {1, 1}, {4, 4}}, {2, 1, 4});
    const V embedding = b.constant("embedding", "fp32", {6, 4}, table);
    const V row = b.op("gather", "row", {{"x", embedding}, {"indices", token}, {"axis", b.i(0)}}, "fp32", {1, 1, 4});
    b.output(b.op("softmax", "shares", {{"x", row}, {"axis", b.i(-1)}}, "fp32", {1, 1, 4}));
    b.output(b.op("gather", "again", {{"x", embedding}, {"indices", token}, {"axis", b.i(0)}}, "fp32", {1, 1, 4}));
    b.output(b.op("slice_by_index", "last", {{"x", state}, {"begin", b.ints({-1, 0, 0})}, {"end", b.ints({0, 1, 4})},
                                             {"end_mask", b.bools({true, false, false})}}, "fp32", {1, 1, 4}));
    const auto model = MLModel::load(b.write(dir.path() / "embedding.mlmodelc"));
    for (const auto& [index, rows] : std::vector<std::pair<std::int32_t, std::int64_t>>{{2, 2}, {-1, 3}, {2, 1}, {5, 4}}) {
        SCOPED_TRACE("token " + std::to_string(index) + ", state of " + std::to_string(rows) + " rows");
        const std::size_t at = static_cast<std::size_t>((index + 6) % 6) * 4;
        const Vec states = ramp(rows * 4, 1.0f, 0.5f * static_cast<float>(rows));
        auto out = model->prediction(MLDictionaryFeatureProvider(
            {{"token", makeArray({1, 1}, MLMultiArrayDataType::int32, Vec{static_cast<float>(index)})},
             {"state", makeArray({rows, 1, 4}, MLMultiArrayDataType::float32, states)}}));
        const Vec shares = readFloats(*multiArrayFeature(*out, "shares"));
        double total = 0;
        for (std::size_t k = 0; k < 4; ++k) total += std::exp(table[at + k]);
        for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(shares[k], std::exp(table[at + k]) / total, 1e-6) << "share " << k;
        const auto again = multiArrayFeature(*out, "again");
        EXPECT_EQ(readFloats(*again), Vec(table.begin() + static_cast<std::ptrdiff_t>(at), table.begin() + static_cast<std::ptrdiff_t>(at + 4)));
        writeFloats(*again, Vec(4, -7.0f)); // the caller's to change
        EXPECT_EQ(readFloats(*multiArrayFeature(*out, "last")), Vec(states.end() - 4, states.end()));
    }
}

// Products whose operands or result pass through a transpose: folded ones copy nothing, the rest copy the
// transposed value; all match the reference.
TEST(MILViews, ProductsReadTransposedOperandsInPlace) {
    foundation::ScopedTemporaryDirectory dir;
    struct Operand {
        Shape stored;
        Shape perm; // empty: no transpose
    };
    struct Case {
        std::string name;
        Operand x, y;
        bool tx = false, ty = false;
        Shape outPerm;
        std::uint64_t copiedValues = 0; // values copied by transposes that cannot be folded
        bool transposedXIsOutput = false;
    };
    const std::vector<Case> cases = {
        {"attention heads: x by rows of heads, y transposed", {{2, 5, 3, 4}, {0, 2, 1, 3}}, {{2, 6, 3, 4}, {0, 2, 1, 3}}, false, true, {}},
        {"keys transposed by the permutation itself", {{2, 5, 3, 4}, {0, 2, 1, 3}}, {{2, 6, 3, 4}, {0, 2, 3, 1}}, false, false, {}},
        {"the last two axes swapped and transpose_x", {{3, 4, 6}, {0, 2, 1}}, {{6, 3, 5}, {1, 0, 2}}, true, false, {}},
        {"a permuted batch broadcast against a matrix", {{4, 2, 3}, {1, 0, 2}}, {{3, 5}, {}}, false, false, {}},
        {"a vector times permuted matrices", {{5}, {}}, {{3, 4, 5}, {0, 2, 1}}, false, false, {}},
        {"result written by rows of heads", {{2, 3, 5, 4}, {}}, {{2, 3, 4, 6}, {}}, false, false, {0, 2, 1, 3}},
        {"both sides folded", {{2, 5, 3, 4}, {0, 2, 1, 3}}, {{2, 5, 3, 6}, {0, 2, 1, 3}}, true, false, {0, 2, 1, 3}},
        {"heads enough to share among the threads", {{1, 32, 8, 64}, {0, 2, 1, 3}}, {{1, 32, 8, 64}, {0, 2, 3, 1}}, false, false, {0, 2, 1, 3}},
        {"the last axis moved into the batch: copied", {{3, 4, 5}, {2, 0, 1}}, {{4, 2}, {}}, false, false, {}, 60},
        {"the result's last axis moved: copied", {{2, 3, 4}, {}}, {{2, 4, 5}, {}}, false, false, {0, 2, 1}, 30},
        {"a transposed value that is also an output: copied", {{2, 5, 3, 4}, {0, 2, 1, 3}}, {{2, 6, 3, 4}, {0, 2, 1, 3}}, false, true, {}, 120, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const T xs{c.x.stored, ramp(count(c.x.stored), 1, 0.3f)}, ys{c.y.stored, ramp(count(c.y.stored), 1, 1.1f)};
        T xl = c.x.perm.empty() ? xs : transposeRef(xs, c.x.perm), yl = c.y.perm.empty() ? ys : transposeRef(ys, c.y.perm);
        const bool xVec = xl.shape.size() == 1;
        if (xVec) xl.shape.insert(xl.shape.begin(), 1);
        T want = matmulRef(xl, yl, c.tx, c.ty);
        if (xVec) want.shape.erase(want.shape.end() - 2);
        if (!c.outPerm.empty()) want = transposeRef(want, c.outPerm);

        MILModelBuilder b;
        V x = b.input("x", "fp32", c.x.stored), y = b.input("y", "fp32", c.y.stored);
        if (!c.x.perm.empty()) x = transposeOp(b, x, c.x.perm, "xt");
        if (!c.y.perm.empty()) y = transposeOp(b, y, c.y.perm, "yt");
        Shape productShape = want.shape;
        if (!c.outPerm.empty()) {
            Shape inverse(c.outPerm.size());
            for (std::size_t i = 0; i < c.outPerm.size(); ++i) inverse[static_cast<std::size_t>(c.outPerm[i])] = static_cast<std::int64_t>(i);
            productShape = permuted(want.shape, inverse);
        }
        V z = b.op("matmul", "z", {{"x", x}, {"y", y}, {"transpose_x", b.b(c.tx)}, {"transpose_y", b.b(c.ty)}}, "fp32", productShape);
        if (!c.outPerm.empty()) z = transposeOp(b, z, c.outPerm, "zt");
        std::vector<V> outputs{z};
        if (c.transposedXIsOutput) outputs.push_back(x);
        const Prediction run = predict(b, {{"x", xs}, {"y", ys}}, outputs, dir.path() / "product.mlmodelc");
        expectNear(run.outputs[0], want);
        if (c.transposedXIsOutput) expectNear(run.outputs[1], xl);
        EXPECT_EQ(run.copied, c.copiedValues * 4);
    }
}

// Heads too large for the small-product loop run a blocked kernel over packed copies of both operands: rows and
// columns that do not fill its blocks, an inner axis longer than one pass, keys read transposed and values by
// rows 4 heads apart, on one thread and shared among four. An attention's two score products summed and scaled
// run as one node whose values are those of the matmuls, add and mul: the same bits as when the ops run as they
// are (a product that is also a result keeps them apart).
TEST(MILViews, AttentionSizedProductsAndTheirSumMatchTheOps) {
    foundation::ScopedTemporaryDirectory dir;
    struct Case {
        std::string name;
        Shape x, xPerm, y, yPerm;
        bool ty;
        Shape outPerm;
    };
    const std::vector<Case> cases = {
        {"keys transposed, row and column tails, two passes", {1, 75, 2, 300}, {0, 2, 1, 3}, {1, 90, 2, 300}, {0, 2, 1, 3}, true, {}},
        {"values by rows of heads, result by rows of heads", {1, 4, 100, 64}, {}, {1, 64, 4, 48}, {0, 2, 1, 3}, false, {0, 2, 1, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const T xs{c.x, ramp(count(c.x), 1, 0.3f)}, ys{c.y, ramp(count(c.y), 1, 1.1f)};
        const T want = product(c.xPerm.empty() ? xs : transposeRef(xs, c.xPerm), c.yPerm.empty() ? ys : transposeRef(ys, c.yPerm), c.ty);
        MILModelBuilder b;
        V x = b.input("x", "fp32", c.x), y = b.input("y", "fp32", c.y);
        if (!c.xPerm.empty()) x = transposeOp(b, x, c.xPerm, "xt");
        if (!c.yPerm.empty()) y = transposeOp(b, y, c.yPerm, "yt");
        V z = b.op("matmul", "z", {{"x", x}, {"y", y}, {"transpose_x", b.b(false)}, {"transpose_y", b.b(c.ty)}}, "fp32", want.shape);
        if (!c.outPerm.empty()) z = transposeOp(b, z, c.outPerm, "zt");
        b.output(z);
        const auto model = MLModel::load(b.write(dir.path() / "heads.mlmodelc"));
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            const ThreadCountScope scope(threads);
            const auto out = model->prediction(MLDictionaryFeatureProvider(
                {{"x", makeArray(xs.shape, MLMultiArrayDataType::float32, xs.v)}, {"y", makeArray(ys.shape, MLMultiArrayDataType::float32, ys.v)}}));
            const auto a = multiArrayFeature(*out, z.name);
            expectNear({a->shape(), readFloats(*a)}, c.outPerm.empty() ? want : transposeRef(want, c.outPerm));
        }
    }

    constexpr std::int64_t H = 3, Tq = 70, S = 60, D = 80;
    const T q{{1, Tq, H * D}, ramp(Tq * H * D, 1, 0.2f)}, k{{1, S, H * D}, ramp(S * H * D, 1, 0.9f)};
    const T positions{{1, H, S, D}, ramp(H * S * D, 0.5f, 2.3f)};
    const T qh = transposeRef(T{{1, Tq, H, D}, q.v}, {0, 2, 1, 3}), kh = transposeRef(T{{1, S, H, D}, k.v}, {0, 2, 1, 3});
    T want = product(qh, kh, true);
    const T byPosition = product(qh, positions, true);
    for (std::size_t i = 0; i < want.v.size(); ++i) want.v[i] = (want.v[i] + byPosition.v[i]) * 0.125f;
    std::vector<float> apart;
    std::size_t apartNodes = 0;
    for (const bool scoresOut : {true, false}) {
        SCOPED_TRACE(scoresOut ? "the content scores also a result" : "summed in the product");
        MILModelBuilder b;
        const auto heads = [&](const V& in, std::int64_t len) {
            const V r = b.op("reshape", in.name + "_r", {{"x", in}, {"shape", b.ints({1, len, H, D})}}, "fp32", {1, len, H, D});
            return transposeOp(b, r, {0, 2, 1, 3}, in.name + "_h");
        };
        const V qv = heads(b.input("q", "fp32", q.shape), Tq), kv = heads(b.input("k", "fp32", k.shape), S);
        const auto scores = [&](const V& keys, const std::string& name) {
            return b.op("matmul", name, {{"x", qv}, {"y", keys}, {"transpose_x", b.b(false)}, {"transpose_y", b.b(true)}}, "fp32",
                        {1, H, Tq, S});
        };
        const V content = scores(kv, "content");
        const V sum = b.op("add", "sum", {{"x", content}, {"y", scores(b.constant("p", "fp32", positions.shape, positions.v), "position")}},
                           "fp32", {1, H, Tq, S});
        const V scaled = b.op("mul", "scaled", {{"x", sum}, {"y", b.f(0.125f)}}, "fp32", {1, H, Tq, S});
        std::vector<V> outputs{scaled};
        if (scoresOut) outputs.push_back(content);
        const auto folder = dir.path() / (scoresOut ? "apart.mlmodelc" : "summed.mlmodelc");
        const Prediction run = predict(b, {{"q", q}, {"k", k}}, outputs, folder);
        expectNear(run.outputs[0], want);
        const std::size_t nodes = mil::Executable::load(folder, {})->nodeCount();
        if (scoresOut) {
            apart = run.outputs[0].v;
            apartNodes = nodes;
        } else {
            EXPECT_EQ(run.outputs[0].v, apart);
            EXPECT_EQ(nodes, apartNodes - 2); // the add and the mul
        }
    }
}

// In a model whose weight products run in integers, attention-sized products of two values take their inputs
// rounded to bf16 where the CPU has AVX-512 BF16 (float sums): rows, columns and an odd inner length that fill no
// block, keys read transposed and values by rows of heads, two score products summed and scaled in one node, on one
// thread and four. Without integer arithmetic (configuration or environment) they keep the float results.
TEST(MILViews, AttentionProductsOfAnIntegerModelTakeBf16Inputs) {
    foundation::ScopedTemporaryDirectory dir;
    constexpr std::int64_t H = 2, Tq = 75, S = 70, D = 67, N = 8;
    const T q{{1, Tq, H * D}, ramp(Tq * H * D, 1, 0.2f)}, k{{1, S, H * D}, ramp(S * H * D, 1, 0.9f)};
    const T v{{1, S, H * D}, ramp(S * H * D, 1, 1.7f)}, positions{{1, H, S, D}, ramp(H * S * D, 0.5f, 2.3f)};
    const T side{{1, D}, ramp(D, 1, 0.4f)};
    // Scores (q kᵀ + q pᵀ) / 8, heads split as converters split them, and the product of scores with the values.
    const T vh = transposeRef(T{{1, S, H, D}, v.v}, {0, 2, 1, 3});
    const auto rounded = [](const T& t, bool halves) { return halves ? roundedToBf16(t) : t; };
    const auto scoresRef = [&](bool halves) {
        const T qh = rounded(transposeRef(T{{1, Tq, H, D}, q.v}, {0, 2, 1, 3}), halves);
        T scores = product(qh, rounded(transposeRef(T{{1, S, H, D}, k.v}, {0, 2, 1, 3}), halves), true);
        const T byPosition = product(qh, rounded(positions, halves), true);
        for (std::size_t i = 0; i < scores.v.size(); ++i) scores.v[i] = (scores.v[i] + byPosition.v[i]) * 0.125f;
        return scores;
    };
    MILModelBuilder b;
    const auto heads = [&](const V& in, std::int64_t len) {
        const V r = b.op("reshape", in.name + "_r", {{"x", in}, {"shape", b.ints({1, len, H, D})}}, "fp32", {1, len, H, D});
        return transposeOp(b, r, {0, 2, 1, 3}, in.name + "_h");
    };
    const V qv = heads(b.input("q", "fp32", q.shape), Tq), kv = heads(b.input("k", "fp32", k.shape), S),
            vv = heads(b.input("v", "fp32", v.shape), S);
    const auto scores = [&](const V& keys, const std::string& name) {
        return b.op("matmul", name, {{"x", qv}, {"y", keys}, {"transpose_x", b.b(false)}, {"transpose_y", b.b(true)}}, "fp32", {1, H, Tq, S});
    };
    const V sum = b.op("add", "sum", {{"x", scores(kv, "content")}, {"y", scores(b.constant("p", "fp32", positions.shape, positions.v), "position")}},
                       "fp32", {1, H, Tq, S});
    const V scaled = b.op("mul", "scaled", {{"x", sum}, {"y", b.f(0.125f)}}, "fp32", {1, H, Tq, S});
    const V mixed = b.op("matmul", "mixed", {{"x", scaled}, {"y", vv}, {"transpose_x", b.b(false)}, {"transpose_y", b.b(false)}}, "fp32",
                         {1, H, Tq, D});
    // A product with int8 weights beside them.
    const V codes = b.constant("codes", "int8", {N, D}, ramp(N * D, 100, 0.1f));
    const V w = b.op("constexpr_affine_dequantize", "w",
                     {{"quantized_data", codes}, {"scale", b.constant("s", "fp32", {N}, Vec(N, 0.01f))},
                      {"zero_point", b.constant("z", "int8", {N}, Vec(N, 0.0f))}, {"axis", b.i(0)}},
                     "fp32", {N, D});
    const V y = b.op("linear", "y", {{"x", b.input("side", "fp32", side.shape)}, {"weight", w}}, "fp32", {1, N});
    b.output(scaled);
    b.output(mixed);
    b.output(y);
    const auto folder = b.write(dir.path() / "heads.mlmodelc");
    const auto run = [&](bool integers, int threads) {
        MLModelConfiguration config;
        config.allowInt8Arithmetic = integers;
        const auto model = MLModel::load(folder, config);
        const ThreadCountScope scope(threads);
        std::map<std::string, MLFeatureValue> feed;
        for (const auto& [name, t] : {std::pair{"q", q}, {"k", k}, {"v", v}, {"side", side}})
            feed[name] = makeArray(t.shape, MLMultiArrayDataType::float32, t.v);
        const auto out = model->prediction(MLDictionaryFeatureProvider(feed));
        const auto read = [&](const std::string& name) {
            const auto a = multiArrayFeature(*out, name);
            return T{a->shape(), readFloats(*a)};
        };
        return std::pair{read(scaled.name), read(mixed.name)};
    };
    const bool halves = mil::gemm::bf16ValueProductRuns();
    const T halfScores = scoresRef(halves), floatScores = scoresRef(false);
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        // The values' product from the scores as made (a score a rounding away from another bf16 value would round
        // the other way from the reference's).
        const auto [scoresOut, mixedOut] = run(true, threads);
        expectNear(scoresOut, halfScores);
        expectNear(mixedOut, product(rounded(scoresOut, halves), rounded(vh, halves), false));
        const auto [floatScoresOut, floatMixedOut] = run(false, threads);
        expectNear(floatScoresOut, floatScores);
        expectNear(floatMixedOut, product(floatScoresOut, vh, false));
        const foundation::environment::ScopedOverride off("ONDREL_INT8_ARITHMETIC", "0");
        EXPECT_EQ(run(true, threads).second.v, floatMixedOut.v);
    }
}

// The bf16 product of two values on its own, every way its operands come: A by rows further apart than its length,
// B by rows or by its columns (read transposed), with a sum and a factor or without, on shapes that fill no panel
// (one row, odd depths, columns past a panel, a tail of a block of rows). B's two layouts make the same panels, so
// their results have the same bits; both are the double product of the rounded inputs to within float sums, and no
// output past the last column is written.
TEST(MILViews, Bf16ValueProductsTakeEveryLayoutOfTheirOperands) {
    if (!mil::gemm::bf16ValueProductRuns()) GTEST_SKIP() << "no AVX-512 BF16 here";
    struct Case {
        std::int64_t M, N, K;
        bool summed;
    };
    // (The large one first: the smaller ones after it find the thread's buffers holding its values.)
    for (const Case& c : {Case{188, 188, 128, true}, Case{1, 1, 1, false}, Case{1, 17, 3, true}, Case{5, 16, 2, false},
                          Case{6, 64, 32, true}, Case{7, 65, 33, false}, Case{13, 130, 67, true}, Case{20, 40, 131, false}}) {
        SCOPED_TRACE(std::to_string(c.M) + " x " + std::to_string(c.N) + " x " + std::to_string(c.K));
        const std::int64_t lda = c.K + 5, ldRows = c.N + 3, ldColumns = c.K + 7, ldc = c.N + 2;
        const Vec a = ramp(c.M * lda, 1, 0.37f), rows = ramp(c.K * ldRows, 1, 0.53f), sums = ramp(c.M * c.N, 2, 0.71f);
        // B(k, n) as both layouts hold it.
        Vec columns(static_cast<std::size_t>(c.N * ldColumns), 0.0f);
        for (std::int64_t k = 0; k < c.K; ++k)
            for (std::int64_t n = 0; n < c.N; ++n)
                columns[static_cast<std::size_t>(n * ldColumns + k)] = rows[static_cast<std::size_t>(k * ldRows + n)];
        const mil::gemm::ProductSum sum = c.summed ? mil::gemm::ProductSum{sums.data(), c.N, 0.125f} : mil::gemm::ProductSum{};
        const auto run = [&](bool transB) {
            Vec out(static_cast<std::size_t>(c.M * ldc), -7.0f);
            mil::gemm::bf16ValueProduct(transB, c.M, c.N, c.K, a.data(), lda, transB ? columns.data() : rows.data(),
                                        transB ? ldColumns : ldRows, out.data(), ldc, sum);
            return out;
        };
        const Vec byRows = run(false), byColumns = run(true);
        EXPECT_EQ(byColumns, byRows);
        // The double product of the rounded inputs, and the sum of its terms' sizes (what float sums stray by).
        const Vec ra = roundedToBf16(T{{c.M, lda}, a}).v, rb = roundedToBf16(T{{c.K, ldRows}, rows}).v;
        for (std::int64_t m = 0; m < c.M; ++m)
            for (std::int64_t n = 0; n < ldc; ++n) {
                const float got = byRows[static_cast<std::size_t>(m * ldc + n)];
                if (n >= c.N) {
                    ASSERT_EQ(got, -7.0f) << "row " << m << ", column " << n;
                    continue;
                }
                double want = 0, size = 0;
                for (std::int64_t k = 0; k < c.K; ++k) {
                    const double term = static_cast<double>(ra[static_cast<std::size_t>(m * lda + k)]) *
                                        rb[static_cast<std::size_t>(k * ldRows + n)];
                    want += term;
                    size += std::fabs(term);
                }
                if (c.summed) want = (sums[static_cast<std::size_t>(m * c.N + n)] + want) * 0.125;
                ASSERT_NEAR(got, want, 1e-6 * (size + 1)) << "row " << m << ", column " << n;
            }
    }
}

// Two bf16 products summed in one pass have the bits of the first written whole and then taken as the second's sum
// (a factor or none), whether the first's x is the second's or another of another depth, and its y is given by panels
// made beforehand or as values by rows or by columns; on shapes that fill no panel, the large one first so that the
// small ones find the thread's buffers holding its values. Nothing past the last column is written.
TEST(MILViews, Bf16ProductPairsHaveTheBitsOfTheProductsOneAfterTheOther) {
    if (!mil::gemm::bf16ValueProductRuns()) GTEST_SKIP() << "no AVX-512 BF16 here";
    struct Case {
        std::int64_t M, N, K, xK; // xK 0: X is A
        float factor;
    };
    for (const Case& c : {Case{188, 188, 128, 0, 0.125f}, Case{1, 1, 1, 0, 1.0f}, Case{1, 17, 3, 5, 0.125f}, Case{7, 65, 33, 0, 1.0f},
                          Case{13, 130, 67, 20, 0.5f}, Case{20, 40, 131, 131, 0.125f}}) {
        SCOPED_TRACE(std::to_string(c.M) + " x " + std::to_string(c.N) + " x " + std::to_string(c.K) + ", X's depth " + std::to_string(c.xK));
        const std::int64_t xK = c.xK ? c.xK : c.K, lda = c.K + 5, ldb = c.K + 3, ldc = c.N + 2;
        const Vec a = ramp(c.M * lda, 1, 0.37f), b = ramp(c.N * ldb, 1, 0.53f), other = ramp(c.M * (xK + 2), 1, 0.61f);
        const float* x = c.xK ? other.data() : a.data();
        const std::int64_t ldx = c.xK ? xK + 2 : lda, ldRows = c.N + 1, ldColumns = xK + 4;
        // Y(k, n) by rows and by columns.
        const Vec rows = ramp(xK * ldRows, 1, 0.71f);
        Vec columns(static_cast<std::size_t>(c.N * ldColumns), 0.0f);
        for (std::int64_t k = 0; k < xK; ++k)
            for (std::int64_t n = 0; n < c.N; ++n)
                columns[static_cast<std::size_t>(n * ldColumns + k)] = rows[static_cast<std::size_t>(k * ldRows + n)];
        Vec sums(static_cast<std::size_t>(c.M * c.N)), want(static_cast<std::size_t>(c.M * ldc), -7.0f);
        mil::gemm::bf16ValueProduct(false, c.M, c.N, xK, x, ldx, rows.data(), ldRows, sums.data(), c.N);
        mil::gemm::bf16ValueProduct(true, c.M, c.N, c.K, a.data(), lda, b.data(), ldb, want.data(), ldc, {sums.data(), c.N, c.factor});
        std::vector<std::uint16_t> panels(static_cast<std::size_t>(mil::gemm::bf16PanelsSize(c.N, xK)));
        mil::gemm::bf16Panels(true, c.N, xK, columns.data(), ldColumns, panels.data());
        for (const int y : {0, 1, 2}) {
            SCOPED_TRACE(y == 0 ? "Y's panels" : y == 1 ? "Y by rows" : "Y by columns");
            mil::gemm::Bf16Addend addend{xK, x, ldx, y == 2, y == 1 ? rows.data() : columns.data(), y == 1 ? ldRows : ldColumns,
                                         y == 0 ? panels.data() : nullptr};
            Vec got(static_cast<std::size_t>(c.M * ldc), -7.0f);
            mil::gemm::bf16ValueProductPair(true, c.M, c.N, c.K, a.data(), lda, b.data(), ldb, addend, got.data(), ldc, c.factor);
            EXPECT_EQ(got, want);
        }
    }
}

// In a model whose weight products run in integers, an attention's position scores summed with its content scores
// and scaled run as one node that takes both products a head at a time (whichever op comes first), a constant position
// term made into panels at load: the query times a constant (one query row too), or another value times a variable of
// another, odd depth; the query's heads, which both products read, are read in place (nothing rearranged). The
// bits of the ops as they are (the same model with the position scores also a result keeps them apart), on one
// thread and four (on a quiet machine and a busy one), and with the scalar kernels forced after load (each product then made as its own node would make
// it); the double products of the rounded inputs to within float sums.
TEST(MILViews, PositionScoresAreMadeWithTheContentScores) {
    foundation::ScopedTemporaryDirectory dir;
    struct Case {
        std::string name;
        std::int64_t H, Tq, S, D, E; // E 0: the position term is a constant [1, H, S, D] the query multiplies
        bool positionFirst;           // the position scores' op before the content scores' in the program
    };
    for (const Case& c : {Case{"constant, the query's", 3, 70, 75, 67, 0, true}, Case{"constant, one query row", 2, 1, 600, 450, 0, false},
                          Case{"variable of another depth", 2, 70, 75, 67, 55, false}}) {
        SCOPED_TRACE(c.name);
        const std::int64_t H = c.H, Tq = c.Tq, S = c.S, D = c.D, E = c.E ? c.E : c.D, N = 8;
        const T q{{1, Tq, H * D}, ramp(Tq * H * D, 1, 0.2f)}, k{{1, S, H * D}, ramp(S * H * D, 1, 0.9f)};
        // The position term: a constant [1, H, S, D] read transposed, or a variable [1, H, E, S] read by rows.
        const T px{{1, H, Tq, E}, ramp(H * Tq * E, 1, 1.3f)}, py{c.E ? Shape{1, H, E, S} : Shape{1, H, S, D}, ramp(H * S * E, 0.5f, 2.3f)};
        const T side{{1, D}, ramp(D, 1, 0.4f)};
        const T qh = roundedToBf16(transposeRef(T{{1, Tq, H, D}, q.v}, {0, 2, 1, 3}));
        T want = product(qh, roundedToBf16(transposeRef(T{{1, S, H, D}, k.v}, {0, 2, 1, 3})), true);
        const T byPosition = product(c.E ? roundedToBf16(px) : qh, roundedToBf16(py), !c.E);
        for (std::size_t i = 0; i < want.v.size(); ++i) want.v[i] = (want.v[i] + byPosition.v[i]) * 0.125f;
        const auto build = [&](bool positionsOut) {
            MILModelBuilder b;
            const auto heads = [&](const V& in, std::int64_t len) {
                const V r = b.op("reshape", in.name + "_r", {{"x", in}, {"shape", b.ints({1, len, H, D})}}, "fp32", {1, len, H, D});
                return transposeOp(b, r, {0, 2, 1, 3}, in.name + "_h");
            };
            const V qv = heads(b.input("q", "fp32", q.shape), Tq), kv = heads(b.input("k", "fp32", k.shape), S);
            const auto contentScores = [&] {
                return b.op("matmul", "content", {{"x", qv}, {"y", kv}, {"transpose_x", b.b(false)}, {"transpose_y", b.b(true)}}, "fp32",
                            {1, H, Tq, S});
            };
            const V first = c.positionFirst ? V{} : contentScores();
            const V position =
                c.E ? b.op("matmul", "position",
                           {{"x", b.input("px", "fp32", px.shape)}, {"y", b.input("py", "fp32", py.shape)}, {"transpose_x", b.b(false)},
                            {"transpose_y", b.b(false)}},
                           "fp32", {1, H, Tq, S})
                    : b.op("matmul", "position",
                           {{"x", qv}, {"y", b.constant("p", "fp32", py.shape, py.v)}, {"transpose_x", b.b(false)}, {"transpose_y", b.b(true)}},
                           "fp32", {1, H, Tq, S});
            const V content = c.positionFirst ? contentScores() : first;
            const V sum = b.op("add", "sum", {{"x", content}, {"y", position}}, "fp32", {1, H, Tq, S});
            b.output(b.op("mul", "scaled", {{"x", sum}, {"y", b.f(0.125f)}}, "fp32", {1, H, Tq, S}));
            // A product with int8 weights beside them.
            const V w = b.op("constexpr_affine_dequantize", "w",
                             {{"quantized_data", b.constant("codes", "int8", {N, D}, ramp(N * D, 100, 0.1f))},
                              {"scale", b.constant("s", "fp32", {N}, Vec(N, 0.01f))},
                              {"zero_point", b.constant("z", "int8", {N}, Vec(N, 0.0f))}, {"axis", b.i(0)}},
                             "fp32", {N, D});
            b.output(b.op("linear", "y", {{"x", b.input("side", "fp32", side.shape)}, {"weight", w}}, "fp32", {1, N}));
            if (positionsOut) b.output(position);
            return b.write(dir.path() / (positionsOut ? "apart.mlmodelc" : "together.mlmodelc"));
        };
        MLModelConfiguration config;
        config.allowInt8Arithmetic = true;
        const auto together = build(false), apart = build(true);
        EXPECT_EQ(mil::Executable::load(together, config)->nodeCount(), mil::Executable::load(apart, config)->nodeCount() - 3);
        const auto models = std::pair{MLModel::load(together, config), MLModel::load(apart, config)};
        std::map<std::string, MLFeatureValue> feed;
        for (const auto& [name, t] : {std::pair{"q", q}, {"k", k}, {"px", px}, {"py", py}, {"side", side}})
            if (c.E || (name != std::string("px") && name != std::string("py"))) feed[name] = makeArray(t.shape, MLMultiArrayDataType::float32, t.v);
        const auto scores = [&](MLModel& model) { return readFloats(*multiArrayFeature(*model.prediction(MLDictionaryFeatureProvider(feed)), "scaled")); };
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            const ThreadCountScope scope(threads);
            const std::uint64_t before = mil::rearrangedBytes();
            const Vec made = scores(*models.first);
            // The query's heads are read in place by both products, the constant's as by the other.
            EXPECT_EQ(mil::rearrangedBytes() - before, 0u);
            EXPECT_EQ(made, scores(*models.second));
            if (mil::gemm::bf16ValueProductRuns()) expectNear(T{want.shape, made}, want);
            if (threads > 1) {
                // A busy machine leaves the heads on the calling thread, with the same kernels.
                const BusyMachine busy;
                EXPECT_EQ(scores(*models.first), made) << "on a busy machine";
            }
            const foundation::environment::ScopedOverride scalar("ONDREL_GEMM_KERNELS", "scalar");
            EXPECT_EQ(scores(*models.first), scores(*models.second));
        }
    }
}

// A conformer's depthwise convolution over time-major frames and its batch norm (scale and shift a channel, or one
// scale) and silu: made in one pass, with the bits of the ops one by one (the same model with the convolution's
// result also an output, which keeps it apart), on one thread and four; channels past a whole block of vector lanes,
// steps next to the padding and away from it. Both match the reference.
TEST(MILViews, DepthwiseConvolutionTakesItsBatchNormAndSilu) {
    foundation::ScopedTemporaryDirectory dir;
    constexpr std::int64_t N = 2, Tn = 23, C = 70, K = 5;
    const T frames{{N, Tn, C}, ramp(N * Tn * C, 1, 0.4f)};
    const Vec w = ramp(C * K, 0.3f, 2.1f), bias = ramp(C, 0.2f, 0.7f), scales = ramp(C, 1.3f, 0.9f), shifts = ramp(C, 0.5f, 1.1f);
    // [N, Tn, C] when time-major, [N, C, Tn] otherwise.
    const auto reference = [&](bool scaleEach, bool timeMajorOut) {
        T want{timeMajorOut ? Shape{N, Tn, C} : Shape{N, C, Tn}, Vec(static_cast<std::size_t>(N * Tn * C))};
        for (std::int64_t n = 0; n < N; ++n)
            for (std::int64_t c = 0; c < C; ++c)
                for (std::int64_t t = 0; t < Tn; ++t) {
                    double s = bias[static_cast<std::size_t>(c)];
                    for (std::int64_t k = 0; k < K; ++k)
                        if (const std::int64_t at = t + k - K / 2; at >= 0 && at < Tn)
                            s += w[static_cast<std::size_t>(c * K + k)] * frames.v[static_cast<std::size_t>((n * Tn + at) * C + c)];
                    s = s * (scaleEach ? scales[static_cast<std::size_t>(c)] : 0.77f) + shifts[static_cast<std::size_t>(c)];
                    want.v[static_cast<std::size_t>(timeMajorOut ? (n * Tn + t) * C + c : (n * C + c) * Tn + t)] =
                        static_cast<float>(s / (1 + std::exp(-s)));
                }
        return want;
    };
    struct Case {
        std::string name;
        bool scaleEach, timeMajorOut;
        int threads;
        const char* kernels = nullptr; // the kernel set forced, or null
    };
    for (const Case& c : {Case{"time-major out", true, true, 1}, Case{"four threads", true, true, 4},
                          Case{"one scale, channels out", false, false, 4}, Case{"the AVX2 set", true, true, 4, "avx2"},
                          Case{"the AVX2 set, channels out", false, false, 1, "avx2"}}) {
        SCOPED_TRACE(c.name);
        std::optional<foundation::environment::ScopedOverride> force;
        if (c.kernels) force.emplace("ONDREL_GEMM_KERNELS", c.kernels);
        const auto run = [&](bool convOut) {
            MILModelBuilder b;
            const V in = transposeOp(b, b.input("x", "fp32", frames.shape), {0, 2, 1}, "channels");
            const V conv = b.op("conv", "conv",
                                {{"x", in}, {"weight", b.constant("w", "fp32", {C, 1, K}, w)},
                                 {"bias", b.constant("b", "fp32", {C}, bias)}, {"strides", b.ints({1})},
                                 {"pad_type", b.s("custom")}, {"pad", b.ints({K / 2, K / 2})}, {"dilations", b.ints({1})},
                                 {"groups", b.i(C)}},
                                "fp32", {N, C, Tn});
            const V scale = c.scaleEach ? b.constant("scale", "fp32", {C, 1}, scales) : b.constant("scale", "fp32", {1}, {0.77f});
            const V scaled = b.op("mul", "scaled", {{"x", conv}, {"y", scale}}, "fp32", {N, C, Tn});
            const V shifted = b.op("add", "shifted", {{"x", scaled}, {"y", b.constant("shift", "fp32", {C, 1}, shifts)}},
                                   "fp32", {N, C, Tn});
            V y = b.op("silu", "silu", {{"x", shifted}}, "fp32", {N, C, Tn});
            if (c.timeMajorOut) y = transposeOp(b, y, {0, 2, 1}, "frames");
            std::vector<V> outputs{y};
            if (convOut) outputs.push_back(conv);
            const ThreadCountScope scope(c.threads);
            return predict(b, {{"x", frames}}, outputs, dir.path() / (convOut ? "apart.mlmodelc" : "fused.mlmodelc"));
        };
        const Prediction fused = run(false), apart = run(true);
        expectNear(fused.outputs[0], reference(c.scaleEach, c.timeMajorOut));
        EXPECT_EQ(fused.outputs[0].v, apart.outputs[0].v);
        // The frames are read and written where they are.
        EXPECT_EQ(fused.copied, 0u);
        EXPECT_EQ(apart.copied, c.timeMajorOut ? static_cast<std::uint64_t>(N * Tn * C * 4) : 0u);
    }
}

// A conformer's convolution module streaming: the steps cached from the call before (channels first) joined by a
// concat along time to the call's own time-major frames (transposed for it), a depthwise convolution over them (with
// its batch norm and silu, its result time-major, or neither), and the next call's cache a slice of the joined steps.
// The concat, the transposed frames and the slice are never made: one node reads the two parts where they lie. Its
// results must be the ops' bit for bit (the same model with the concat also an output keeps them apart) over calls
// that feed the cache back, against sums in double: channels past whole blocks of vector lanes, a slice across both
// parts or none, steps enough for several blocks, two batch entries, on one thread and four, and channels enough to
// share among the threads in blocks. Frames a gated unit makes (value · sigmoid(gate), the gate either half of twice
// the channels) are made by the same node from the gated unit's input, with the gated unit's bits.
TEST(MILViews, ACachedTimeConvolutionReadsItsStepsWhereTheyLie) {
    foundation::ScopedTemporaryDirectory dir;
    struct Case {
        const char* name;
        std::int64_t N, C, cached, fresh, K;
        std::int64_t cutFrom; // the slice kept: [cutFrom, cutFrom + cached) of the joined steps; -1: no slice
        bool silu;
        int threads;
        int gate = -1; // the frames a gated unit's over 2C channels, its gate the first half (0) or the second (1); -1: none
    };
    const std::vector<Case> cases{
        {"a conformer's: the last steps kept, batch norm and silu, time-major out", 1, 37, 8, 7, 9, 7, true, 1},
        {"the same on four threads", 1, 37, 8, 7, 9, 7, true, 4},
        {"a slice across both parts, channels out, two entries", 2, 20, 4, 13, 5, 2, false, 4},
        {"no slice, steps of several blocks", 1, 70, 3, 30, 4, -1, true, 4},
        {"channels in blocks shared among the threads, the last one short", 1, 1200, 8, 24, 9, 24, true, 4},
        {"a conformer's frames from a gated unit, its gate the second half", 1, 37, 8, 7, 9, 7, true, 1, 1},
        {"gated frames, the gate first, two entries", 2, 20, 4, 13, 5, 2, false, 4, 0},
        {"gated frames in blocks of channels shared among the threads", 1, 1200, 8, 24, 9, 24, true, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t W = c.cached + c.fresh, Wo = W - c.K + 1;
        const Vec w = ramp(c.C * c.K, 0.3f, 2.1f), bias = ramp(c.C, 0.2f, 0.7f), scales = ramp(c.C, 1.3f, 0.9f), shifts = ramp(c.C, 0.5f, 1.1f);
        const auto build = [&](bool joinedOut) {
            MILModelBuilder b;
            const V cache = b.input("cache", "fp32", {c.N, c.C, c.cached});
            V made = b.input("x", "fp32", {c.N, c.fresh, c.gate < 0 ? c.C : 2 * c.C});
            if (c.gate >= 0) {
                // Made by a node, as a product's result is (a gated unit reads a variable a node makes).
                made = b.op("identity", "made", {{"x", made}}, "fp32", made.shape);
                const auto half = [&](const char* name, std::int64_t from) {
                    return b.op("slice_by_index", name, {{"x", made}, {"begin", b.ints({0, 0, from})}, {"end", b.ints({c.N, c.fresh, from + c.C})}},
                                "fp32", {c.N, c.fresh, c.C});
                };
                const V gate = half("gate", c.gate == 0 ? 0 : c.C), value = half("value", c.gate == 0 ? c.C : 0);
                made = b.op("mul", "gated", {{"x", value}, {"y", b.op("sigmoid", "sigmoid", {{"x", gate}}, "fp32", gate.shape)}}, "fp32",
                            gate.shape);
            }
            const V frames = transposeOp(b, made, {0, 2, 1}, "frames");
            const V joined = b.op("concat", "joined", {{"values", b.list({cache, frames})}, {"axis", b.i(2)}, {"interleave", b.b(false)}},
                                  "fp32", {c.N, c.C, W});
            V y = b.op("conv", "conv",
                       {{"x", joined}, {"weight", b.constant("w", "fp32", {c.C, 1, c.K}, w)}, {"bias", b.constant("b", "fp32", {c.C}, bias)},
                        {"strides", b.ints({1})}, {"pad_type", b.s("valid")}, {"dilations", b.ints({1})}, {"groups", b.i(c.C)}},
                       "fp32", {c.N, c.C, Wo});
            if (c.silu) {
                const V scaled = b.op("mul", "scaled", {{"x", y}, {"y", b.constant("scale", "fp32", {c.C, 1}, scales)}}, "fp32", y.shape);
                const V shifted = b.op("add", "shifted", {{"x", scaled}, {"y", b.constant("shift", "fp32", {c.C, 1}, shifts)}}, "fp32", y.shape);
                y = transposeOp(b, b.op("silu", "silu", {{"x", shifted}}, "fp32", y.shape), {0, 2, 1}, "y");
            }
            std::vector<V> outputs{y};
            if (c.cutFrom >= 0)
                outputs.push_back(b.op("slice_by_index", "next",
                                       {{"x", joined}, {"begin", b.ints({0, 0, c.cutFrom})}, {"end", b.ints({c.N, c.C, c.cutFrom + c.cached})}},
                                       "fp32", {c.N, c.C, c.cached}));
            if (joinedOut) outputs.push_back(joined);
            for (const V& o : outputs) b.output(o);
            return std::pair{b.write(dir.path() / (joinedOut ? "apart.mlmodelc" : "fused.mlmodelc")), outputs};
        };
        const auto [fusedFolder, outputs] = build(false);
        const auto apartFolder = build(true).first;
        // One node: the transposes, the concat, the slice, the batch norm and silu and the gated unit go (the gated
        // unit's input stays the identity's).
        EXPECT_EQ(mil::Executable::load(fusedFolder, {})->nodeCount(), c.gate < 0 ? 1u : 2u);
        const ThreadCountScope scope(c.threads);
        const auto fused = MLModel::load(fusedFolder), apart = MLModel::load(apartFolder);
        T cache{{c.N, c.C, c.cached}, ramp(c.N * c.C * c.cached, 0.8f, 0.3f)};
        for (int call = 0; call < 3; ++call) {
            SCOPED_TRACE("call " + std::to_string(call));
            const std::int64_t width = c.gate < 0 ? c.C : 2 * c.C;
            const T x{{c.N, c.fresh, width}, ramp(c.N * c.fresh * width, 1.1f, 0.4f + static_cast<float>(call))};
            // The joined steps [N, C, W] and the reference in double.
            const auto joinedAt = [&](std::int64_t n, std::int64_t ch, std::int64_t t) -> double {
                if (t < c.cached) return cache.v[static_cast<std::size_t>((n * c.C + ch) * c.cached + t)];
                const float* row = x.v.data() + (n * c.fresh + t - c.cached) * width;
                if (c.gate < 0) return row[ch];
                const double gate = row[c.gate == 0 ? ch : c.C + ch], value = row[c.gate == 0 ? c.C + ch : ch];
                return value / (1 + std::exp(-gate));
            };
            T want{c.silu ? Shape{c.N, Wo, c.C} : Shape{c.N, c.C, Wo}, Vec(static_cast<std::size_t>(c.N * c.C * Wo))};
            for (std::int64_t n = 0; n < c.N; ++n)
                for (std::int64_t ch = 0; ch < c.C; ++ch)
                    for (std::int64_t t = 0; t < Wo; ++t) {
                        double v = bias[static_cast<std::size_t>(ch)];
                        for (std::int64_t k = 0; k < c.K; ++k) v += double(w[static_cast<std::size_t>(ch * c.K + k)]) * joinedAt(n, ch, t + k);
                        if (c.silu) {
                            v = v * scales[static_cast<std::size_t>(ch)] + shifts[static_cast<std::size_t>(ch)];
                            v = v / (1 + std::exp(-v));
                        }
                        want.v[static_cast<std::size_t>(c.silu ? (n * Wo + t) * c.C + ch : (n * c.C + ch) * Wo + t)] = static_cast<float>(v);
                    }
            const MLDictionaryFeatureProvider feed({{"cache", makeArray(cache.shape, MLMultiArrayDataType::float32, cache.v)},
                                                    {"x", makeArray(x.shape, MLMultiArrayDataType::float32, x.v)}});
            const auto got = fused->prediction(feed), ref = apart->prediction(feed);
            const T y{want.shape, readFloats(*multiArrayFeature(*got, outputs[0].name))};
            expectNear(y, want);
            EXPECT_EQ(y.v, readFloats(*multiArrayFeature(*ref, outputs[0].name)));
            if (c.cutFrom < 0) continue;
            T next{cache.shape, readFloats(*multiArrayFeature(*got, outputs[1].name))};
            EXPECT_EQ(next.v, readFloats(*multiArrayFeature(*ref, outputs[1].name)));
            for (std::int64_t n = 0; n < c.N; ++n)
                for (std::int64_t ch = 0; ch < c.C; ++ch)
                    for (std::int64_t t = 0; t < c.cached; ++t) {
                        const float kept = next.v[static_cast<std::size_t>((n * c.C + ch) * c.cached + t)];
                        if (c.gate < 0) ASSERT_EQ(kept, joinedAt(n, ch, c.cutFrom + t));
                        else ASSERT_NEAR(kept, joinedAt(n, ch, c.cutFrom + t), 1e-5 * (1 + std::abs(kept)));
                    }
            cache = std::move(next);
        }
    }
}

// Multi-head attention as converters write it: heads split by reshape and transpose, then matmul, softmax,
// matmul (or the attention op), heads merged by transpose and reshape. The same model with an identity between
// each transpose and the product (which keeps the transposes from folding) gives the same result and copies
// every transposed value.
TEST(MILViews, AttentionMovesNoHeadsBetweenLayouts) {
    foundation::ScopedTemporaryDirectory dir;
    constexpr std::int64_t Tq = 5, S = 7, H = 3, D = 4, W = H * D;
    const T q{{1, Tq, W}, ramp(Tq * W, 1, 0.2f)}, k{{1, S, W}, ramp(S * W, 1, 0.9f)}, v{{1, S, W}, ramp(S * W, 1, 1.7f)};

    // Per head softmax(scale q k^T) v, heads side by side.
    const auto reference = [&](double scale) {
        T want{{1, Tq, W}, Vec(static_cast<std::size_t>(Tq * W))};
        for (std::int64_t h = 0; h < H; ++h)
            for (std::int64_t t = 0; t < Tq; ++t) {
                std::vector<double> s(static_cast<std::size_t>(S));
                double mx = -1e30, sum = 0;
                for (std::int64_t j = 0; j < S; ++j) {
                    double d = 0;
                    for (std::int64_t e = 0; e < D; ++e) d += q.v[static_cast<std::size_t>(t * W + h * D + e)] * k.v[static_cast<std::size_t>(j * W + h * D + e)];
                    s[static_cast<std::size_t>(j)] = d * scale;
                    mx = std::max(mx, d * scale);
                }
                for (auto& e : s) sum += (e = std::exp(e - mx));
                for (std::int64_t e = 0; e < D; ++e) {
                    double acc = 0;
                    for (std::int64_t j = 0; j < S; ++j) acc += s[static_cast<std::size_t>(j)] / sum * v.v[static_cast<std::size_t>(j * W + h * D + e)];
                    want.v[static_cast<std::size_t>(t * W + h * D + e)] = static_cast<float>(acc);
                }
            }
        return want;
    };

    for (const bool attentionOp : {false, true})
        for (const bool blocked : {false, true}) {
            SCOPED_TRACE(std::string(attentionOp ? "attention op" : "matmul") + (blocked ? ", with identities" : ", folded"));
            MILModelBuilder b;
            int n = 0;
            const auto hold = [&](const V& x) {
                return blocked ? b.op("identity", "id" + std::to_string(n++), {{"x", x}}, "fp32", x.shape) : x;
            };
            const auto heads = [&](const V& x, std::int64_t len, const Shape& perm) {
                const V r = b.op("reshape", x.name + "_r", {{"x", x}, {"shape", b.ints({1, len, H, D})}}, "fp32", {1, len, H, D});
                return hold(transposeOp(b, r, perm, x.name + "_h"));
            };
            const V qh = heads(b.input("q", "fp32", q.shape), Tq, {0, 2, 1, 3});
            const V vh = heads(b.input("v", "fp32", v.shape), S, {0, 2, 1, 3});
            V mixed;
            if (attentionOp) {
                const V kh = heads(b.input("k", "fp32", k.shape), S, {0, 2, 1, 3});
                mixed = b.op("scaled_dot_product_attention", "mixed", {{"query", qh}, {"key", kh}, {"value", vh}}, "fp32", {1, H, Tq, D});
            } else {
                const V kt = heads(b.input("k", "fp32", k.shape), S, {0, 2, 3, 1}); // keys already transposed
                const V scores = b.op("matmul", "scores", {{"x", qh}, {"y", kt}}, "fp32", {1, H, Tq, S});
                const V weights = b.op("softmax", "weights", {{"x", scores}, {"axis", b.i(-1)}}, "fp32", {1, H, Tq, S});
                mixed = b.op("matmul", "mixed", {{"x", weights}, {"y", vh}}, "fp32", {1, H, Tq, D});
            }
            const V merged = transposeOp(b, hold(mixed), {0, 2, 1, 3}, "merged");
            const V y = b.op("reshape", "y", {{"x", merged}, {"shape", b.ints({1, Tq, W})}}, "fp32", {1, Tq, W});
            const Prediction run = predict(b, {{"q", q}, {"k", k}, {"v", v}}, {y}, dir.path() / "attention.mlmodelc");
            expectNear(run.outputs[0], reference(attentionOp ? 1.0 / std::sqrt(static_cast<double>(D)) : 1.0));
            EXPECT_EQ(run.copied, blocked ? static_cast<std::uint64_t>(2 * Tq * W + 2 * S * W) * 4 : 0u);
        }
}

// A streaming chunk's attention: a few query rows against some tens of keys a head, content and position scores
// summed and scaled, softmax, the values' product, heads split and merged by transposes. Each head runs through all
// of it as one node, which reads the queries' transpose in place (as the ops run apart do); its result has the bits of
// the ops run apart (the softmax also a result keeps them so), on one thread and four, and matches the reference.
// The position term is one a head, or one the heads share (read at the same place for each).
TEST(MILViews, SmallAttentionHeadsRunAsOneNodeWithTheBitsOfTheOps) {
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "position term shared by the heads" : "position term a head");
        foundation::ScopedTemporaryDirectory dir;
        constexpr std::int64_t H = 3, Tq = 7, S = 13, D = 20, W = H * D;
        const T q{{1, Tq, W}, ramp(Tq * W, 1, 0.2f)}, k{{1, S, W}, ramp(S * W, 1, 0.9f)}, v{{1, S, W}, ramp(S * W, 1, 1.7f)};
        const std::int64_t P = shared ? 1 : H;
        const T positions{{1, P, S, D}, ramp(P * S * D, 0.5f, 2.3f)};
        T perHead{{1, H, S, D}, {}};
        for (std::int64_t h = 0; h < H; ++h)
            perHead.v.insert(perHead.v.end(), positions.v.begin() + h % P * S * D, positions.v.begin() + (h % P + 1) * S * D);
        const auto heads = [](const T& t, std::int64_t len) { return transposeRef(T{{1, len, H, D}, t.v}, {0, 2, 1, 3}); };
        const T qh = heads(q, Tq);
        T scores = product(qh, heads(k, S), true);
        const T byPosition = product(qh, perHead, true);
        for (std::size_t i = 0; i < scores.v.size(); ++i) scores.v[i] = (scores.v[i] + byPosition.v[i]) * 0.125f;
        for (std::int64_t row = 0; row < H * Tq; ++row) {
            float* p = scores.v.data() + row * S;
            const float mx = *std::max_element(p, p + S);
            double sum = 0;
            for (std::int64_t j = 0; j < S; ++j) sum += std::exp(static_cast<double>(p[j]) - mx);
            for (std::int64_t j = 0; j < S; ++j) p[j] = static_cast<float>(std::exp(static_cast<double>(p[j]) - mx) / sum);
        }
        const T want = transposeRef(product(scores, heads(v, S), false), {0, 2, 1, 3});

        std::map<int, std::vector<float>> apart;
        for (const bool weightsOut : {true, false}) {
            SCOPED_TRACE(weightsOut ? "the softmax also a result" : "one node");
            MILModelBuilder b;
            const auto split = [&](const V& in, std::int64_t len) {
                const V r = b.op("reshape", in.name + "_r", {{"x", in}, {"shape", b.ints({1, len, H, D})}}, "fp32", {1, len, H, D});
                return transposeOp(b, r, {0, 2, 1, 3}, in.name + "_h");
            };
            const V qv = split(b.input("q", "fp32", q.shape), Tq), kv = split(b.input("k", "fp32", k.shape), S),
                    vv = split(b.input("v", "fp32", v.shape), S);
            const auto scored = [&](const V& keys, const std::string& name) {
                return b.op("matmul", name, {{"x", qv}, {"y", keys}, {"transpose_x", b.b(false)}, {"transpose_y", b.b(true)}}, "fp32",
                            {1, H, Tq, S});
            };
            const V sum = b.op("add", "sum", {{"x", scored(kv, "content")}, {"y", scored(b.constant("p", "fp32", positions.shape, positions.v), "position")}},
                               "fp32", {1, H, Tq, S});
            const V scaled = b.op("mul", "scaled", {{"x", sum}, {"y", b.f(0.125f)}}, "fp32", {1, H, Tq, S});
            const V weights = b.op("softmax", "weights", {{"x", scaled}, {"axis", b.i(-1)}}, "fp32", {1, H, Tq, S});
            const V mixed = b.op("matmul", "mixed", {{"x", weights}, {"y", vv}, {"transpose_x", b.b(false)}, {"transpose_y", b.b(false)}},
                                 "fp32", {1, H, Tq, D});
            const V merged = transposeOp(b, mixed, {0, 2, 1, 3}, "merged");
            std::vector<V> outputs{merged};
            if (weightsOut) outputs.push_back(weights);
            for (const auto& o : outputs) b.output(o);
            const auto model = MLModel::load(b.write(dir.path() / (weightsOut ? "apart.mlmodelc" : "fused.mlmodelc")));
            for (const int threads : {1, 4}) {
                SCOPED_TRACE(std::to_string(threads) + " threads");
                const ThreadCountScope scope(threads);
                std::map<std::string, MLFeatureValue> feed;
                for (const auto& [name, t] : {std::pair{"q", q}, {"k", k}, {"v", v}})
                    feed[name] = makeArray(t.shape, MLMultiArrayDataType::float32, t.v);
                const std::uint64_t before = mil::rearrangedBytes();
                const auto out = model->prediction(MLDictionaryFeatureProvider(feed));
                const std::uint64_t copied = mil::rearrangedBytes() - before;
                const auto a = multiArrayFeature(*out, merged.name);
                const T got{a->shape(), readFloats(*a)};
                expectNear(got, want);
                EXPECT_EQ(copied, 0u); // the queries' heads are read in place by the node or by both score products
                if (weightsOut)
                    apart[threads] = got.v;
                else
                    EXPECT_EQ(got.v, apart[threads]);
            }
        }
    }
}

// Pointwise convolutions of time-major frames ([N, T, C] transposed to channels first and back, as converters
// write a conformer's convolution module): the transposes fold into the convolution when it multiplies the
// frames as they are (with a stride too, its windows read from the frames), and a depthwise one reads and writes
// them in place; other convolutions copy them. All match the reference.
TEST(MILViews, PointwiseConvolutionsReadAndWriteTimeMajorFrames) {
    foundation::ScopedTemporaryDirectory dir;
    struct Case {
        std::string name;
        bool timeMajorIn, timeMajorOut;
        std::int64_t width, stride, groups, outChannels;
        std::uint64_t copiedValues;
    };
    constexpr std::int64_t N = 2, Tn = 5, C = 4;
    const std::vector<Case> cases = {
        {"in and out", true, true, 1, 1, 1, 6, 0},
        {"in", true, false, 1, 1, 1, 6, 0},
        {"out", false, true, 1, 1, 1, 6, 0},
        {"kernel of 3: copied", true, true, 3, 1, 1, 6, N * Tn * C + N * Tn * 6},
        {"stride 2", true, true, 1, 2, 1, 6, 0},
        {"depthwise", true, true, 3, 1, C, C, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t Co = c.outChannels, Cg = C / c.groups, pad = c.width / 2;
        const std::int64_t To = (Tn + 2 * pad - c.width) / c.stride + 1;
        const T frames{c.timeMajorIn ? Shape{N, Tn, C} : Shape{N, C, Tn}, ramp(N * Tn * C, 1, 0.4f)};
        const T x = c.timeMajorIn ? transposeRef(frames, {0, 2, 1}) : frames;
        const Vec w = ramp(Co * Cg * c.width, 0.5f, 2.1f), bias = ramp(Co, 0.1f, 0.7f);
        T want{{N, Co, To}, {}};
        for (std::int64_t n = 0; n < N; ++n)
            for (std::int64_t o = 0; o < Co; ++o)
                for (std::int64_t t = 0; t < To; ++t) {
                    double s = bias[static_cast<std::size_t>(o)];
                    const std::int64_t g = o / (Co / c.groups);
                    for (std::int64_t i = 0; i < Cg; ++i)
                        for (std::int64_t k = 0; k < c.width; ++k) {
                            const std::int64_t at = t * c.stride + k - pad;
                            if (at >= 0 && at < Tn)
                                s += w[static_cast<std::size_t>((o * Cg + i) * c.width + k)] *
                                     x.v[static_cast<std::size_t>((n * C + g * Cg + i) * Tn + at)];
                        }
                    want.v.push_back(static_cast<float>(s));
                }
        if (c.timeMajorOut) want = transposeRef(want, {0, 2, 1});

        MILModelBuilder b;
        V in = b.input("x", "fp32", frames.shape);
        if (c.timeMajorIn) in = transposeOp(b, in, {0, 2, 1}, "channels");
        const V weight = b.constant("w", "fp32", {Co, Cg, c.width}, w);
        const V bv = b.constant("b", "fp32", {Co}, bias);
        V y = b.op("conv", "y",
                   {{"x", in}, {"weight", weight}, {"bias", bv}, {"strides", b.ints({c.stride})}, {"pad_type", b.s("custom")},
                    {"pad", b.ints({pad, pad})}, {"dilations", b.ints({1})}, {"groups", b.i(c.groups)}},
                   "fp32", {N, Co, To});
        if (c.timeMajorOut) y = transposeOp(b, y, {0, 2, 1}, "frames");
        const Prediction run = predict(b, {{"x", frames}}, {y}, dir.path() / "conv.mlmodelc");
        expectNear(run.outputs[0], want);
        EXPECT_EQ(run.copied, c.copiedValues * 4);
    }
}
