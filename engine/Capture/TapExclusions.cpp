#include "engine/Capture/TapExclusions.h"

namespace tolvek::engine {

std::optional<std::vector<std::string>> TapExclusions::arguments(const std::vector<std::string>& words) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < words.size();) {
        if (words[i] == "--exclude") {
            if (i + 1 >= words.size() || words[i + 1].empty() || words[i + 1].rfind("--", 0) == 0) return std::nullopt;
            ids.push_back(words[i + 1]);
            i += 2;
            continue;
        }
        ++i;
    }
    return ids;
}

} // namespace tolvek::engine
