// The same sum with the pair's members captured instead.
#include <utility>

int sum(std::pair<int, int> p) {
    const int a = p.first, b = p.second;
    auto add = [&] { return a + b; };
    return add();
}
