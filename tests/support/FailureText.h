#pragma once

#include <exception>
#include <functional>
#include <string>

namespace kelvane::testing {

// The description of what `run` throws, or "" when it returns.
inline std::string failureText(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

} // namespace kelvane::testing
