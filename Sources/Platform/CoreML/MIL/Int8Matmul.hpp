// Integer products u8 [M, K] x s8 [N, K]ᵀ -> s32 [M, N] through a oneDNN matmul whose weight was reordered once,
// at load, into the layout its kernel reads (AMX or VNNI tiles where the CPU has them): nothing is packed per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace coreml::mil {

class PanelArena;

class Int8Matmul {
public:
    // Over `N` rows of `K` signed codes, `rowBytes` apart, each row's sum of codes written to codeSums[n] on the
    // way (the rows are read once); null when oneDNN offers no such product here (codeSums then unset). With an
    // arena, 64-column panels are reordered when the arena is filled: until then the product must not run, and
    // the rows and codeSums must stay. Throws MLModelError (allocationFailed) when memory cannot be had.
    // `consumed` (optional) runs once the rows have been read for the last time: with an arena, as soon as this
    // weight's panels are filled; without one, before make returns. `mapping` (optional): the owner of a mapped blob
    // the rows lie in, through whose file the panels' rows are then read (storedRows).
    static std::shared_ptr<const Int8Matmul> make(const std::int8_t* rows, std::int64_t rowBytes, std::int64_t N,
                                                  std::int64_t K, std::int32_t* codeSums, PanelArena* arena = nullptr,
                                                  std::function<void()> consumed = nullptr,
                                                  std::shared_ptr<const void> mapping = nullptr);
    ~Int8Matmul();
    Int8Matmul(const Int8Matmul&) = delete;
    Int8Matmul& operator=(const Int8Matmul&) = delete;

    // out[m * N + n] = Σk u[m * K + k] · code(n, k), on the calling thread's OpenMP threads.
    void multiply(const std::uint8_t* u, std::int64_t M, std::int32_t* out) const;
    // Bytes of the reordered weight.
    std::size_t bytes() const;
    // The reordered codes when oneDNN chose 64-column panels, one after the other, each [depth / 4][64][4]
    // (element (n, k) of panel n / 64 at (k / 4) * 256 + (n % 64) * 4 + k % 4; zeros past K and N), the layout
    // our own integer kernels read (for few rows and many); null for any other layout. `depth` is K rounded up
    // to 64.
    const std::int8_t* panels() const;
    std::int64_t panelDepth() const;

private:
    struct State;
    explicit Int8Matmul(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace coreml::mil
