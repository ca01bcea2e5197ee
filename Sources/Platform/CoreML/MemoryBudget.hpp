// How many bytes the runtime may hold for values whose sizes come from a model file (zero-filled inputs,
// converted inputs, intermediates, outputs, states). A budget is a limit and the bytes charged to it that are
// still held; sizes are computed without overflow and checked before anything is allocated, so a model that
// declares a value of many gigabytes fails with MLModelError (allocationFailed) naming the value and its size
// instead of filling memory.
#pragma once

#include "Platform/CoreML/MLModelConfiguration.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace coreml {

// The machine's physical memory in bytes.
std::uint64_t physicalMemoryBytes();
// The configuration's budget, never above physical memory nor what the process may still obtain now (its
// address-space and data limits, its cgroup's memory limit, the machine's available memory and free swap).
std::uint64_t memoryBudgetBytes(const MLModelConfiguration& configuration);
// Elements of `shape` times `elementBytes`; none when a dimension is negative or the product passes 64 bits.
std::optional<std::uint64_t> byteSize(std::span<const std::int64_t> shape, std::uint64_t elementBytes);

class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t limitBytes);

    std::uint64_t limit() const { return shared_->limit; }
    std::uint64_t inUse() const { return shared_->inUse.load(); }

    // Throws MLModelError allocationFailed naming `feature`, its shape, type and size when it does not fit
    // beside what is in use.
    void check(const std::string& feature, std::span<const std::int64_t> shape, std::uint64_t elementBytes,
               std::string_view typeName) const;
    // check(), then counts the bytes as in use until the returned handle and all its copies have ended.
    std::shared_ptr<void> charge(const std::string& feature, std::span<const std::int64_t> shape,
                                 std::uint64_t elementBytes, std::string_view typeName);
    // Takes ownership of `buffer` and counts `bytes` as in use until the handle ends, which calls
    // release(buffer, size): the buffer and its charge in one handle. Call check() first.
    using Release = void (*)(void* buffer, std::size_t size);
    std::shared_ptr<void> adopt(void* buffer, std::uint64_t bytes, Release release, std::size_t size);

    // While a scope lives, interpreter values made on this thread are charged to its budget and errors name
    // the value last given to label().
    class Scope {
    public:
        explicit Scope(MemoryBudget& budget);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        MemoryBudget* previous_;
        const std::string* previousLabel_;
    };

    // Names the value this thread computes next in budget errors (the string must outlive the scope or the
    // next label()); nothing outside a scope.
    static void label(const std::string& feature);
    // The budget of this thread's innermost scope (null outside any) and its label ("" when none).
    static MemoryBudget* current();
    static const std::string& currentLabel();

    // This thread's scope and label as one value, for work that moves between threads (a prediction carried on
    // by the thread that finishes a loop): thisThread() reads it, swapThread() sets it and returns what it was.
    struct ThreadContext {
        MemoryBudget* budget = nullptr;
        const std::string* label = nullptr;
    };
    static ThreadContext thisThread();
    static ThreadContext swapThread(ThreadContext context);

private:
    struct Shared {
        explicit Shared(std::uint64_t l) : limit(l) {}
        const std::uint64_t limit;
        std::atomic<std::uint64_t> inUse{0};
    };
    std::shared_ptr<Shared> shared_;
};

} // namespace coreml
