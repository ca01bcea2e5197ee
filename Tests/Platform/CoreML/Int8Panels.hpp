// Panels of int8 weight codes as the integer kernels read them (64 columns a panel, four depths a column in a
// group of 256 bytes), filled for the kernel tests: `count` panels `depth` deep holding K depths of codes spread
// over the whole range, -128 wherever `extreme(j, k)` says.
#pragma once

#include <cstdint>
#include <vector>

template <typename Extreme>
std::vector<std::int8_t> testCodePanels(std::int64_t K, std::int64_t depth, std::int64_t count, Extreme extreme) {
    std::vector<std::int8_t> panels(static_cast<std::size_t>(count * depth * 64), 0);
    for (std::int64_t p = 0; p < count; ++p)
        for (std::int64_t j = 0; j < 64; ++j)
            for (std::int64_t k = 0; k < K; ++k)
                panels[static_cast<std::size_t>(p * depth * 64 + (k / 4) * 256 + j * 4 + k % 4)] =
                    static_cast<std::int8_t>(extreme(j, k) ? -128 : (p * 31 + j * 7 + k * 13) % 255 - 127);
    return panels;
}
