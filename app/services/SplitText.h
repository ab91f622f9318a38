#pragma once

#include <string_view>
#include <vector>

namespace tolvek::app {

// The parts of `text` between `delimiter`s, empty ones included ("a//b" -> a, "", b).
std::vector<std::string_view> splitText(std::string_view text, char delimiter);

} // namespace tolvek::app
