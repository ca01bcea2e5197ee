/*
 * Implements the shape helpers and the runner for the one-op reference cases. For each case, run
 * declares every input as fp32, lets the case build its op, writes and loads the model without
 * int8 arithmetic, and reads each output back by name. expectCasesMatchReference computes the
 * expected outputs first, then compares them with what run returns, shape and elements alike,
 * using a tolerance scaled by the expected magnitude.
 */
#include "OpReferenceCases.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <map>

namespace ondrel::test::opcases {

std::int64_t T::n() const { return count(shape); }

// An empty shape gives 1 (a scalar); any zero dimension gives 0.
std::int64_t count(const Shape& s) {
    std::int64_t c = 1;
    for (auto d : s) c *= d;
    return c;
}

Vec ramp(std::int64_t n, float scale, float off) {
    Vec v(static_cast<std::size_t>(n));
    // Steps 1.3 radians per element, so neighbouring values differ clearly.
    for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = std::sin(static_cast<float>(i) * 1.3f + off) * scale;
    return v;
}

std::int64_t flat(const Shape& s, const Shape& idx) {
    std::int64_t o = 0;
    // Horner form: for shape {2, 3} and index {1, 2}, ((0*2 + 1)*3 + 2) = 5.
    for (std::size_t d = 0; d < s.size(); ++d) o = o * s[d] + idx[d];
    return o;
}

// Works like an odometer that increments the last axis first: shape {2, 2} visits {0,0}, {0,1},
// {1,0}, {1,1}. A zero-size shape makes no calls, and a scalar shape makes one call with an empty
// index.
void each(const Shape& s, const std::function<void(const Shape&)>& f) {
    Shape idx(s.size(), 0);
    for (std::int64_t k = 0; k < count(s); ++k) {
        f(idx);
        for (std::size_t d = s.size(); d-- > 0;) {
            if (++idx[d] < s[d]) break;
            idx[d] = 0;
        }
    }
}

namespace {

std::vector<T> run(const OpCase& c, const std::filesystem::path& dir, MILModelBuilder::Dialect dialect) {
    MILModelBuilder b(dialect);
    std::vector<V> vars;
    std::map<std::string, coreml::MLFeatureValue> feed;
    // vars is filled in the order of c.inputs, which is the order build receives its variables in.
    for (const auto& [name, t] : c.inputs) {
        vars.push_back(b.input(name, "fp32", t.shape));
        feed[name] = coreml::makeArray(t.shape, coreml::MLMultiArrayDataType::float32, t.v);
    }
    const auto outs = c.build(b, vars);
    for (const auto& o : outs) b.output(o);
    // The reference loops work on the dense weights: int8 weights in fp32 arithmetic (not the default integers).
    coreml::MLModelConfiguration config;
    config.allowInt8Arithmetic = false;
    auto model = coreml::MLModel::load(b.write(dir / "op.mlmodelc"), config);
    auto result = model->prediction(coreml::MLDictionaryFeatureProvider(feed));
    std::vector<T> got;
    // Outputs are read by their variable names, in the order build returned them.
    for (const auto& o : outs) {
        auto a = coreml::multiArrayFeature(*result, o.name);
        got.push_back({a->shape(), coreml::readFloats(*a)});
    }
    return got;
}

} // namespace

void expectCasesMatchReference(const std::vector<OpCase>& cases, MILModelBuilder::Dialect dialect, float defaultTolerance) {
    foundation::ScopedTemporaryDirectory dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<T> inputs;
        for (const auto& [name, t] : c.inputs) inputs.push_back(t);
        // The reference sees the inputs in the same order that the model was fed.
        const auto want = c.reference(inputs);
        std::vector<T> got;
        try {
            got = run(c, dir.path(), dialect);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        // A count mismatch is an ASSERT, so it ends the whole run and not just this case.
        ASSERT_EQ(got.size(), want.size());
        const float tolerance = c.tolerance.value_or(defaultTolerance);
        for (std::size_t o = 0; o < got.size(); ++o) {
            EXPECT_EQ(got[o].shape, want[o].shape) << "output " << o;
            ASSERT_EQ(got[o].v.size(), want[o].v.size()) << "output " << o;
            for (std::size_t i = 0; i < got[o].v.size(); ++i)
                EXPECT_NEAR(got[o].v[i], want[o].v[i], tolerance * std::max(1.0f, std::fabs(want[o].v[i])))
                    << "output " << o << " element " << i;
        }
    }
}

} // namespace ondrel::test::opcases
