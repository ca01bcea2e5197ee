// One mapping in 2 MiB pages for the reordered weights of a model, faulted and filled by the pool's threads: each
// thread takes a 2 MiB block at a time and fills the parts of the weights inside it, so a model's pages are
// zeroed by all threads at once instead of two at a time per weight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace coreml::mil {

class PanelArena {
public:
    // Bytes are filled in units of this many (a weight's part of a block is whole units).
    static constexpr std::size_t kUnit = 4096;
    static constexpr std::size_t kBlock = std::size_t{2} << 20;

    struct Piece {
        std::size_t bytes = 0; // rounded up to whole units in the arena
        // Given the piece's memory (owned by the arena's mapping) before any of it is filled.
        std::function<void(std::shared_ptr<std::uint8_t> memory)> bind;
        // Writes units [first, last) of the piece at memory + first * kUnit; called on several threads at once
        // for disjoint ranges, in any order.
        std::function<void(std::uint8_t* memory, std::int64_t first, std::int64_t last)> fill;
        // Optional: runs once, on the thread that wrote the piece's last unit, as soon as every unit is written
        // (e.g. giving back the mapped pages it was read from, so that a model's source and its reordered copy
        // are not both resident until the whole arena is filled).
        std::function<void()> filled = nullptr;
    };

    PanelArena() = default;
    PanelArena(const PanelArena&) = delete;
    PanelArena& operator=(const PanelArena&) = delete;

    void add(Piece piece);
    // Runs once every piece is filled (each on any thread, in any order): e.g. giving back what they were read from.
    void afterFill(std::function<void()> done);
    // Maps the memory, binds and fills every piece added since the last fill, then runs the afterFill calls.
    // Throws MLModelError (allocationFailed) when the memory cannot be had.
    void fill();

    // `bytes` of zeroed memory in 2 MiB pages where the system gives them (2 MiB aligned); throws as fill() does.
    static std::shared_ptr<std::uint8_t> hugePages(std::size_t bytes);

private:
    std::vector<Piece> pieces_;
    std::vector<std::function<void()>> after_;
};

} // namespace coreml::mil
