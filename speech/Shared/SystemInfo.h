#pragma once

#include "speech/Shared/AppLogger.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kelvane {

// Stateless queries about the host; callable from any thread.
namespace SystemInfo {

// The processor family of the build: this is never an Apple machine.
constexpr bool isAppleSilicon() { return false; }
constexpr bool isIntelMac() { return false; }

// Where the host description reads from; tests point these at fixture files.
struct HostFiles {
    std::string cpuInfo = "/proc/cpuinfo";
    std::string productName = "/sys/class/dmi/id/product_name";
    std::string osRelease = "/etc/os-release";
};

// One line: "Linux <kernel release> (<distribution>), arch=<machine>, chip=<CPU model>,
// cores=<active>/<configured>, mem=<physical memory>, rosetta=false". The chip falls back
// to the machine's product name, then "UnknownChip".
std::string summary(const HostFiles& files = {});

// Byte counts as the host description words them, in powers of 1024: "16 GB", "1.5 MB".
std::string byteCountText(std::uint64_t bytes);

// Resident size of this process and its peak, in bytes; nothing when unreadable.
std::optional<std::uint64_t> currentResidentMemoryBytes();
std::optional<std::uint64_t> peakResidentMemoryBytes();

// Writes the host description through `logger` once per process.
void logOnce(const AppLogger& logger);

} // namespace SystemInfo

} // namespace kelvane
