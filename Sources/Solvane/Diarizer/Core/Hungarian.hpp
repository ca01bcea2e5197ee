// Minimum-cost assignment of an n x n integer cost matrix (shortest augmenting paths with row and column
// potentials, O(n^3)). Among equal minimal reductions the lowest-numbered column is taken, so the result is
// the same in every run.
#pragma once

#include <cstdint>
#include <vector>

namespace solvane::Hungarian {

// Stands for infinity in the search; costs and their differences must stay well below it.
constexpr std::int64_t kInfinity = (std::int64_t{1} << 61) - 1;

// costSquare is row-major n x n. Returns, for each row, its assigned column; empty for n = 0.
// Throws std::invalid_argument when costSquare does not hold n x n values.
std::vector<std::int64_t> solve(const std::vector<std::int64_t>& costSquare, std::size_t n);

} // namespace solvane::Hungarian
