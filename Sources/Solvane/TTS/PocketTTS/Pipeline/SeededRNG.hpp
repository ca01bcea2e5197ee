// A reproducible 64-bit generator: xoshiro256** whose four state words are seeded by SplitMix64. The same
// seed gives the same draws on every machine, so a seeded synthesis repeats exactly.
#pragma once

#include <array>
#include <cstdint>

namespace solvane {

class SeededRNG {
  public:
    explicit SeededRNG(std::uint64_t seed);

    std::uint64_t next();
    // A value in 0 ..< upperBound (above 0), without bias: the multiply-and-reject draw on the low 32 bits of
    // next(), rejecting the products whose low half falls below (2^32 - n) mod n.
    std::uint32_t next(std::uint32_t upperBound);

    const std::array<std::uint64_t, 4>& state() const { return state_; }

  private:
    std::array<std::uint64_t, 4> state_{};
};

} // namespace solvane
