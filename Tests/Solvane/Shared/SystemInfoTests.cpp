/*
 * Checks SystemInfo. It reads a proc-style root, either a given folder or the real one, to build a
 * one-line summary: the kernel release, the chip from cpuinfo's first model name, else the
 * device-tree model, else UnknownChip, online and configured core counts, and memory from
 * MemTotal. It also reads resident and peak memory from self/status and formats byte counts in
 * binary units. The tests write fake files into a temporary folder. SystemInfoReporter logs the
 * summary once per reporter.
 */
#include "Solvane/Shared/SystemInfo.hpp"

#include "Solvane/Shared/AppLogger.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>

using namespace solvane;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& contents) {
    fs::create_directories(path.parent_path());
    // Binary mode writes the contents exactly, embedded NUL included.
    std::ofstream(path, std::ios::binary) << contents;
}

std::string cores() {
    // Core counts come from the live host, not from the fake folder, so the expected text is built
    // the same way.
    return std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + "/" + std::to_string(sysconf(_SC_NPROCESSORS_CONF));
}

} // namespace

TEST(SystemInfo, SummaryFromFakeProc) {
    foundation::ScopedTemporaryDirectory proc("proc");
    write(proc.path() / "sys/kernel/osrelease", "6.1.0-18-amd64\n");
    write(proc.path() / "cpuinfo",
          "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7B13 64-Core Processor\n\n"
          "processor\t: 1\nmodel name\t: Other\n");
    // 24682156 kB × 1024 = 25274527744 bytes, shown as "23.54 GB".
    write(proc.path() / "meminfo", "MemTotal:       24682156 kB\nMemFree:         1000 kB\n");
    // Only the first processor's model name is used; the second block's "Other" is ignored.
    EXPECT_EQ(SystemInfo::summary(proc.path()), "Linux 6.1.0-18-amd64, arch=x86_64, chip=AMD EPYC 7B13 64-Core Processor, "
                                                "cores=" + cores() + ", mem=23.54 GB, rosetta=false");

    // No model name: the device-tree model (NUL-terminated, invalid UTF-8 repaired); then UnknownChip.
    write(proc.path() / "cpuinfo", "processor\t: 0\nCPU implementer\t: 0x41\n");
    // The length 16 keeps the NUL and the bytes after it. The summary stops at the NUL and
    // replaces the invalid byte with the replacement character.
    write(proc.path() / "device-tree/model", std::string("Board \xFF v2\0junk", 16));
    EXPECT_NE(SystemInfo::summary(proc.path()).find(", chip=Board \xEF\xBF\xBD v2, cores="), std::string::npos);
    fs::remove(proc.path() / "device-tree/model");
    EXPECT_NE(SystemInfo::summary(proc.path()).find(", chip=UnknownChip, cores="), std::string::npos);
}

TEST(SystemInfo, SummaryOfThisHost) {
    const std::string line = SystemInfo::summary();
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(Linux \S+, arch=\w+, chip=.+, cores=\d+/\d+, mem=[\d.]+ [KMGTP]B, rosetta=false)")))
        << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_FALSE(SystemInfo::isAppleSilicon);
}

TEST(SystemInfo, BinaryByteCounts) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "Zero KB"},         {1, "1 byte"},         {1023, "1023 bytes"},
        {1024, "1 KB"},         {1536, "2 KB"},        {1572864, "1.5 MB"},
        {1048576, "1 MB"},      {25274527744ULL, "23.54 GB"}, {17179869184ULL, "16 GB"},
        {1099511627776ULL, "1 TB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(SystemInfo::formatBinaryByteCount(bytes), text) << bytes;
}

TEST(SystemInfo, ResidentMemory) {
    foundation::ScopedTemporaryDirectory proc("proc");
    // No status file gives no value.
    EXPECT_EQ(SystemInfo::currentResidentMemoryBytes(proc.path()), std::nullopt);
    // Values are in kB and are multiplied by 1024.
    write(proc.path() / "self/status", "Name:\ttest\nVmHWM:\t    2048 kB\nVmRSS:\t    1024 kB\n");
    EXPECT_EQ(SystemInfo::currentResidentMemoryBytes(proc.path()), 1024u * 1024u);
    EXPECT_EQ(SystemInfo::peakResidentMemoryBytes(proc.path()), 2048u * 1024u);
    // A value that is not a number gives no value rather than zero.
    write(proc.path() / "self/status", "VmRSS:\tlots\n");
    EXPECT_EQ(SystemInfo::currentResidentMemoryBytes(proc.path()), std::nullopt);

    const auto current = SystemInfo::currentResidentMemoryBytes();
    const auto peak = SystemInfo::peakResidentMemoryBytes();
    ASSERT_TRUE(current && peak);
    EXPECT_GT(*current, 0u);
    // The high-water mark is never below the current resident size.
    EXPECT_GE(*peak, *current);
}

TEST(SystemInfoReporter, LogsOncePerReporter) {
    SystemInfoReporter reporter;
    EXPECT_TRUE(reporter.logOnce(AppLogger("ModelHub")));
    // The second call logs nothing, even with another logger.
    EXPECT_FALSE(reporter.logOnce(AppLogger("Other")));
}
