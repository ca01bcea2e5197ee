// One-op models checked against plain reference loops: a case names its inputs, builds the op on a
// MILModelBuilder and computes the expected outputs itself; the runner writes the model, predicts and
// compares every output element within the case's tolerance (relative above 1, absolute below).
#pragma once

#include "Support/MILModelBuilder.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ondrel::test::opcases {

using Shape = std::vector<std::int64_t>;
using Vec = std::vector<float>;
using V = MILModelBuilder::Var;

struct T {
    Shape shape;
    Vec v;
    std::int64_t n() const;
};

std::int64_t count(const Shape& s);
// Smooth values in [-scale, scale].
Vec ramp(std::int64_t n, float scale = 1, float off = 0);
// Row-major offset of a multi-index.
std::int64_t flat(const Shape& s, const Shape& idx);
// Visits every multi-index of a shape in row-major order.
void each(const Shape& s, const std::function<void(const Shape&)>& f);

struct OpCase {
    std::string name;
    std::vector<std::pair<std::string, T>> inputs;
    // Builds the op from the input variables; returns the outputs.
    std::function<std::vector<V>(MILModelBuilder&, const std::vector<V>&)> build;
    std::function<std::vector<T>(const std::vector<T>&)> reference;
    std::optional<float> tolerance = std::nullopt; // the suite's default when absent
};

// Runs every case through a real model in `dialect`; a case that throws fails and the others still run.
void expectCasesMatchReference(const std::vector<OpCase>& cases, MILModelBuilder::Dialect dialect, float defaultTolerance);

} // namespace ondrel::test::opcases
