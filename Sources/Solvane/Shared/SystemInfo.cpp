/*
 * Builds the host summary line from files under a /proc root, falling back to uname and sysconf
 * when a file is missing or unreadable, and reads the process's resident memory from self/status.
 * Small helpers read whole files, trim ASCII white space, pick the first "key: value" line and
 * turn "<n> kB" values into bytes. osRelease, chip and physicalMemory combine these helpers with
 * their fallbacks, and summary joins their results. SystemInfoReporter guards a one-time flag with
 * a mutex so the summary is logged once per process.
 */
#include "Solvane/Shared/SystemInfo.hpp"

#include "Solvane/Shared/AppLogger.hpp"

#include <unicode/unistr.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace solvane {
namespace {

#if defined(__x86_64__)
// The architecture is fixed at build time from compiler macros, not read from the running host.
constexpr const char* kArchitecture = "x86_64";
#elif defined(__aarch64__) && defined(__APPLE__)
constexpr const char* kArchitecture = "arm64";
#elif defined(__aarch64__)
constexpr const char* kArchitecture = "aarch64";
#else
constexpr const char* kArchitecture = "unknown";
#endif

// Binary mode keeps every byte as it is. The result is none when the file cannot be opened or a
// read error occurs; reaching end of file alone is not an error.
std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return std::nullopt;
    return contents;
}

std::string trim(std::string_view text) {
    // The byte is passed as unsigned char because passing a negative char (bytes 0x80 to 0xFF) to
    // isspace is undefined.
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// Text up to its first NUL byte, with invalid UTF-8 replaced by U+FFFD; nothing when empty.
std::optional<std::string> cleanText(std::string_view raw) {
    // Cutting at the first NUL and then trimming turns "abc\n\0junk" into "abc".
    const std::string text = trim(raw.substr(0, raw.find('\0')));
    if (text.empty()) return std::nullopt;
    std::string repaired;
    // ICU decodes the UTF-8, putting U+FFFD in place of each ill-formed sequence, and encodes it
    // back to UTF-8.
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))).toUTF8String(repaired);
    return repaired;
}

// The value of the first "key: value" line with this key (cpuinfo, meminfo and status files).
std::optional<std::string> fieldValue(const std::string& contents, std::string_view key) {
    std::istringstream lines(contents);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        // Both the key side and the value side are trimmed, so the line "model name\t: X" matches
        // "model name" and yields "X".
        if (colon == std::string::npos || trim(std::string_view(line).substr(0, colon)) != key) continue;
        return trim(std::string_view(line).substr(colon + 1));
    }
    return std::nullopt;
}

// A "<number> kB" field in bytes.
std::optional<std::uint64_t> kilobyteField(const std::filesystem::path& file, std::string_view key) {
    const auto contents = readFile(file);
    if (!contents) return std::nullopt;
    const auto value = fieldValue(*contents, key);
    if (!value) return std::nullopt;
    std::uint64_t kilobytes = 0;
    const auto result = std::from_chars(value->data(), value->data() + value->size(), kilobytes);
    // from_chars stops at the first non-digit, and the rest must trim to exactly "kB". So "16384
    // kB" gives 16384 * 1024 = 16777216 bytes, while "16384" or "abc kB" gives none.
    if (result.ec != std::errc() || trim(std::string_view(result.ptr, value->data() + value->size() - result.ptr)) != "kB") {
        return std::nullopt;
    }
    return kilobytes * 1024;
}

std::string osRelease(const std::filesystem::path& procRoot) {
    if (const auto release = readFile(procRoot / "sys/kernel/osrelease")) {
        if (auto text = cleanText(*release)) return *text;
    }
    utsname names{};
    // uname is used only when the /proc file is absent or blank.
    if (uname(&names) == 0) return names.release;
    return "unknown";
}

std::string chip(const std::filesystem::path& procRoot) {
    if (const auto cpuinfo = readFile(procRoot / "cpuinfo")) {
        if (const auto model = fieldValue(*cpuinfo, "model name")) {
            if (auto text = cleanText(*model)) return *text;
        }
    }
    if (const auto model = readFile(procRoot / "device-tree/model")) {
        if (auto text = cleanText(*model)) return *text;
    }
    return "UnknownChip";
}

std::uint64_t physicalMemory(const std::filesystem::path& procRoot) {
    if (const auto total = kilobyteField(procRoot / "meminfo", "MemTotal")) return *total;
    // sysconf returns -1 when a value is unknown, so both values must be positive; otherwise the
    // memory is 0, which formats as "Zero KB".
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) : 0;
}

} // namespace

std::string SystemInfo::formatBinaryByteCount(std::uint64_t bytes) {
    if (bytes == 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    // Divides until the value is below 1024 or EB is reached. For example, 1610612736 bytes
    // becomes 1572864 KB, then 1536 MB, then 1.5 with unit 2 (GB).
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    // GB takes two digits, so 1.5 prints as "1.50", and the strip below turns it into "1.5 GB".
    const int digits = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    std::string number = text;
    // Zeros are stripped only after a point, so a KB value of "10" keeps its zero.
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        if (number.back() == '.') number.pop_back();
    }
    return number + " " + units[unit];
}

std::string SystemInfo::summary() { return summary("/proc"); }

std::string SystemInfo::summary(const std::filesystem::path& procRoot) {
    // A count that sysconf cannot give appears as "-1" in the line.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const long configured = sysconf(_SC_NPROCESSORS_CONF);
    return "Linux " + osRelease(procRoot) + ", arch=" + kArchitecture + ", chip=" + chip(procRoot) +
           ", cores=" + std::to_string(online) + "/" + std::to_string(configured) +
           ", mem=" + formatBinaryByteCount(physicalMemory(procRoot)) + ", rosetta=false";
}

// Delegates to the process-wide reporter so every logger shares one flag.
void SystemInfo::logOnce(const AppLogger& logger) { SystemInfoReporter::shared().logOnce(logger); }

std::optional<std::uint64_t> SystemInfo::currentResidentMemoryBytes(const std::filesystem::path& procRoot) {
    return kilobyteField(procRoot / "self/status", "VmRSS");
}

std::optional<std::uint64_t> SystemInfo::peakResidentMemoryBytes(const std::filesystem::path& procRoot) {
    return kilobyteField(procRoot / "self/status", "VmHWM");
}

SystemInfoReporter& SystemInfoReporter::shared() {
    // The language makes sure a function-local static is initialized exactly once, even when first
    // calls happen at the same time.
    static SystemInfoReporter reporter;
    return reporter;
}

bool SystemInfoReporter::logOnce(const AppLogger& logger) {
    std::lock_guard lock(mutex_);
    // The flag is set under the lock before logging, so concurrent callers return false. summary()
    // runs while the lock is held.
    if (didLog_) return false;
    didLog_ = true;
    logger.info("Host environment: " + SystemInfo::summary());
    return true;
}

} // namespace solvane
