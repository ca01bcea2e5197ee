// A lambda capturing a structured binding: C++20, which GCC takes, but clang 16 refuses it under OpenMP.
#include <utility>

int sum(std::pair<int, int> p) {
    const auto [a, b] = p;
    auto add = [&] { return a + b; };
    return add();
}
