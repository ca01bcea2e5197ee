/*
 * Keeps released 64-byte aligned blocks in per-class lists and hands out the most recently
 * released block of a class, falling back to aligned_alloc. cached(), blockSize() and sizeClass()
 * all derive from classOf, so acquire and release of the same byte count agree on class and size.
 * One mutex guards the lists and the kept total.
 */
#include "Platform/CoreML/MIL/BufferCache.hpp"

#include "Platform/CoreML/AllocatorPolicy.hpp"
#include "Platform/CoreML/MemoryBudget.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>

namespace coreml::mil {

namespace {

constexpr int kSmallestExponent = 9; // classes start above 2^9 bytes (the smallest block kept is 2^10)

// The exponent e with 2^e < bytes <= 2^(e+1), and the step k in 1..4 of a quarter of 2^e above it.
std::pair<int, std::size_t> classOf(std::size_t bytes) {
    // For example, 3000 bytes gives bit_width(2999) = 12, so e = 11. The steps are 512 bytes, k =
    // 2, and the block is 3072 bytes. cached() rules out sizes small enough to make e - 2
    // negative.
    const int e = static_cast<int>(std::bit_width(bytes - 1)) - 1;
    const std::size_t step = std::size_t{1} << (e - 2);
    return {e, (bytes - (std::size_t{1} << e) + step - 1) / step};
}

} // namespace

BufferCache::BufferCache(std::size_t capacityBytes) : capacity_(capacityBytes) {}

BufferCache::~BufferCache() {
    clear();
}

BufferCache& BufferCache::process() {
    static BufferCache* const cache = new BufferCache(
        static_cast<std::size_t>(std::min<std::uint64_t>(startupTrimThreshold(), physicalMemoryBytes() / 8)));
    return *cache;
}

bool BufferCache::cached(std::size_t bytes) const {
    if (bytes < kSmallestBlock || bytes > capacity_) return false;
    const auto [e, k] = classOf(bytes);
    // The rounded block must also fit. For example, with a capacity of 3000, a request of 2500
    // rounds to 2560 and is kept, while 2600 rounds to 3072 and is not.
    return (std::size_t{1} << e) + k * (std::size_t{1} << (e - 2)) <= capacity_;
}

std::size_t BufferCache::blockSize(std::size_t bytes) const {
    if (!cached(bytes)) return bytes;
    const auto [e, k] = classOf(bytes);
    return (std::size_t{1} << e) + k * (std::size_t{1} << (e - 2));
}

std::size_t BufferCache::sizeClass(std::size_t bytes) {
    const auto [e, k] = classOf(bytes);
    return static_cast<std::size_t>(e - kSmallestExponent) * 4 + (k - 1);
}

void* BufferCache::acquire(std::size_t bytes) {
    const std::size_t size = blockSize(bytes);
    if (cached(bytes)) {
        std::lock_guard lock(mutex_);
        const std::size_t c = sizeClass(bytes);
        if (c < classes_.size() && !classes_[c].empty()) {
            void* block = classes_[c].back().block;
            classes_[c].pop_back();
            kept_ -= size;
            return block;
        }
    }
    if (void* block = std::aligned_alloc(64, size)) return block;
    // If allocation fails, every kept block is freed and the allocation is tried once more; the
    // result is null if that fails too.
    clear();
    return std::aligned_alloc(64, size);
}

void BufferCache::release(void* block, std::size_t bytes) {
    if (!block) return;
    if (!cached(bytes)) {
        std::free(block);
        return;
    }
    const std::size_t size = blockSize(bytes);
    std::vector<void*> evicted;
    {
        std::lock_guard lock(mutex_);
        // This loop ends because cached() guarantees size <= capacity.
        while (kept_ + size > capacity_)
            evicted.push_back(evictOldest());
        const std::size_t c = sizeClass(bytes);
        if (c >= classes_.size()) classes_.resize(c + 1);
        classes_[c].push_back({block, size, ++releases_});
        kept_ += size;
    }
    for (void* e : evicted)
        std::free(e); // outside the lock: giving memory back may take a system call
}

void* BufferCache::evictOldest() {
    std::size_t oldest = classes_.size();
    // Each list is in release order, so comparing the lists' fronts finds the oldest block. At
    // least one block must be kept.
    for (std::size_t c = 0; c < classes_.size(); ++c)
        if (!classes_[c].empty() &&
            (oldest == classes_.size() || classes_[c].front().freed < classes_[oldest].front().freed))
            oldest = c;
    auto& kept = classes_[oldest];
    void* block = kept.front().block;
    kept_ -= kept.front().size;
    kept.erase(kept.begin());
    return block;
}

void BufferCache::clear() {
    std::vector<std::vector<Kept>> classes;
    {
        std::lock_guard lock(mutex_);
        classes.swap(classes_);
        kept_ = 0;
    }
    for (const auto& kept : classes)
        for (const auto& k : kept)
            std::free(k.block);
}

std::size_t BufferCache::keptBytes() const {
    std::lock_guard lock(mutex_);
    return kept_;
}

} // namespace coreml::mil
