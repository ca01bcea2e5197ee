// Random ops: fixed seeds repeat their values, free ones do not, and the moments of many draws match the
// distributions, in both dialects.
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/MILModelBuilder.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <numeric>

using namespace coreml;
using ondrel::test::MILModelBuilder;
using Vec = std::vector<float>;

namespace {

// With 100000 draws, the standard error of a mean is the standard deviation divided by about 316.
// For the normal with sd 2, that is about 0.0063.
constexpr std::int64_t kDraws = 100000;

// Every test below runs once per dialect, so both program versions must implement the random ops.
const MILModelBuilder::Dialect kDialects[] = {MILModelBuilder::Dialect::program10, MILModelBuilder::Dialect::program13};

// Each call is a separate prediction, so calling twice compares two independent sets of draws.
// Input x gets a single 0 only because every model here declares it; none of the random ops read
// it.
std::map<std::string, Vec> predictAll(MLModel& model, const std::vector<std::string>& names) {
    auto out = model.prediction(MLDictionaryFeatureProvider({{"x", makeArray({1}, MLMultiArrayDataType::float32, Vec{0})}}));
    std::map<std::string, Vec> r;
    for (const auto& n : names) r[n] = readFloats(*multiArrayFeature(*out, n));
    return r;
}

struct Moments {
    double mean = 0, variance = 0;
};

// Sums in double and divides by n rather than n - 1, giving the population variance. With 100000
// draws the difference is negligible.
Moments moments(const Vec& v) {
    Moments m;
    for (float x : v) m.mean += x;
    m.mean /= static_cast<double>(v.size());
    for (float x : v) m.variance += (x - m.mean) * (x - m.mean);
    m.variance /= static_cast<double>(v.size());
    return m;
}

} // namespace

TEST(RandomOps, FixedSeedsRepeatAndFreeSeedsDoNot) {
    foundation::ScopedTemporaryDirectory dir;
    for (auto dialect : kDialects) {
        MILModelBuilder b(dialect);
        b.input("x", "fp32", {1});
        const auto shape = b.ints({64});
        std::vector<std::string> names;
        for (const char* op : {"random_normal", "random_uniform", "random_bernoulli"}) {
            // Seed 7 gives a fixed seed. Seed -1 leaves the seed free and is named with the
            // "_free" suffix.
            for (int seed : {7, -1}) {
                const std::string name = std::string(op) + (seed < 0 ? "_free" : "_seeded");
                b.output(b.op(op, name, {{"shape", shape}, {"seed", b.i(seed)}}, "fp32", {64}));
                names.push_back(name);
            }
        }
        // The two rows of logits are mirror images, so each row favours opposite ends of the five
        // classes.
        auto logits = b.constant("logits", "fp32", {2, 5}, {0, 1, 2, 3, 4, 4, 3, 2, 1, 0});
        for (int seed : {7, -1}) {
            const std::string name = std::string("random_categorical") + (seed < 0 ? "_free" : "_seeded");
            // Draws 32 samples from each of the 2 rows, which gives the {2, 32} output.
            b.output(b.op("random_categorical", name, {{"x", logits}, {"size", b.i(32)}, {"seed", b.i(seed)}}, "fp32", {2, 32}));
            names.push_back(name);
        }
        auto model = MLModel::load(b.write(dir.path() / "random.mlmodelc"));
        const auto first = predictAll(*model, names), second = predictAll(*model, names);
        for (const auto& n : names) {
            SCOPED_TRACE(n);
            // Seeded outputs must match exactly across the two predictions. Free ones must differ
            // somewhere among their 64 values.
            if (n.ends_with("_seeded")) EXPECT_EQ(first.at(n), second.at(n));
            else EXPECT_NE(first.at(n), second.at(n));
        }
        // A model loaded again gives the seeded values again.
        auto again = MLModel::load(dir.path() / "random.mlmodelc");
        // Loading the folder again must reproduce the seeded draws. The seed therefore fixes the
        // values independently of the loaded model instance.
        EXPECT_EQ(predictAll(*again, {"random_normal_seeded"}).at("random_normal_seeded"), first.at("random_normal_seeded"));
    }
}

TEST(RandomOps, MomentsOfManyDrawsMatchTheDistributions) {
    foundation::ScopedTemporaryDirectory dir;
    for (auto dialect : kDialects) {
        MILModelBuilder b(dialect);
        b.input("x", "fp32", {1});
        const auto shape = b.ints({kDraws});
        // Normal with mean 1.5 and sd 2. Uniform on [-1, 3). Bernoulli with p = 0.3.
        b.output(b.op("random_normal", "normal", {{"shape", shape}, {"mean", b.f(1.5f)}, {"stddev", b.f(2)}}, "fp32", {kDraws}));
        b.output(b.op("random_uniform", "uniform", {{"shape", shape}, {"low", b.f(-1)}, {"high", b.f(3)}}, "fp32", {kDraws}));
        b.output(b.op("random_bernoulli", "bernoulli", {{"shape", shape}, {"prob", b.f(0.3f)}}, "fp32", {kDraws}));
        const Vec probs{0.2f, 0.5f, 0.3f};
        // Logits set to the logs of probs, so a softmax over them gives back exactly 0.2, 0.5 and
        // 0.3.
        auto logits = b.constant("logits", "fp32", {1, 3}, {std::log(probs[0]), std::log(probs[1]), std::log(probs[2])});
        // {2, 5, 3} divided by its total of 10 is also {0.2, 0.5, 0.3}. That is why both
        // categorical outputs are compared against probs below.
        auto p = b.constant("p", "fp32", {1, 3}, {2, 5, 3}); // unnormalised probabilities
        b.output(b.op("random_categorical", "from_logits", {{"x", logits}, {"size", b.i(kDraws)}}, "fp32", {1, kDraws}));
        b.output(b.op("random_categorical", "from_probs", {{"x", p}, {"mode", b.s("probs")}, {"size", b.i(kDraws)}}, "fp32", {1, kDraws}));
        auto model = MLModel::load(b.write(dir.path() / "moments.mlmodelc"));
        const auto r = predictAll(*model, {"normal", "uniform", "bernoulli", "from_logits", "from_probs"});

        // Tolerances are several standard errors wide (sd / sqrt(100000)).
        const Moments normal = moments(r.at("normal"));
        EXPECT_NEAR(normal.mean, 1.5, 0.04);
        EXPECT_NEAR(std::sqrt(normal.variance), 2.0, 0.04);
        const Moments uniform = moments(r.at("uniform"));
        // A uniform on [-1, 3) has mean (-1 + 3) / 2 = 1 and variance (3 - (-1))^2 / 12 = 16 / 12.
        EXPECT_NEAR(uniform.mean, 1.0, 0.03);
        EXPECT_NEAR(uniform.variance, 16.0 / 12.0, 0.03);
        EXPECT_GE(*std::min_element(r.at("uniform").begin(), r.at("uniform").end()), -1.0f);
        // The upper bound is exclusive, so no draw may equal 3.
        EXPECT_LT(*std::max_element(r.at("uniform").begin(), r.at("uniform").end()), 3.0f);
        const Moments bernoulli = moments(r.at("bernoulli"));
        // The standard error is sqrt(0.3 * 0.7 / 100000), about 0.0015, so 0.01 allows roughly
        // seven of them.
        EXPECT_NEAR(bernoulli.mean, 0.3, 0.01);
        EXPECT_EQ(std::count_if(r.at("bernoulli").begin(), r.at("bernoulli").end(), [](float v) { return v != 0 && v != 1; }), 0);
        for (const char* name : {"from_logits", "from_probs"}) {
            SCOPED_TRACE(name);
            std::vector<double> freq(3, 0);
            for (float v : r.at(name)) {
                // ASSERT stops at the first draw that is not a class index 0, 1 or 2, before it
                // could be used to index freq.
                ASSERT_TRUE(v == 0 || v == 1 || v == 2) << v;
                // Each draw adds 1 / kDraws, so freq ends as the fraction of draws that fell in
                // each class.
                freq[static_cast<std::size_t>(v)] += 1.0 / kDraws;
            }
            for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(freq[k], probs[k], 0.01) << "class " << k;
        }
    }
}
