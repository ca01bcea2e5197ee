// A one-line description of the host for diagnostics, and the process's resident memory. On Linux
// the values come from /proc (cpuinfo, meminfo, sys/kernel/osrelease, self/status); the /proc root
// can be given so that tests read a prepared folder. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace solvane {

class AppLogger;

namespace SystemInfo {

#if defined(__APPLE__) && defined(__aarch64__)
inline constexpr bool isAppleSilicon = true;
#else
inline constexpr bool isAppleSilicon = false;
#endif
#if defined(__APPLE__) && defined(__x86_64__)
inline constexpr bool isIntelMac = true;
#else
inline constexpr bool isIntelMac = false;
#endif

// "Linux <release>, arch=<build architecture>, chip=<processor model>, cores=<online>/<configured>,
// mem=<physical memory>, rosetta=false". The release is /proc/sys/kernel/osrelease (else uname);
// the chip is the first "model name" of /proc/cpuinfo, else /proc/device-tree/model, else
// "UnknownChip"; cores are the online and configured processor counts; memory is MemTotal of
// /proc/meminfo in binary units (else the physical page count).
std::string summary();
std::string summary(const std::filesystem::path& procRoot);

// Logs "Host environment: <summary>" at info level the first time it is called in the process.
void logOnce(const AppLogger& logger);

// VmRSS and VmHWM of <procRoot>/self/status in bytes; nothing when they cannot be read.
std::optional<std::uint64_t> currentResidentMemoryBytes(const std::filesystem::path& procRoot = "/proc");
std::optional<std::uint64_t> peakResidentMemoryBytes(const std::filesystem::path& procRoot = "/proc");

// A byte count in binary units (1 KB = 1024 bytes): "Zero KB", "1 byte", "512 bytes", "12 KB",
// "1.5 MB", "23.54 GB"; 0 fraction digits for KB, 1 for MB, 2 above, trailing zeros dropped.
std::string formatBinaryByteCount(std::uint64_t bytes);

} // namespace SystemInfo

// Makes the host line appear in the log once per process, whichever logger asks first.
class SystemInfoReporter {
public:
    static SystemInfoReporter& shared();

    // Logs the host line through `logger` unless it was already logged; true when it logged now.
    bool logOnce(const AppLogger& logger);

private:
    std::mutex mutex_;
    bool didLog_ = false;
};

} // namespace solvane
