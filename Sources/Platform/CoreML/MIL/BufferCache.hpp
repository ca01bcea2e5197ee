// Large value buffers kept for the next prediction after their values end, shared by every model and thread
// of the process. A prediction on a thread of its own would otherwise get its large values from that thread's
// allocator arena, whose heaps glibc unmaps as soon as they are empty (whatever the trim threshold), and
// fault every page in again on the next prediction; blocks at or above the mmap threshold get a fresh mapping
// each time on any thread. Kept blocks stay allocated, so neither happens. Sizes are rounded up to classes of
// four steps per doubling (at most 25% more) so that values whose size varies a little from call to call
// share blocks. The blocks kept are bounded: when a block would pass the capacity, the blocks freed longest
// ago go back to the C library first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace coreml::mil {

class BufferCache {
  public:
    // Blocks smaller than this come from and go back to the C library directly: its small bins reuse them
    // well. From 1 KiB up the C library serves a request from its large bins, and first merges every small
    // chunk freed since (malloc_consolidate): between predictions that free many small things (shapes, handles)
    // that is a pass over the heap per value. (A prediction carried on by the pool's threads also makes its
    // values on several threads' arenas, which fault in blocks of tens of KiB again call after call.)
    static constexpr std::size_t kSmallestBlock = std::size_t{1} << 10;

    explicit BufferCache(std::size_t capacityBytes);
    ~BufferCache();
    BufferCache(const BufferCache&) = delete;
    BufferCache& operator=(const BufferCache&) = delete;

    // The process's cache, never destroyed (values may outlive static destruction). It keeps at most the trim
    // threshold in effect (AllocatorPolicy: the runtime's, or the one the user set) and an eighth of physical
    // memory: what the main thread's heap may keep free anyway.
    static BufferCache& process();

    // The size of the block that holds `bytes`: its size class when it is kept here, else `bytes`.
    std::size_t blockSize(std::size_t bytes) const;
    // A 64-byte aligned block of blockSize(bytes): the one of that class freed last, or a new one (when the
    // C library has none, the kept blocks are given back and it is asked once more); null when out of memory.
    void* acquire(std::size_t bytes);
    // Takes back a block from acquire(bytes): kept when it fits the capacity, else freed.
    void release(void* block, std::size_t bytes);
    // Frees every kept block.
    void clear();

    std::size_t capacity() const { return capacity_; }
    std::size_t keptBytes() const;

  private:
    struct Kept {
        void* block;
        std::size_t size;
        std::uint64_t freed; // order of release, to give back the oldest first
    };
    bool cached(std::size_t bytes) const; // whether a block for `bytes` is kept after release
    static std::size_t sizeClass(std::size_t bytes);
    void* evictOldest(); // with the lock held: takes out the block freed longest ago

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::vector<std::vector<Kept>> classes_; // by size class, most recently freed last
    std::size_t kept_ = 0;
    std::uint64_t releases_ = 0;
};

} // namespace coreml::mil
