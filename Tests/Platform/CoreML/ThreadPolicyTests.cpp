/*
 * Checks how programs settle their thread settings: a child program is started with a chosen
 * environment and the OpenMP settings it prints are compared with expected ones. The tests also
 * check that thread counts are parsed strictly, and that a ThreadCountScope sets OpenMP's thread
 * count only while it lives.
 */
#include "Platform/CoreML/ThreadPolicy.hpp"
#include "Support/CommandRun.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <omp.h>
#include <thread>

using namespace coreml;

namespace {

// What OpenMP settled on in a fresh program that links the runtime, started with exactly `environment`
// (libgomp prints its settings at start with OMP_DISPLAY_ENV).
std::string openMPSettings(const std::string& environment) {
    // env -i clears the inherited environment, so only the listed variables reach the child; 2>&1
    // captures the settings libgomp prints to stderr.
    const std::string cmd = "env -i OMP_DISPLAY_ENV=verbose " + environment + " " + std::string(ONDREL_BIN_DIR) +
                            "/coreml-run --help 2>&1";
    return ondrel::test::runShellCommand(cmd).output;
}

std::string setting(const std::string& settings, const std::string& name) {
    const auto at = settings.find("  " + name + " = '");
    // A missing setting yields a readable value, so the comparison fails with a clear message.
    if (at == std::string::npos) return "(absent)";
    // Skips the two leading spaces and " = '" (six characters): for "  OMP_NUM_THREADS = '3'" the
    // result starts at 3.
    const auto from = at + name.size() + 6;
    return settings.substr(from, settings.find('\'', from) - from);
}

} // namespace

TEST(ThreadPolicy, ProgramsStartWithSleepingIdleThreadsAndTheThreadRule) {
    // With no variables set, the expected count is the physical core count capped at
    // kMaxDefaultThreads.
    const std::string cores = std::to_string(std::min(physicalCoreCount(), kMaxDefaultThreads));
    struct Case {
        std::string environment, wait, spin, threads;
    };
    // ONDREL_THREADS wins over OMP_NUM_THREADS, and an unparsable value falls back to the default.
    const Case cases[] = {
        {"", "PASSIVE", "0", cores},
        {"ONDREL_THREADS=3", "PASSIVE", "0", "3"},
        {"ONDREL_THREADS=3 OMP_NUM_THREADS=5", "PASSIVE", "0", "3"},
        {"OMP_NUM_THREADS=5", "PASSIVE", "0", "5"},
        {"ONDREL_THREADS=zero", "PASSIVE", "0", cores},
        {"OMP_WAIT_POLICY=ACTIVE", "ACTIVE", "30000000000", cores},
        {"GOMP_SPINCOUNT=1000", "PASSIVE", "1000", cores}, // libgomp shows an unset policy as PASSIVE
    };
    for (const auto& c : cases) {
        const std::string s = openMPSettings(c.environment);
        EXPECT_EQ(setting(s, "OMP_WAIT_POLICY"), c.wait) << c.environment << "\n" << s;
        EXPECT_EQ(setting(s, "GOMP_SPINCOUNT"), c.spin) << c.environment;
        EXPECT_EQ(setting(s, "OMP_NUM_THREADS"), c.threads) << c.environment;
        EXPECT_NE(s.find("coreml-run"), std::string::npos) << "the program itself ran: " << s;
    }
}

TEST(ThreadPolicy, ReadsThreadCountsStrictly) {
    EXPECT_EQ(threadCountFromEnvironment("4"), 4);
    EXPECT_EQ(threadCountFromEnvironment("1024"), 1024);
    // Surrounding spaces, trailing letters, zero and values above 1024 are all rejected.
    for (const char* bad : {"", "0", "-2", "1025", "4x", " 4", "four"}) EXPECT_EQ(threadCountFromEnvironment(bad), std::nullopt) << bad;
    EXPECT_GE(physicalCoreCount(), 1);
    EXPECT_LE(physicalCoreCount(), static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

TEST(ThreadPolicy, AModelsThreadCountHoldsForItsPredictionsOnly) {
    const int before = omp_get_max_threads();
    {
        const ThreadCountScope scope(2);
        EXPECT_EQ(omp_get_max_threads(), 2);
    }
    EXPECT_EQ(omp_get_max_threads(), before);
    {
        // With no count, the scope leaves OpenMP's count untouched.
        const ThreadCountScope none(std::nullopt);
        EXPECT_EQ(omp_get_max_threads(), before);
    }
}
