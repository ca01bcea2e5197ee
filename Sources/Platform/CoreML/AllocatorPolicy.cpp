#include "Platform/CoreML/AllocatorPolicy.hpp"

#include <cstring>
#include <malloc.h>
#include <string_view>
#include <unistd.h>

namespace coreml {

namespace {

constinit AllocatorThresholds applied{};

// The value of `name` in the environment, or none.
std::optional<std::string_view> lookup(const char* const* environment, std::string_view name) {
    for (const char* const* e = environment; e && *e; ++e) {
        const std::string_view entry(*e);
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    }
    return std::nullopt;
}

// Whether GLIBC_TUNABLES ("name=value:name=value…") names the tunable `name`.
bool tunableSet(std::optional<std::string_view> tunables, std::string_view name) {
    while (tunables && !tunables->empty()) {
        const auto colon = tunables->find(':');
        const std::string_view item = tunables->substr(0, colon);
        if (item.starts_with(name) && item.size() > name.size() && item[name.size()] == '=') return true;
        if (colon == std::string_view::npos) break;
        tunables->remove_prefix(colon + 1);
    }
    return false;
}

} // namespace

AllocatorThresholds allocatorThresholdsFor(const char* const* environment) {
    const auto tunables = lookup(environment, "GLIBC_TUNABLES");
    AllocatorThresholds thresholds;
    if (!lookup(environment, "MALLOC_TRIM_THRESHOLD_") &&
        !tunableSet(tunables, "glibc.malloc.trim_threshold"))
        thresholds.trim = kAllocatorTrimThreshold;
    if (!lookup(environment, "MALLOC_MMAP_THRESHOLD_") &&
        !tunableSet(tunables, "glibc.malloc.mmap_threshold"))
        thresholds.mmap = kAllocatorMmapThreshold;
    return thresholds;
}

AllocatorThresholds startupAllocatorThresholds() {
    return applied;
}

} // namespace coreml

// Runs as the program starts, before main. The build links this function into every program that links the
// runtime (Sources/CMakeLists.txt asks the linker for it by name), so a program that uses nothing else of
// this file still gets the policy.
extern "C" [[gnu::constructor]] void coreml_allocator_policy() {
    coreml::applied = coreml::allocatorThresholdsFor(environ);
    if (coreml::applied.trim) mallopt(M_TRIM_THRESHOLD, static_cast<int>(*coreml::applied.trim));
    if (coreml::applied.mmap) mallopt(M_MMAP_THRESHOLD, static_cast<int>(*coreml::applied.mmap));
}
