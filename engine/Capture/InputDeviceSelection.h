#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolvek::engine {

// Rules that turn the preferred microphones and the connected inputs into a choice.
namespace InputDeviceSelection {

// "--input <uid>" pairs, in order; none when a value is missing or begins with "--", or
// when any argument is "--inputs".
std::optional<std::vector<std::string>> preferredInputUIDs(const std::vector<std::string>& arguments);

} // namespace InputDeviceSelection

} // namespace tolvek::engine
