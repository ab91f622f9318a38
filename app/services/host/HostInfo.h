#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace tolvek::app {

// What problem reports and diagnostics tell about the machine:
// {os: PRETTY_NAME of os-release, osVersion: its VERSION_ID, kernel, architecture,
// cpu: the processor's model name}; a value that cannot be read is null.
nlohmann::json hostInfo(const std::string& osReleaseFile = "/etc/os-release", const std::string& cpuInfoFile = "/proc/cpuinfo");

} // namespace tolvek::app
