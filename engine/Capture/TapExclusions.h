#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolvek::engine {

// The applications the system-audio tap leaves out.
struct TapExclusions {
    // "--exclude <bundle-id>" values in the order given; none when a value is missing,
    // empty or begins with "--".
    static std::optional<std::vector<std::string>> arguments(const std::vector<std::string>& words);
};

} // namespace tolvek::engine
