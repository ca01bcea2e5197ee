#include "Platform/CoreML/AllocatorPolicy.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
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

// The value GLIBC_TUNABLES ("name=value:name=value…") gives the tunable `name`, or none.
std::optional<std::string_view> tunable(std::optional<std::string_view> tunables, std::string_view name) {
    while (tunables && !tunables->empty()) {
        const auto colon = tunables->find(':');
        const std::string_view item = tunables->substr(0, colon);
        if (item.starts_with(name) && item.size() > name.size() && item[name.size()] == '=')
            return item.substr(name.size() + 1);
        if (colon == std::string_view::npos) break;
        tunables->remove_prefix(colon + 1);
    }
    return std::nullopt;
}

bool tunableSet(std::optional<std::string_view> tunables, std::string_view name) {
    return tunable(tunables, name).has_value();
}

// A size as the C library reads one (decimal, or hex with 0x); 0 when it is no number.
std::size_t sizeValue(std::string_view text) {
    const std::string s(text);
    char* end = nullptr;
    const unsigned long long v = s.empty() || s[0] == '-' ? 0 : std::strtoull(s.c_str(), &end, 0);
    return end && *end == '\0' ? static_cast<std::size_t>(v) : 0;
}

constinit std::size_t appliedTrim = kAllocatorTrimThreshold;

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

std::size_t trimThresholdFor(const char* const* environment) {
    if (auto v = tunable(lookup(environment, "GLIBC_TUNABLES"), "glibc.malloc.trim_threshold")) return sizeValue(*v);
    if (auto v = lookup(environment, "MALLOC_TRIM_THRESHOLD_")) return sizeValue(*v);
    return kAllocatorTrimThreshold;
}

std::size_t startupTrimThreshold() {
    return appliedTrim;
}

} // namespace coreml

// Runs as the program starts, before main. The build links this function into every program that links the
// runtime (Sources/CMakeLists.txt asks the linker for it by name), so a program that uses nothing else of
// this file still gets the policy.
extern "C" [[gnu::constructor]] void coreml_allocator_policy() {
    coreml::applied = coreml::allocatorThresholdsFor(environ);
    coreml::appliedTrim = coreml::trimThresholdFor(environ);
    if (coreml::applied.trim) mallopt(M_TRIM_THRESHOLD, static_cast<int>(*coreml::applied.trim));
    if (coreml::applied.mmap) mallopt(M_MMAP_THRESHOLD, static_cast<int>(*coreml::applied.mmap));
}
