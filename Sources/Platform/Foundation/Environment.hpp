// Process environment access that tests can override without touching the real environment.
// Reads consult the override table first (guarded by a lock), then getenv.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace foundation::environment {

// The value of a variable, or no value when it is unset (an override may also unset it).
std::optional<std::string> get(std::string_view name);

// Changes whenever an override is made or ends.
std::uint32_t overridesVersion();

// choose() (a value of at most 32 bits, worked out from get()) for a choice read on every call of a hot path: kept in
// `slot` (starting at 0) and worked out again only once an override has been made or ended since. The real
// environment is read as it was when the choice was first made.
template <class T, class Choose>
T keptChoice(std::atomic<std::uint64_t>& slot, Choose&& choose) {
    const std::uint64_t version = std::uint64_t{overridesVersion()} + 1; // never 0, the slot's start
    const std::uint64_t kept = slot.load(std::memory_order_acquire);
    if (kept >> 32 == version) return static_cast<T>(static_cast<std::uint32_t>(kept));
    const T value = choose();
    slot.store(version << 32 | static_cast<std::uint32_t>(value), std::memory_order_release);
    return value;
}

// Replaces (or, with no value, hides) a variable for the lifetime of the object. Nested overrides of
// the same name restore the previous override when they end.
class ScopedOverride {
public:
    ScopedOverride(std::string name, std::optional<std::string> value);
    ~ScopedOverride();
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;

private:
    std::string name_;
    bool hadPrevious_ = false;
    std::optional<std::string> previous_;
};

} // namespace foundation::environment
