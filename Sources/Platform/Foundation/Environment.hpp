// Process environment access that tests can override without touching the real environment.
// Reads consult the override table first (guarded by a lock), then getenv.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace foundation::environment {

// The value of a variable, or no value when it is unset (an override may also unset it).
std::optional<std::string> get(std::string_view name);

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
