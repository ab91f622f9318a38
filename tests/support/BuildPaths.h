#pragma once

#include <string>

namespace tolvek::testing {

// Where this build's sources and outputs are. Only the one generated file that defines
// these holds the paths, so every other compile is the same in any checkout and a compiler
// cache shares it between checkouts.
const std::string& sourceDir(); // the source tree
const std::string& binaryDir(); // the build tree

} // namespace tolvek::testing
