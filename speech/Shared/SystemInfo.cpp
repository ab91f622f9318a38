/*
 * Builds a one-line description of the Linux host from small system text files, uname and sysconf,
 * and reads this process's memory use from /proc. The file-based queries go through linesOf, which
 * turns an unreadable file into an empty stream, so a missing source ends as a missing value or a
 * fallback word, not an error. Nothing is cached: each call reads the sources again. The
 * once-per-process rule of logOnce is kept by SystemInfoReporter, which calls back into summary.
 */
#include "speech/Shared/SystemInfo.h"

#include "platform/io/FileInput.h"
#include "platform/text/AsciiText.h"
#include "speech/Shared/ModelFileLimits.h"
#include "speech/Shared/SystemInfoReporter.h"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace kelvane::SystemInfo {

namespace {

using tolvek::text::trimmed;

// The file's lines; none when it cannot be read (or is no regular file: never waited on).
std::istringstream linesOf(const std::string& path) {
    return std::istringstream(tolvek::io::readWholeFile(path, ModelFileLimits::systemFile).value_or(std::string()));
}

// The value of the first "key<sep>value" line of a file, trimmed; nothing when absent.
std::optional<std::string> fieldOf(const std::string& path, const std::string& key, char separator) {
    std::istringstream in = linesOf(path);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first separator splits the line, so a value may contain one itself: NAME="a=b"
        // gives a=b.
        const auto at = line.find(separator);
        if (at == std::string::npos || trimmed(std::string_view(line).substr(0, at)) != key) continue;
        std::string value(trimmed(std::string_view(line).substr(at + 1)));
        // The length check keeps a lone quote character from counting as both the opening and the
        // closing quote.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // An empty value does not end the search; a later line with the same key can still supply
        // one.
        if (!value.empty()) return value;
    }
    return std::nullopt;
}

std::optional<std::string> firstLine(const std::string& path) {
    std::istringstream in = linesOf(path);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    line = std::string(trimmed(line));
    return line.empty() ? std::nullopt : std::optional(line);
}

std::optional<std::uint64_t> statusKilobytes(const char* key) {
    const auto value = fieldOf("/proc/self/status", key, ':');
    if (!value) return std::nullopt;
    try {
        // stoull stops at the first character after the digits, so "5120 kB" reads as 5120 and
        // gives 5242880 bytes. Text with no leading number, or one too large, throws and becomes
        // nothing.
        return static_cast<std::uint64_t>(std::stoull(*value)) * 1024;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

long activeProcessorCount() {
    cpu_set_t set;
    // The affinity mask counts the CPUs the calling thread may run on, which can be fewer than are
    // online; the online count stands in when the mask cannot be read.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return sysconf(_SC_NPROCESSORS_ONLN);
}

} // namespace

std::string byteCountText(std::uint64_t bytes) {
    if (bytes == 0) return "Zero KB";
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    // The bound on unit keeps the index inside the table, whose last entry is EB.
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    // Kilobytes whole, megabytes to one decimal, larger units to two; no trailing zeros.
    const int decimals = unit == 0 ? 0 : (unit == 1 ? 1 : 2);
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string number = text;
    // Trimming needs a decimal point, or a whole "100" would shrink to "1". With one, "16.00"
    // loses both zeros and then the point, and "1.50" becomes "1.5".
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        if (number.back() == '.') number.pop_back();
    }
    return number + " " + units[unit];
}

std::string summary(const HostFiles& files) {
    // Zero-filled, so the release and machine texts are empty strings if uname fails.
    utsname host{};
    uname(&host);
    const std::string distribution = fieldOf(files.osRelease, "PRETTY_NAME", '=').value_or("unknown distribution");
    std::string chip = fieldOf(files.cpuInfo, "model name", ':').value_or("");
    if (chip.empty()) chip = firstLine(files.productName).value_or("UnknownChip");
    const auto pages = sysconf(_SC_PHYS_PAGES);
    const auto pageSize = sysconf(_SC_PAGESIZE);
    // sysconf reports failure as -1, which would turn into a huge unsigned number; such a result
    // counts as 0 and prints as "Zero KB".
    const std::uint64_t memory =
        pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) : 0;
    return std::string("Linux ") + host.release + " (" + distribution + "), arch=" + host.machine + ", chip=" + chip +
           ", cores=" + std::to_string(activeProcessorCount()) + "/" + std::to_string(sysconf(_SC_NPROCESSORS_CONF)) +
           ", mem=" + byteCountText(memory) + ", rosetta=false";
}

std::optional<std::uint64_t> currentResidentMemoryBytes() { return statusKilobytes("VmRSS"); }

std::optional<std::uint64_t> peakResidentMemoryBytes() { return statusKilobytes("VmHWM"); }

void logOnce(const AppLogger& logger) { SystemInfoReporter::shared().logIfNeeded(logger); }

} // namespace kelvane::SystemInfo
