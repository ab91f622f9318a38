#pragma once

#include "app/bridge/CommandRegistry.h"

#include <cstdint>
#include <optional>
#include <string>

// Reading a call's named arguments; a missing or mistyped one throws with the shell's
// invalid-arguments message, which names the argument, the command and the reason.
namespace tolvek::app::Arguments {

std::string string(const Call& call, const std::string& name);
std::optional<std::string> optionalString(const Call& call, const std::string& name);
uint64_t unsignedInteger(const Call& call, const std::string& name);
const nlohmann::json& value(const Call& call, const std::string& name);  // any JSON, null when absent

} // namespace tolvek::app::Arguments
