/*
 * Packs every added piece back to back, at offsets rounded to 4 KiB units, into one 2 MiB-aligned
 * anonymous mapping. The mapping is then filled block by block across the thread pool. Each piece
 * gets its slice through bind before any filling. Its fill writes the unit ranges that fall in
 * each 2 MiB block, and its optional filled hook runs on the thread that completes its last unit.
 * The afterFill callbacks run after the block loop, and pieces and callbacks are consumed, so a
 * later fill only handles what was added since.
 */
#include "Platform/CoreML/MIL/PanelArena.hpp"

#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/ThreadPool.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <sys/mman.h>

namespace coreml::mil {

namespace {

// For example, roundUp(5000, 4096) = 8192.
std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

} // namespace

std::shared_ptr<std::uint8_t> PanelArena::hugePages(std::size_t bytes) {
    // Mapped a block larger and trimmed to a 2 MiB boundary, so every 2 MiB of it can be one page.
    const std::size_t size = roundUp(std::max<std::size_t>(bytes, 1), kBlock), mapped = size + kBlock;
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw MLModelError(MLModelError::Kind::allocationFailed,
                           "cannot reserve " + std::to_string(size >> 20) + " MiB for the reordered weights");
    auto* base = static_cast<std::uint8_t*>(p);
    // For example, if base sits 0.5 MiB past a boundary with size 4 MiB and 6 MiB mapped, start =
    // base + 1.5 MiB. The 1.5 MiB head and the 0.5 MiB tail are unmapped, leaving exactly [start,
    // start + size).
    auto* start = reinterpret_cast<std::uint8_t*>(roundUp(reinterpret_cast<std::uintptr_t>(base), kBlock));
    if (start > base) ::munmap(base, static_cast<std::size_t>(start - base));
    if (const std::size_t tail = static_cast<std::size_t>(base + mapped - (start + size))) ::munmap(start + size, tail);
    ::madvise(start, size, MADV_HUGEPAGE);
    // The deleter unmaps exactly the trimmed range once the last shared owner, including any
    // aliasing pointer into it, is gone.
    return std::shared_ptr<std::uint8_t>(start, [size](std::uint8_t* q) { ::munmap(q, size); });
}

void PanelArena::add(Piece piece) { pieces_.push_back(std::move(piece)); }

void PanelArena::afterFill(std::function<void()> done) { after_.push_back(std::move(done)); }

void PanelArena::fill() {
    // The members are emptied before anything can throw, so if the mapping fails these pieces and
    // callbacks are dropped rather than kept for a later fill. clear() leaves the moved-from
    // vectors in a known empty state.
    const std::vector<Piece> pieces = std::move(pieces_);
    const std::vector<std::function<void()>> after = std::move(after_);
    pieces_.clear();
    after_.clear();
    std::vector<std::size_t> offsets;
    std::size_t total = 0;
    // Each piece starts on a unit boundary. For example, pieces of 5000 and 100 bytes get offsets
    // 0 and 8192 and a total of 12288.
    for (const Piece& p : pieces) {
        offsets.push_back(total);
        total += roundUp(p.bytes, kUnit);
    }
    // Units of each piece not yet written; a piece of none is filled already.
    std::vector<std::atomic<std::int64_t>> remaining(pieces.size());
    // Units still to write per piece. A zero-byte piece has none and no block will reach it, so
    // its filled hook runs here.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        remaining[i].store(static_cast<std::int64_t>(roundUp(pieces[i].bytes, kUnit) / kUnit), std::memory_order_relaxed);
        if (pieces[i].bytes == 0 && pieces[i].filled) pieces[i].filled();
    }
    if (total > 0) {
        // Each bind gets an aliasing pointer that shares ownership of the whole mapping, so the
        // memory lives as long as any piece holds on to it.
        const std::shared_ptr<std::uint8_t> memory = hugePages(total);
        for (std::size_t i = 0; i < pieces.size(); ++i)
            pieces[i].bind(std::shared_ptr<std::uint8_t>(memory, memory.get() + offsets[i]));
        // A block's first write makes the system zero its page: one thread per block, as many blocks at once as
        // there are threads. The part of the last block past the pieces is never touched.
        const auto blocks = static_cast<std::int64_t>(roundUp(total, kBlock) / kBlock);
        // Runs one task per 2 MiB block, in parallel only when there is more than one block.
        parallelForEach(blocks, blocks > 1, [&](std::int64_t b) {
            const std::size_t lo = static_cast<std::size_t>(b) * kBlock, hi = std::min(lo + kBlock, total);
            // upper_bound minus one finds the last piece starting at or before lo, which is the
            // piece that may reach into this block from the one before. This cannot underflow,
            // because total > 0 means there is a piece and offsets[0] is 0.
            auto i = static_cast<std::size_t>(std::upper_bound(offsets.begin(), offsets.end(), lo) - offsets.begin()) - 1;
            for (; i < pieces.size() && offsets[i] < hi; ++i) {
                const std::size_t begin = offsets[i], end = begin + roundUp(pieces[i].bytes, kUnit);
                // Skips pieces that end at or before the block, such as a zero-byte piece sharing
                // its offset with the next.
                if (end <= lo) continue;
                // Since offsets are unit-aligned and a block is a whole number of units, the
                // clipped range is whole units. For example, a piece at 1 MiB of 3 MiB in block 1
                // ([2, 4) MiB) gets units [256, 768).
                const auto first = static_cast<std::int64_t>((std::max(lo, begin) - begin) / kUnit);
                const auto last = static_cast<std::int64_t>((std::min(hi, end) - begin) / kUnit);
                pieces[i].fill(memory.get() + begin, first, last);
                // fetch_sub returns the count before subtracting, so only the thread whose share
                // brings it to zero calls filled, and it does so once. acq_rel makes the other
                // threads' writes to the piece visible to it.
                if (last > first && remaining[i].fetch_sub(last - first, std::memory_order_acq_rel) == last - first && pieces[i].filled)
                    pieces[i].filled();
            }
        });
    }
    // Runs the afterFill callbacks with one task each, in parallel when there are several.
    parallelForEach(static_cast<std::int64_t>(after.size()), after.size() > 1,
                    [&](std::int64_t i) { after[static_cast<std::size_t>(i)](); });
}

} // namespace coreml::mil
