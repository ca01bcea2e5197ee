// How the C library's allocator keeps freed memory in a program that runs models. Predictions allocate and
// free the same large buffers call after call; with glibc's defaults, free memory above the trim threshold at
// the top of a heap is given back to the system and faulted in again (zeroed page by page) on the next call,
// and blocks above the mmap threshold get a fresh mapping each time. At start-up every program that links the
// runtime raises both thresholds, each one unless the user set it (MALLOC_TRIM_THRESHOLD_,
// MALLOC_MMAP_THRESHOLD_ or the same names in GLIBC_TUNABLES): the user's choice wins. The trim threshold in
// effect also bounds the large value buffers the runtime keeps for the next prediction (MIL/BufferCache).
#pragma once

#include <cstddef>
#include <optional>

namespace coreml {

// Free memory at the top of a heap stays with the process up to this much (glibc: 128 KiB, raised to twice
// the dynamic mmap threshold, at most 64 MiB). A voice's key-value cache of 24 layers frees 96 MiB at once.
inline constexpr std::size_t kAllocatorTrimThreshold = std::size_t{128} << 20;
// Blocks from this size up get a mapping of their own. glibc's dynamic threshold climbs to this value at
// most, and only after such a block has been freed once; a fixed value turns the climbing off, so anything
// lower would map blocks the default would have kept on the heap.
inline constexpr std::size_t kAllocatorMmapThreshold = std::size_t{32} << 20;

// The thresholds the policy sets, each present only when the policy sets it.
struct AllocatorThresholds {
    std::optional<std::size_t> trim;
    std::optional<std::size_t> mmap;
    bool operator==(const AllocatorThresholds&) const = default;
};

// What the policy sets in a process started with `environment` (a null-terminated list of "NAME=value"
// entries, as `environ`): the thresholds above, except each one the environment sets itself.
AllocatorThresholds allocatorThresholdsFor(const char* const* environment);

// What start-up asked of the allocator in this process.
AllocatorThresholds startupAllocatorThresholds();

// The trim threshold in effect in a process started with `environment`: the one the user set (0 when its value
// is no number), else the policy's.
std::size_t trimThresholdFor(const char* const* environment);
// The same for this process.
std::size_t startupTrimThreshold();

} // namespace coreml
