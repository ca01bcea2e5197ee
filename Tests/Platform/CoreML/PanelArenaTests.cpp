// The reordered weights of a model share one arena filled by several threads a 2 MiB block at a time: every
// weight must read back as a straight packing of its rows, whatever blocks its panels straddle.
#include "Platform/CoreML/MIL/Int8Matmul.hpp"
#include "Platform/CoreML/MIL/PanelArena.hpp"
#include "Platform/CoreML/MIL/WeightPacking.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/Foundation/MappedFile.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/MILModelBuilder.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <omp.h>
#include <span>
#include <vector>

using namespace coreml;
using namespace coreml::mil;
using ondrel::test::MILModelBuilder;

namespace {

struct Threads {
    int before = omp_get_max_threads();
    explicit Threads(int n) { omp_set_num_threads(n); }
    ~Threads() { omp_set_num_threads(before); }
};

std::int8_t codeAt(std::int64_t n, std::int64_t k, std::int64_t salt) {
    return static_cast<std::int8_t>(static_cast<int>((n * 131 + k * 17 + salt * 7 + (n * k) % 11) % 256) - 128);
}

// Writes `blobs` one after another into a new file at `path`, 64 bytes before each (as a weight file's blobs lie),
// and returns where each begins.
std::vector<std::size_t> writeBlobs(const std::filesystem::path& path, const std::vector<std::span<const std::uint8_t>>& blobs) {
    std::vector<std::size_t> at;
    std::ofstream out(path, std::ios::binary);
    for (const auto& blob : blobs) {
        out.write("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", 64);
        at.push_back(static_cast<std::size_t>(out.tellp()));
        out.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    }
    return at;
}

} // namespace

TEST(PanelArena, SeveralWeightsFilledTogetherReadBackAsAStraightPacking) {
    // Sizes that are not multiples of 2 MiB, so panels of the middle weights straddle the blocks threads fill
    // separately (a 45,056-byte panel is 11 units; a block is 512), N and K not multiples of 64 (zero padding),
    // one weight with padding between its stored rows, and code sums left over from before to be replaced.
    struct Weight {
        std::int64_t N = 0, K = 0, rowBytes = 0;
        std::vector<std::int8_t> rows;
        std::vector<std::int32_t> sums;
        std::shared_ptr<const Int8Matmul> matmul;
    };
    // The rows in memory, or in a file (read through its mapping as a model's weights are), filled by 1 and 4 threads.
    const std::int64_t shapes[][3] = {{70, 130, 130}, {3000, 700, 700}, {1500, 1500, 1509}, {64, 64, 64}, {2100, 1000, 1000}};
    foundation::ScopedTemporaryDirectory dir;
    for (const int threadCount : {1, 4})
    for (const bool fromFile : {false, true}) {
    std::vector<Weight> weights(std::size(shapes));
    const Threads threads(threadCount);
    PanelArena arena;
    for (std::size_t w = 0; w < weights.size(); ++w) {
        Weight& x = weights[w];
        x.N = shapes[w][0], x.K = shapes[w][1], x.rowBytes = shapes[w][2];
        x.rows.assign(static_cast<std::size_t>(x.N * x.rowBytes), 99);
        for (std::int64_t n = 0; n < x.N; ++n)
            for (std::int64_t k = 0; k < x.K; ++k) x.rows[static_cast<std::size_t>(n * x.rowBytes + k)] = codeAt(n, k, static_cast<std::int64_t>(w));
        x.sums.assign(static_cast<std::size_t>(x.N), 12345);
    }
    std::shared_ptr<const foundation::MappedFile> file;
    std::vector<std::size_t> at;
    if (fromFile) {
        const auto path = dir.path() / ("rows" + std::to_string(threadCount) + ".bin");
        std::vector<std::span<const std::uint8_t>> blobs;
        for (const Weight& x : weights) blobs.emplace_back(reinterpret_cast<const std::uint8_t*>(x.rows.data()), x.rows.size());
        at = writeBlobs(path, blobs);
        file = std::make_shared<const foundation::MappedFile>(path);
    }
    for (std::size_t w = 0; w < weights.size(); ++w) {
        Weight& x = weights[w];
        if (fromFile)
            x.matmul = Int8Matmul::make(reinterpret_cast<const std::int8_t*>(file->data() + at[w]), x.rowBytes, x.N, x.K, x.sums.data(), &arena,
                                        nullptr, file);
        else
            x.matmul = Int8Matmul::make(x.rows.data(), x.rowBytes, x.N, x.K, x.sums.data(), &arena);
        if (!x.matmul) GTEST_SKIP() << "no integer matmul on this machine";
        if (x.matmul->panelDepth() == 0) GTEST_SKIP() << "the integer matmul here does not read 64-column panels";
    }
    arena.fill();
    for (std::size_t w = 0; w < weights.size(); ++w) {
        const Weight& x = weights[w];
        SCOPED_TRACE("N " + std::to_string(x.N) + " K " + std::to_string(x.K) + (fromFile ? " from a file" : "") + " on " +
                     std::to_string(threadCount) + " threads");
        const std::int64_t depth = x.matmul->panelDepth();
        ASSERT_EQ(depth, (x.K + 63) / 64 * 64);
        const std::int8_t* panels = x.matmul->panels();
        for (std::int64_t n = 0; n < (x.N + 63) / 64 * 64; ++n) {
            std::int32_t sum = 0;
            for (std::int64_t k = 0; k < depth; ++k) {
                const std::int8_t expected = n < x.N && k < x.K ? codeAt(n, k, static_cast<std::int64_t>(w)) : 0;
                sum += expected;
                const std::int8_t got = panels[(n / 64) * depth * 64 + (k / 4) * 256 + (n % 64) * 4 + k % 4];
                if (got != expected) FAIL() << "code (" << n << ", " << k << ") is " << int(got) << ", not " << int(expected);
            }
            if (n < x.N) {
                EXPECT_EQ(x.sums[static_cast<std::size_t>(n)], sum) << "row " << n;
            }
        }
        // The panels are the product's own: the same integers as a plain sum over the stored rows.
        std::vector<std::uint8_t> u(static_cast<std::size_t>(3 * x.K));
        for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>((i * 37) % 256);
        std::vector<std::int32_t> out(static_cast<std::size_t>(3 * x.N));
        x.matmul->multiply(u.data(), 3, out.data());
        for (std::int64_t m = 0; m < 3; ++m)
            for (std::int64_t n = 0; n < x.N; n += 17) {
                std::int32_t s = 0;
                for (std::int64_t k = 0; k < x.K; ++k) s += u[static_cast<std::size_t>(m * x.K + k)] * codeAt(n, k, static_cast<std::int64_t>(w));
                ASSERT_EQ(out[static_cast<std::size_t>(m * x.N + n)], s) << m << ", " << n;
            }
    }
    }
}

TEST(PanelArena, EveryUnitIsFilledOnceBeforeThePiecesAndTheArenasCallsAfterwards) {
    // Pieces of 0 and 1 bytes beside ones of whole and odd numbers of units around the 2 MiB blocks.
    const std::size_t unit = PanelArena::kUnit, block = PanelArena::kBlock;
    const std::vector<std::size_t> sizes = {1, 0, block + unit + 1, 7 * unit, block, 0, 3 * block - unit};
    std::vector<std::vector<std::atomic<int>>> filled(sizes.size());
    std::vector<std::shared_ptr<std::uint8_t>> memory(sizes.size());
    std::vector<std::uint8_t*> at(sizes.size(), nullptr);
    std::atomic<int> early{0}, after{0};
    std::vector<std::atomic<int>> pieceDone(sizes.size());
    const Threads threads(4);
    PanelArena arena;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        filled[i] = std::vector<std::atomic<int>>((sizes[i] + unit - 1) / unit);
        arena.add({sizes[i], [&, i](std::shared_ptr<std::uint8_t> m) {
                       at[i] = m.get();
                       memory[i] = std::move(m);
                   },
                   [&, i](std::uint8_t* m, std::int64_t first, std::int64_t last) {
                       if (m != at[i]) ++early;
                       for (std::int64_t u = first; u < last; ++u) {
                           ++filled[i][static_cast<std::size_t>(u)];
                           m[u * static_cast<std::int64_t>(unit) + unit - 1] = static_cast<std::uint8_t>(i + 1);
                       }
                   },
                   [&, i] {
                       // The piece's own call: every one of its units written, once; the other pieces may go on.
                       for (const auto& c : filled[i])
                           if (c != 1) ++early;
                       ++pieceDone[i];
                   }});
    }
    arena.afterFill([&] {
        for (const auto& f : filled)
            for (const auto& c : f)
                if (c != 1) ++early;
        for (const auto& d : pieceDone)
            if (d != 1) ++early;
        ++after;
    });
    arena.fill();
    EXPECT_EQ(early.load(), 0);
    EXPECT_EQ(after.load(), 1);
    for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(pieceDone[i].load(), 1) << i;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at[i]) % unit, 0u) << i;
        for (std::size_t u = 0; u < filled[i].size(); ++u) ASSERT_EQ(filled[i][u].load(), 1) << i << ", " << u;
        for (std::size_t j = 0; j < sizes.size(); ++j)
            if (j != i && !filled[i].empty() && !filled[j].empty()) {
                EXPECT_TRUE(at[i] + filled[i].size() * unit <= at[j] || at[j] + filled[j].size() * unit <= at[i]) << i << ", " << j;
            }
    }
    for (std::size_t i = 0; i < sizes.size(); ++i)
        for (std::size_t u = 0; u < filled[i].size(); ++u) ASSERT_EQ(at[i][u * unit + unit - 1], i + 1) << i << ", " << u;
}

TEST(PanelArena, MemoryThatCannotBeHadIsTheRuntimesError) {
    PanelArena arena;
    bool bound = false;
    arena.add({std::size_t{1} << 62, [&](std::shared_ptr<std::uint8_t>) { bound = true; }, [](std::uint8_t*, std::int64_t, std::int64_t) {}, nullptr});
    try {
        arena.fill();
        FAIL() << "filled an arena of 4 EiB";
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.kind(), MLModelError::Kind::allocationFailed);
    }
    EXPECT_FALSE(bound);
}

TEST(PanelArena, AModelsIntegerWeightsEachGetTheirOwnPanels) {
    // Three chained products of different shapes: a weight bound to another's panels, or filled from another's
    // rows, moves the output far from the fp32 arithmetic.
    foundation::ScopedTemporaryDirectory dir;
    using D = MILModelBuilder::Dialect;
    MILModelBuilder b(D::program10);
    const std::int64_t dims[] = {100, 300, 130, 70};
    auto h = b.input("x", "fp32", {7, dims[0]});
    for (int l = 0; l < 3; ++l) {
        const std::int64_t n = dims[l + 1], k = dims[l];
        std::vector<float> q(static_cast<std::size_t>(n * k)), s(static_cast<std::size_t>(n)), z(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n * k; ++i) q[static_cast<std::size_t>(i)] = codeAt(i / k, i % k, l);
        for (std::int64_t i = 0; i < n; ++i) s[static_cast<std::size_t>(i)] = 0.002f + 0.0001f * static_cast<float>(i % 7), z[static_cast<std::size_t>(i)] = static_cast<float>(i % 5 - 2);
        const std::string L = std::to_string(l);
        auto w = b.op("constexpr_affine_dequantize", "w" + L,
                      {{"quantized_data", b.constant("q" + L, "int8", {n, k}, q)}, {"scale", b.constant("s" + L, "fp32", {n}, s)},
                       {"zero_point", b.constant("z" + L, "int8", {n}, z)}, {"axis", b.i(0)}},
                      "fp32", {n, k});
        h = b.op("linear", l == 2 ? "y" : "h" + L, {{"x", h}, {"weight", w}}, "fp32", {7, n});
    }
    b.output(h);
    const auto folder = b.write(dir.path() / "int8.mlmodelc");
    std::vector<float> xs(static_cast<std::size_t>(7 * dims[0]));
    for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = std::sin(static_cast<float>(i) * 0.37f);
    auto run = [&](bool integers) {
        MLModelConfiguration config;
        config.allowInt8Arithmetic = integers;
        auto out = MLModel::load(folder, config)->prediction(MLDictionaryFeatureProvider({{"x", makeArray({7, dims[0]}, MLMultiArrayDataType::float32, xs)}}));
        return readFloats(*multiArrayFeature(*out, "y"));
    };
    const std::vector<float> fp32 = run(false), integers = run(true);
    double scale = 0;
    for (float v : fp32) scale = std::max(scale, static_cast<double>(std::fabs(v)));
    ASSERT_GT(scale, 0);
    for (std::size_t i = 0; i < fp32.size(); ++i) EXPECT_NEAR(integers[i], fp32[i], 0.03 * scale) << i;
}

TEST(PanelArena, FewRowProductsOverManyPanelsGiveTheSameBitsOnAnyThreadCount) {
    // 7 rows by a weight of 66 panels, the last one part-filled: one thread takes the panels in long runs (more
    // than one here), several threads a few panels each. A run's products read back at the wrong panel or row
    // move the output far from the fp32 arithmetic, and the threads' split must not change a bit.
    foundation::ScopedTemporaryDirectory dir;
    constexpr std::int64_t n = 66 * 64 - 43, k = 100, rows = 7;
    MILModelBuilder b(MILModelBuilder::Dialect::program10);
    std::vector<float> q(static_cast<std::size_t>(n * k)), s(static_cast<std::size_t>(n)), z(static_cast<std::size_t>(n)), bias(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n * k; ++i) q[static_cast<std::size_t>(i)] = codeAt(i / k, i % k, 3);
    for (std::int64_t i = 0; i < n; ++i) {
        s[static_cast<std::size_t>(i)] = 0.002f + 0.0001f * static_cast<float>(i % 13);
        z[static_cast<std::size_t>(i)] = static_cast<float>(i % 5 - 2);
        bias[static_cast<std::size_t>(i)] = std::cos(static_cast<float>(i) * 0.11f);
    }
    auto w = b.op("constexpr_affine_dequantize", "w",
                  {{"quantized_data", b.constant("q", "int8", {n, k}, q)}, {"scale", b.constant("s", "fp32", {n}, s)},
                   {"zero_point", b.constant("z", "int8", {n}, z)}, {"axis", b.i(0)}},
                  "fp32", {n, k});
    auto x = b.input("x", "fp32", {rows, k});
    b.output(b.op("linear", "y", {{"x", x}, {"weight", w}, {"bias", b.constant("b", "fp32", {n}, bias)}}, "fp32", {rows, n}));
    const auto folder = b.write(dir.path() / "wide.mlmodelc");
    std::vector<float> xs(static_cast<std::size_t>(rows * k));
    for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = std::sin(static_cast<float>(i) * 0.37f);
    auto run = [&](bool integers, int threadCount) {
        const Threads threads(threadCount);
        MLModelConfiguration config;
        config.allowInt8Arithmetic = integers;
        auto out = MLModel::load(folder, config)->prediction(MLDictionaryFeatureProvider({{"x", makeArray({rows, k}, MLMultiArrayDataType::float32, xs)}}));
        return readFloats(*multiArrayFeature(*out, "y"));
    };
    const std::vector<float> fp32 = run(false, 1), one = run(true, 1), several = run(true, 3);
    EXPECT_EQ(one, several);
    double scale = 0;
    for (float v : fp32) scale = std::max(scale, static_cast<double>(std::fabs(v)));
    ASSERT_GT(scale, 0);
    for (std::size_t i = 0; i < fp32.size(); ++i) ASSERT_NEAR(one[i], fp32[i], 0.03 * scale) << i;
}

TEST(PanelArena, FloatColumnPanelsHoldEveryElementOfTheirRowsFilledTogetherOrAlone) {
    // fp32 and fp16 weights in one arena, filled by 1 and 4 threads: block and unit edges fall part way along
    // panels' rows (a last panel 48 or 16 wide, a K tail shorter than a vector), beside small weights and ones of
    // several 2 MiB blocks. Each weight's panels, filled with the others or alone, must hold element (n, k) of its
    // rows bit for bit at panelAt(n, k) and zero in the padding columns; its rows are let go once it is filled.
    const std::int64_t shapes[][2] = {{1, 1}, {70, 130}, {3000, 700}, {100, 12000}, {17, 2049}, {1500, 333}, {64, 64}, {129, 4100}};
    const auto rows = [](std::int64_t N, std::int64_t K, bool half, std::int64_t salt) {
        auto w = std::make_shared<PackedWeight>();
        w->form = half ? PackedWeight::Form::fp16 : PackedWeight::Form::fp32;
        w->N = N, w->K = K, w->rowBytes = K * (half ? 2 : 4);
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(N * w->rowBytes));
        for (std::size_t i = 0; i < bytes->size(); ++i)
            (*bytes)[i] = static_cast<std::uint8_t>((i * 37 + static_cast<std::size_t>(salt) * 11 + i / 251) % 251 + 1);
        w->data = bytes->data();
        w->owner = bytes;
        w->ownsData = true;
        return w;
    };
    // The panels as the layout defines them, element by element.
    const auto packed = [](const PackedWeight& w, const std::vector<std::uint8_t>& stored) {
        const std::int64_t width = w.form == PackedWeight::Form::fp16Panels ? 2 : 4;
        std::vector<std::uint8_t> out(static_cast<std::size_t>((w.N + 15) / 16 * 16 * w.K * width), 0);
        for (std::int64_t n = 0; n < w.N; ++n)
            for (std::int64_t k = 0; k < w.K; ++k)
                std::memcpy(out.data() + w.panelAt(n, k) * width, stored.data() + (n * w.K + k) * width, static_cast<std::size_t>(width));
        return out;
    };
    const auto holdsItsRows = [](const PackedWeight& w, const std::vector<std::uint8_t>& expected) {
        if (std::memcmp(w.data, expected.data(), expected.size()) == 0) return testing::AssertionSuccess();
        std::size_t i = 0;
        while (w.data[i] == expected[i]) ++i;
        return testing::AssertionFailure() << "first wrong byte " << i << " of " << expected.size();
    };
    std::vector<std::vector<std::uint8_t>> expected;
    foundation::ScopedTemporaryDirectory dir;
    for (const int threadCount : {1, 4}) {
        const Threads threads(threadCount);
        PanelArena arena;
        std::vector<std::shared_ptr<PackedWeight>> together, alone, mapped;
        std::vector<std::vector<std::uint8_t>> stored;
        std::vector<std::weak_ptr<const void>> sources;
        for (std::size_t i = 0; i < std::size(shapes) * 2; ++i) {
            const bool half = i % 2 == 1;
            const auto [N, K] = shapes[i / 2];
            together.push_back(rows(N, K, half, static_cast<std::int64_t>(i)));
            alone.push_back(rows(N, K, half, static_cast<std::int64_t>(i)));
            stored.emplace_back(together.back()->data, together.back()->data + N * together.back()->rowBytes);
            sources.push_back(together.back()->owner);
            intoColumnPanels(together.back(), arena);
            intoColumnPanels(*alone.back());
        }
        // The same rows stored one after another in a file (64 bytes apart, as a weight file's blobs), read through
        // its mapping as a model's weights are.
        const auto path = dir.path() / ("rows" + std::to_string(threadCount) + ".bin");
        const std::vector<std::size_t> at = writeBlobs(path, {stored.begin(), stored.end()});
        const auto file = std::make_shared<const foundation::MappedFile>(path);
        for (std::size_t i = 0; i < stored.size(); ++i) {
            auto w = rows(alone[i]->N, alone[i]->K, i % 2 == 1, 0);
            w->owner = file;
            w->data = file->data() + at[i];
            w->ownsData = false;
            w->mapped = true;
            mapped.push_back(w);
            intoColumnPanels(w, arena);
        }
        arena.fill();
        for (std::size_t i = 0; i < together.size(); ++i) {
            SCOPED_TRACE(testing::Message() << threadCount << " threads, weight " << i);
            if (expected.size() == i) expected.push_back(packed(*alone[i], stored[i]));
            for (const auto* w : {together[i].get(), alone[i].get(), mapped[i].get()}) {
                ASSERT_EQ(w->form, i % 2 ? PackedWeight::Form::fp16Panels : PackedWeight::Form::fp32Panels);
                ASSERT_NE(w->data, nullptr);
                EXPECT_TRUE(holdsItsRows(*w, expected[i]));
            }
            EXPECT_TRUE(sources[i].expired());
        }
    }
}
