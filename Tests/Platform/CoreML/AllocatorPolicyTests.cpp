/*
 * Tests the functions that pick the allocator thresholds from a null-terminated environment array.
 * A threshold gets its kAllocator default only when neither the MALLOC_*_THRESHOLD_ variable nor
 * the matching glibc.malloc tunable in GLIBC_TUNABLES is present. trimThresholdFor reports the
 * trim threshold in effect, whether the user's value or the default. The last test compares the
 * startup results with those computed from the process's environ.
 */
#include "Platform/CoreML/AllocatorPolicy.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

using namespace coreml;

TEST(AllocatorPolicy, RaisesEachThresholdTheUserLeftAlone) {
    // An empty optional means the threshold is left alone.
    const std::optional<std::size_t> trim = kAllocatorTrimThreshold, mmap = kAllocatorMmapThreshold, none;
    struct Case {
        std::vector<const char*> environment;
        AllocatorThresholds expected;
    };
    const Case cases[] = {
        {{"HOME=/root", "PATH=/bin"}, {trim, mmap}},
        {{"MALLOC_TRIM_THRESHOLD_=0"}, {none, mmap}},
        {{"MALLOC_MMAP_THRESHOLD_=131072"}, {trim, none}},
        {{"MALLOC_TRIM_THRESHOLD_=", "MALLOC_MMAP_THRESHOLD_=1"}, {none, none}}, // set, even if empty
        {{"GLIBC_TUNABLES=glibc.malloc.trim_threshold=1"}, {none, mmap}},
        {{"GLIBC_TUNABLES=glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=4096"}, {trim, none}},
        {{"GLIBC_TUNABLES=glibc.malloc.mmap_threshold=1:glibc.malloc.trim_threshold=1"}, {none, none}},
        // Names that only begin like ours, other tunables, and a value that merely mentions one set nothing.
        {{"MALLOC_TRIM_THRESHOLD=1", "XMALLOC_MMAP_THRESHOLD_=1"}, {trim, mmap}},
        {{"GLIBC_TUNABLES=glibc.malloc.trim_threshold_x=1:glibc.malloc.tcache_count=0"}, {trim, mmap}},
        {{"OTHER=MALLOC_TRIM_THRESHOLD_=1:glibc.malloc.mmap_threshold=1"}, {trim, mmap}},
    };
    for (const auto& c : cases) {
        std::vector<const char*> environment = c.environment;
        // The functions expect an array terminated by a null pointer, as environ is. A null array
        // itself yields both defaults.
        environment.push_back(nullptr);
        EXPECT_EQ(allocatorThresholdsFor(environment.data()), c.expected) << c.environment.front();
    }
    EXPECT_EQ(allocatorThresholdsFor(nullptr), (AllocatorThresholds{trim, mmap}));
}

TEST(AllocatorPolicy, TheTrimThresholdInEffectIsTheUsersWhenSet) {
    // Decimal and 0x hex both parse, so each gives 1 << 20 = 1048576. An unparseable or empty
    // value counts as 0. Only the trim tunable overrides the default; the mmap tunable alone does
    // not.
    const std::pair<std::vector<const char*>, std::size_t> cases[] = {
        {{"HOME=/root"}, kAllocatorTrimThreshold},
        {{"MALLOC_TRIM_THRESHOLD_=1048576"}, std::size_t{1} << 20},
        {{"MALLOC_TRIM_THRESHOLD_=0x100000"}, std::size_t{1} << 20},
        {{"MALLOC_TRIM_THRESHOLD_=lots"}, 0},
        {{"MALLOC_TRIM_THRESHOLD_="}, 0},
        {{"GLIBC_TUNABLES=glibc.malloc.arena_max=2:glibc.malloc.trim_threshold=4096"}, 4096},
        {{"GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4096"}, kAllocatorTrimThreshold},
    };
    for (const auto& [names, expected] : cases) {
        std::vector<const char*> environment = names;
        environment.push_back(nullptr);
        EXPECT_EQ(trimThresholdFor(environment.data()), expected) << names.front();
    }
}

TEST(AllocatorPolicy, AProgramThatLinksTheRuntimeAppliesItBeforeMain) {
    // environ is the process's environment from unistd.h. The values recorded at startup must
    // equal those derived from it now.
    EXPECT_EQ(startupAllocatorThresholds(), allocatorThresholdsFor(environ));
    EXPECT_EQ(startupTrimThreshold(), trimThresholdFor(environ));
}
