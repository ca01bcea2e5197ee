// Control flow and lists through real models in both dialects: cond and while_loop with nested blocks that
// read outer values, lists grown inside a loop, a loop of 100,000 iterations in bounded memory, and the
// errors of bad blocks and bad list use.
#include "OpReferenceCases.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <pthread.h>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer, allocations go through the sanitizer's own allocator, so its
// counter is read here in place of mallinfo2.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes(); // the sanitizer runtime's heap counter
#else
#include <malloc.h>
#endif

using namespace coreml;
using namespace ondrel::test::opcases;
using ondrel::test::MILModelBuilder;

namespace {

// Every case is built and checked once per dialect.
const MILModelBuilder::Dialect kDialects[] = {MILModelBuilder::Dialect::program10, MILModelBuilder::Dialect::program13};

// while_loop over (i, acc) from i = 0 while i < n: acc = acc * 0.5 + x. Returns (i, acc).
std::vector<V> halvingLoop(MILModelBuilder& b, const V& x, const V& n) {
    // n arrives as fp32 [1] and is cast to int32 so the condition block can compare it with the
    // int32 counter.
    auto limit = b.op("cast", "limit", {{"x", n}, {"dtype", b.s("int32")}}, "int32", {1});
    auto i0 = b.constant("i0", "int32", {1}, {0});
    // The condition block's parameters follow the loop_vars order (i, acc) and it returns one bool
    // that decides whether the body runs again.
    b.beginBlock({{"i_c", "int32", {1}}, {"acc_c", "fp32", {3}}});
    auto go = b.op("less", "go", {{"x", V{"i_c", "int32", {1}}}, {"y", limit}}, "bool", {1});
    b.endBlock({go});
    const V ib{"i_b", "int32", {1}}, accb{"acc_b", "fp32", {3}};
    // The body returns the next (i, acc) in the same order; it reads x from outside the loop.
    b.beginBlock({ib, accb});
    auto next = b.op("add", "i_next", {{"x", ib}, {"y", b.i(1)}}, "int32", {1});
    auto half = b.op("mul", "half", {{"x", accb}, {"y", b.f(0.5f)}}, "fp32", {3});
    auto acc = b.op("add", "acc_next", {{"x", half}, {"y", x}}, "fp32", {3});
    b.endBlock({next, acc});
    // The loop starts from i = 0 and acc = x; with x = 1 and n = 3, acc goes 1, 1.5, 1.75, 1.875.
    return b.ops("while_loop", {{"i_out", "int32", {1}}, {"acc_out", "fp32", {3}}}, {{"loop_vars", MILModelBuilder::list({i0, x})}});
}

std::vector<OpCase> cases() {
    std::vector<OpCase> c;
    // cond: the true block doubles the outer x, the false block returns x itself.
    for (float sign : {1.f, -1.f}) {
        // With sign 1 the sum 1 + 2 - 0.5 = 2.5 is positive and the true block runs; with sign -1
        // the sum is -2.5 and the false block runs.
        c.push_back({sign > 0 ? "cond true block" : "cond false block returns an outer value", {{"x", {{3}, {sign * 1, sign * 2, -0.5f}}}},
                     [](MILModelBuilder& b, const std::vector<V>& in) {
                         // Summing over the only axis gives a scalar (shape {}), so pred is a
                         // scalar bool.
                         auto sum = b.op("reduce_sum", "sum", {{"x", in[0]}, {"axes", b.ints({0})}}, "fp32", {});
                         auto pred = b.op("greater", "pred", {{"x", sum}, {"y", b.f(0)}}, "bool", {});
                         // cond's blocks take no parameters; the true block reads the outer x
                         // directly.
                         b.beginBlock();
                         auto twice = b.op("mul", "twice", {{"x", in[0]}, {"y", b.f(2)}}, "fp32", {3});
                         b.endBlock({twice});
                         b.beginBlock();
                         // The false block contains no op and returns the outer value as its
                         // result.
                         b.endBlock({in[0]});
                         return std::vector<V>{b.op("cond", "y", {{"pred", pred}}, "fp32", {3})};
                     },
                     [sign](const std::vector<T>& in) {
                         T o = in[0];
                         if (sign > 0)
                             for (auto& v : o.v) v *= 2;
                         return std::vector<T>{o};
                     },
                     std::nullopt});
    }
    // while_loop bounded by a model input, including a loop that runs zero times.
    for (float n : {3.f, 0.f}) {
        // n = 0 checks a loop whose body never runs: i_out stays 0 and acc_out stays equal to x.
        c.push_back({"while_loop " + std::to_string(static_cast<int>(n)) + " iterations", {{"x", {{3}, {1, -2, 4}}}, {"n", {{1}, {n}}}},
                     [](MILModelBuilder& b, const std::vector<V>& in) { return halvingLoop(b, in[0], in[1]); },
                     [n](const std::vector<T>& in) {
                         T acc = in[0];
                         for (int k = 0; k < static_cast<int>(n); ++k)
                             for (std::size_t j = 0; j < 3; ++j) acc.v[j] = acc.v[j] * 0.5f + in[0].v[j];
                         return std::vector<T>{{{1}, {n}}, acc};
                     },
                     std::nullopt});
    }
    // A list grown by a loop (element k = k * x), then read, gathered and scattered past its end.
    c.push_back({"list grown in a loop", {{"x", {{3}, {1, -2, 4}}}, {"n", {{1}, {4}}}},
                 [](MILModelBuilder& b, const std::vector<V>& in) {
                     const std::string lt = b.listType("fp32", {3});
                     auto limit = b.op("cast", "limit", {{"x", in[1]}, {"dtype", b.s("int32")}}, "int32", {1});
                     // The list starts empty and is dynamic, so each list_write one past the end
                     // makes it grow.
                     auto ls0 = b.op("make_list", "ls0", {{"init_length", b.i(0)}, {"dynamic_length", b.b(true)}, {"elem_shape", b.ints({3})}, {"dtype", b.s("fp32")}}, lt, {});
                     auto i0 = b.constant("i0", "int32", {1}, {0});
                     b.beginBlock({{"i_c", "int32", {1}}, {"l_c", lt, {}}});
                     auto go = b.op("less", "go", {{"x", V{"i_c", "int32", {1}}}, {"y", limit}}, "bool", {1});
                     b.endBlock({go});
                     const V ib{"i_b", "int32", {1}}, lb{"l_b", lt, {}};
                     b.beginBlock({ib, lb});
                     auto fi = b.op("cast", "fi", {{"x", ib}, {"dtype", b.s("fp32")}}, "fp32", {1});
                     auto v = b.op("mul", "v", {{"x", in[0]}, {"y", fi}}, "fp32", {3});
                     // Iteration i writes i * x at index i, so element 0 is all zeros and element
                     // 3 is 3x.
                     auto written = b.op("list_write", "l_next", {{"ls", lb}, {"index", ib}, {"value", v}}, lt, {});
                     auto next = b.op("add", "i_next", {{"x", ib}, {"y", b.i(1)}}, "int32", {1});
                     b.endBlock({next, written});
                     // The list is carried through the loop as its second loop variable, starting
                     // from the empty ls0.
                     auto outs = b.ops("while_loop", {{"i_out", "int32", {1}}, {"l_out", lt, {}}}, {{"loop_vars", MILModelBuilder::list({i0, ls0})}});
                     auto len = b.op("list_length", "len", {{"ls", outs[1]}}, "int32", {});
                     // Indices 3 and 0 give 3x followed by a row of zeros, in the order they are
                     // asked for.
                     auto gathered = b.op("list_gather", "gathered", {{"ls", outs[1]}, {"indices", b.ints({3, 0})}}, "fp32", {2, 3});
                     auto read = b.op("list_read", "read", {{"ls", outs[1]}, {"index", b.i(1)}}, "fp32", {3});
                     auto update = b.constant("update", "fp32", {1, 3}, {7, 8, 9});
                     // Scattering at index 5 of a four-element list grows it to six; element 4 is
                     // never written and reads back as zeros in the reference.
                     auto scattered = b.op("list_scatter", "scattered", {{"ls", outs[1]}, {"indices", b.ints({5})}, {"value", update}}, lt, {});
                     auto tail = b.op("list_gather", "tail", {{"ls", scattered}, {"indices", b.ints({4, 5})}}, "fp32", {2, 3});
                     auto len2 = b.op("list_length", "len2", {{"ls", scattered}}, "int32", {});
                     return std::vector<V>{len, gathered, read, tail, len2};
                 },
                 [](const std::vector<T>& in) {
                     const Vec& x = in[0].v;
                     // Expected: length 4, rows 3x and 0, element 1 equal to x, rows 4 and 5 as
                     // zeros and (7, 8, 9), and length 6 after the scatter.
                     return std::vector<T>{{{}, {4}}, {{2, 3}, {3 * x[0], 3 * x[1], 3 * x[2], 0, 0, 0}}, {{3}, x}, {{2, 3}, {0, 0, 0, 7, 8, 9}}, {{}, {6}}};
                 },
                 std::nullopt});
    // x is unused; the case checks that a list of length zero reports 0 and that gathering no
    // indices yields a [0, 2] result.
    c.push_back({"empty list", {{"x", {{1}, {0}}}},
                 [](MILModelBuilder& b, const std::vector<V>&) {
                     const std::string lt = b.listType("fp32", {2});
                     auto ls = b.op("make_list", "ls", {{"init_length", b.i(0)}, {"elem_shape", b.ints({2})}}, lt, {});
                     return std::vector<V>{b.op("list_length", "len", {{"ls", ls}}, "int32", {}),
                                           b.op("list_gather", "none", {{"ls", ls}, {"indices", b.ints({})}}, "fp32", {0, 2})};
                 },
                 [](const std::vector<T>&) { return std::vector<T>{{{}, {0}}, {{0, 2}, {}}}; }, std::nullopt});
    return c;
}

// Bytes currently allocated from the heap, taken from the sanitizer counter or glibc's mallinfo2
// depending on the build.
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

} // namespace

TEST(ControlFlowOps, MatchReferenceLoopsInBothDialects) {
    for (auto dialect : kDialects) {
        SCOPED_TRACE(dialect == MILModelBuilder::Dialect::program10 ? "program(1.0)" : "program(1.3)");
        // cases() is rebuilt for each dialect, and SCOPED_TRACE tags any failure with the dialect
        // that produced it.
        expectCasesMatchReference(cases(), dialect, 1e-6f);
    }
}

// 100,000 iterations that each make a 4 KB intermediate, run on a thread with a 1 MB stack while another
// thread samples the heap: neither grows with the iteration count.
TEST(ControlFlowOps, LongLoopKeepsStackAndHeapFlat) {
    foundation::ScopedTemporaryDirectory dir;
    // 1024 fp32 values make the 4 KB intermediate each iteration creates.
    constexpr std::int64_t kWidth = 1024, kIterations = 100000;
    MILModelBuilder b(MILModelBuilder::Dialect::program13);
    auto x = b.input("x", "fp32", {kWidth});
    auto i0 = b.constant("i0", "int32", {}, {0});
    b.beginBlock({{"i_c", "int32", {}}, {"acc_c", "fp32", {kWidth}}});
    // The limit is a constant, so the iteration count does not depend on the input.
    auto go = b.op("less", "go", {{"x", V{"i_c", "int32", {}}}, {"y", b.i(kIterations)}}, "bool", {});
    b.endBlock({go});
    const V ib{"i_b", "int32", {}}, accb{"acc_b", "fp32", {kWidth}};
    b.beginBlock({ib, accb});
    auto next = b.op("add", "i_next", {{"x", ib}, {"y", b.i(1)}}, "int32", {});
    // acc gains x each time; starting from acc = x = 0.5, after N iterations it is 0.5 * (N + 1).
    auto acc = b.op("add", "acc_next", {{"x", accb}, {"y", x}}, "fp32", {kWidth});
    b.endBlock({next, acc});
    auto outs = b.ops("while_loop", {{"i_out", "int32", {}}, {"acc_out", "fp32", {kWidth}}}, {{"loop_vars", MILModelBuilder::list({i0, x})}});
    b.output(outs[0]);
    b.output(outs[1]);
    auto model = MLModel::load(b.write(dir.path() / "long.mlmodelc"));
    auto in = makeArray({kWidth}, MLMultiArrayDataType::float32, Vec(kWidth, 0.5f));

    // The baseline is taken before the sampler starts, so peak - before measures only growth
    // during the prediction.
    const std::size_t before = heapInUse();
    std::atomic<bool> done{false};
    std::atomic<std::size_t> peak{before};
    std::thread sampler([&] {
        while (!done) {
            // Load then store is not an atomic max, but the sampler is the only thread that writes
            // peak, so no update is lost.
            peak = std::max(peak.load(), heapInUse());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Run carries the model and input into the C thread callback and brings the output or an
    // exception's message back, since the callback catches and records the error instead of
    // letting it escape.
    struct Run {
        MLModel* model;
        std::shared_ptr<MLMultiArray> in;
        std::shared_ptr<MLFeatureProvider> out;
        std::string error;
    } run{model.get(), in, nullptr, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A 1 MiB stack: work that grew the stack with each of the 100,000 iterations would overflow
    // it.
    pthread_attr_setstacksize(&attr, 1 << 20);
    pthread_t worker;
    // The lambda captures nothing, so it converts to the plain function pointer pthread_create
    // requires.
    ASSERT_EQ(pthread_create(&worker, &attr, [](void* p) -> void* {
        auto* r = static_cast<Run*>(p);
        try {
            r->out = r->model->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(r->in)}}));
        } catch (const std::exception& e) {
            r->error = e.what();
        }
        return nullptr;
    }, &run), 0);
    // The worker is joined before the sampler is stopped, so sampling covers the whole prediction.
    pthread_join(worker, nullptr);
    pthread_attr_destroy(&attr);
    done = true;
    sampler.join();

    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_EQ(readFloats(*multiArrayFeature(*run.out, "i_out")), Vec{kIterations});
    // 0.5 * 100001 = 50000.5, which fp32 holds exactly, and each step adds an exact 0.5, so exact
    // equality is expected.
    EXPECT_EQ(readFloats(*multiArrayFeature(*run.out, "acc_out")), Vec(kWidth, 0.5f * (kIterations + 1)));
    // A few carried values and intermediates of 4 KB; 100,000 retained intermediates would be 400 MB.
    EXPECT_LT(peak.load() - std::min(peak.load(), before), std::size_t{16} << 20);
}

TEST(ControlFlowOps, BadBlocksFailAtLoadAndBadListUseFailsThePrediction) {
    foundation::ScopedTemporaryDirectory dir;
    // A value defined inside a block is not visible after it.
    {
        // inner is defined only inside cond's true block, and the add after the cond refers to it,
        // so loading must reject the model as malformed with an undefined variable.
        MILModelBuilder b;
        auto x = b.input("x", "fp32", {2});
        auto pred = b.constant("p", "bool", {}, {1});
        b.beginBlock();
        auto inner = b.op("mul", "inner", {{"x", x}, {"y", b.f(2)}}, "fp32", {2});
        b.endBlock({inner});
        b.beginBlock();
        b.endBlock({x});
        // The cond result itself is not used; only the scope of inner matters.
        b.op("cond", "y", {{"pred", pred}}, "fp32", {2});
        b.output(b.op("add", "z", {{"x", inner}, {"y", x}}, "fp32", {2}));
        try {
            MLModel::load(b.write(dir.path() / "scope.mlmodelc"));
            ADD_FAILURE() << "loaded";
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.kind(), MLModelError::Kind::malformedModel);
            EXPECT_NE(std::string(e.what()).find("undefined variable"), std::string::npos) << e.what();
        }
    }
    // Writes at an index taken from the input: past the end of a fixed-length list, and far beyond any
    // sensible length of a growing one.
    struct Case {
        // dynamic selects the list kind, index the value written through the input, and kind and
        // reason the expected error and a piece of its message.
        bool dynamic;
        float index;
        MLModelError::Kind kind;
        std::string reason;
    };
    // A fixed list of two rejects index 2, one past its end, as a failed prediction; a growing
    // list rejects 2e9 as a failed allocation.
    for (const Case& k : {Case{false, 2, MLModelError::Kind::predictionFailed, "past the end of a fixed-length list of 2"},
                          Case{true, 2e9f, MLModelError::Kind::allocationFailed, "beyond the size limit"}}) {
        MILModelBuilder b;
        auto x = b.input("x", "fp32", {1});
        const std::string lt = b.listType("fp32", {1});
        // The index is cast from the input, so it is known only at prediction time; loading
        // succeeds and the error comes from the prediction.
        auto index = b.op("cast", "index", {{"x", x}, {"dtype", b.s("int32")}}, "int32", {1});
        // Both lists start with length 2, so index 2 is the first position past the end.
        auto ls = b.op("make_list", "ls", {{"init_length", b.i(2)}, {"dynamic_length", b.b(k.dynamic)}, {"elem_shape", b.ints({1})}}, lt, {});
        auto written = b.op("list_write", "written", {{"ls", ls}, {"index", index}, {"value", x}}, lt, {});
        b.output(b.op("list_length", "len", {{"ls", written}}, "int32", {}));
        auto model = MLModel::load(b.write(dir.path() / "write.mlmodelc"));
        try {
            model->prediction(MLDictionaryFeatureProvider({{"x", makeArray({1}, MLMultiArrayDataType::float32, Vec{k.index})}}));
            ADD_FAILURE() << "index " << k.index << " accepted";
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.kind(), k.kind) << e.what();
            // The error's context names the op that failed, which must be the list_write.
            EXPECT_EQ(e.context().op, "list_write");
            EXPECT_NE(std::string(e.what()).find(k.reason), std::string::npos) << e.what();
        }
    }
}
