#pragma once

#include <string_view>

namespace tolvek::engine {

// The 18 lines of the usage text, each ending in a line feed.
extern const std::string_view usageText;

// Writes the usage text to standard error in one write and ends the process with status 2.
[[noreturn]] void usage();

} // namespace tolvek::engine
