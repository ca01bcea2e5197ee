/*
 * Finds the assignment of one column to each row of a square cost matrix with the least total
 * cost. Rows are added one at a time. Each search grows a tree of columns from the dummy column 0
 * and adjusts row potentials u and column potentials v so reduced costs stay non-negative, until
 * it reaches a column no row holds; it then shifts the assignments along the recorded path. p[j]
 * is the row owning column j, and way[j] is the column reached just before j.
 */
#include "Solvane/Diarizer/Core/Hungarian.hpp"

#include <stdexcept>

namespace solvane::Hungarian {

std::vector<std::int64_t> solve(const std::vector<std::int64_t>& costSquare, std::size_t n) {
    // The n != 0 guard keeps the division from running with a zero divisor.
    if (n != 0 && costSquare.size() / n != n)
        throw std::invalid_argument("Hungarian::solve: the cost matrix does not hold n x n values");
    if (n == 0) return {};
    // 1-based rows and columns; column 0 is the dummy from which each row's search starts.
    std::vector<std::int64_t> u(n + 1, 0), v(n + 1, 0);
    std::vector<std::size_t> p(n + 1, 0), way(n + 1, 0);
    std::vector<std::int64_t> minv(n + 1);
    std::vector<char> used(n + 1);
    for (std::size_t i = 1; i <= n; ++i) {
        p[0] = i;
        std::size_t j0 = 0;
        std::fill(minv.begin(), minv.end(), kInfinity);
        std::fill(used.begin(), used.end(), 0);
        do {
            used[j0] = 1;
            const std::size_t i0 = p[j0];
            const std::int64_t* row = costSquare.data() + (i0 - 1) * n;
            std::int64_t delta = kInfinity;
            std::size_t j1 = 0;
            for (std::size_t j = 1; j <= n; ++j) {
                if (used[j]) continue;
                const std::int64_t reduced = row[j - 1] - u[i0] - v[j];
                if (reduced < minv[j]) {
                    minv[j] = reduced;
                    way[j] = j0;
                }
                if (j1 == 0 || minv[j] < delta) { // strict: the lowest-numbered column wins a tie
                    delta = minv[j];
                    j1 = j;
                }
            }
            // Shifting by delta, the smallest reduced cost outside the tree, makes at least one
            // new column tight and keeps reduced costs inside the tree at zero.
            for (std::size_t j = 0; j <= n; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        // Walks way[] back to column 0, moving each row one column along the path, so row i gains
        // a column and every earlier row keeps one.
        do {
            const std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    // Example: costs {4, 1, 2, 3} with n = 2 give {1, 0}, a total of 3 against 7 for the other
    // pairing.
    std::vector<std::int64_t> result(n, -1);
    for (std::size_t j = 1; j <= n; ++j)
        if (p[j] != 0) result[p[j] - 1] = static_cast<std::int64_t>(j) - 1;
    return result;
}

} // namespace solvane::Hungarian
