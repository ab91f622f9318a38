#pragma once

#include "app/bridge/CommandRegistry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Reading a call's named arguments; a missing or mistyped one throws with the shell's
// invalid-arguments message, which names the argument, the command and the reason.
namespace tolvek::app::Arguments {

std::string string(const Call& call, const std::string& name);
std::optional<std::string> optionalString(const Call& call, const std::string& name);
uint64_t unsignedInteger(const Call& call, const std::string& name);
int64_t integer(const Call& call, const std::string& name, std::optional<int64_t> fallback = std::nullopt);
std::optional<double> optionalNumber(const Call& call, const std::string& name);
bool flag(const Call& call, const std::string& name, bool fallback = false); // absent or null: fallback
std::vector<std::string> stringList(const Call& call, const std::string& name);
// A list of byte values (0-255), as the pages send binary data.
std::string bytes(const Call& call, const std::string& name);
const nlohmann::json& value(const Call& call, const std::string& name); // any JSON, null when absent
// The canonical path the access check settled for a path argument.
std::string checkedPath(const Call& call, const std::string& name = "path");

} // namespace tolvek::app::Arguments
