#include "engine/Capture/InputDeviceSelection.h"

namespace tolvek::engine::InputDeviceSelection {

std::optional<std::vector<std::string>> preferredInputUIDs(const std::vector<std::string>& arguments) {
    std::vector<std::string> uids;
    for (std::size_t i = 0; i < arguments.size();) {
        const std::string& word = arguments[i];
        if (word == "--inputs") return std::nullopt;
        if (word == "--input") {
            if (i + 1 >= arguments.size() || arguments[i + 1].rfind("--", 0) == 0) return std::nullopt;
            uids.push_back(arguments[i + 1]);
            i += 2;
            continue;
        }
        ++i;
    }
    return uids;
}

} // namespace tolvek::engine::InputDeviceSelection
