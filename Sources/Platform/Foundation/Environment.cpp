/*
 * Keeps a process-wide table of overrides, guarded by one mutex, which get() consults before the
 * real environment. A name mapped to no value reads as unset even when getenv has it.
 * ScopedOverride puts an entry in at construction. At destruction it puts back the entry it
 * replaced, or erases the name, and bumps gVersion each time so keptChoice can tell that a kept
 * choice is stale.
 */
#include "Platform/Foundation/Environment.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

namespace foundation::environment {
namespace {

struct Overrides {
    std::mutex mutex;
    std::map<std::string, std::optional<std::string>, std::less<>> values;
};

Overrides& overrides() {
    static Overrides instance;
    return instance;
}

// Counts every override made or ended; keptChoice widens it to 64 bits and adds one, so its stored
// version is never the slot's start of 0.
std::atomic<std::uint32_t> gVersion{0};

} // namespace

std::optional<std::string> get(std::string_view name) {
    {
        auto& o = overrides();
        std::lock_guard lock(o.mutex);
        if (auto it = o.values.find(name); it != o.values.end()) return it->second;
    }
    // getenv needs a NUL-terminated name, which a string_view need not be.
    const std::string key(name);
    if (const char* v = std::getenv(key.c_str())) return std::string(v);
    return std::nullopt;
}

ScopedOverride::ScopedOverride(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    if (auto it = o.values.find(name_); it != o.values.end()) {
        hadPrevious_ = true;
        previous_ = it->second;
    }
    o.values[name_] = std::move(value);
    gVersion.fetch_add(1, std::memory_order_acq_rel);
}

ScopedOverride::~ScopedOverride() {
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    if (hadPrevious_) o.values[name_] = previous_;
    else o.values.erase(name_);
    gVersion.fetch_add(1, std::memory_order_acq_rel);
}

std::uint32_t overridesVersion() {
    return gVersion.load(std::memory_order_acquire);
}

} // namespace foundation::environment
