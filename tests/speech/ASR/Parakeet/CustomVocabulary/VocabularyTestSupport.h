#pragma once

#include "tests/speech/Shared/Download/HubTestSupport.h"

#include <string>

namespace kelvane::vocabtest {

// Warning (and higher) lines of the package as "<category>: <message>" while it lives.
using LogLines = hubtest::LogCapture;
using hubtest::writeFile;

// The what() of the exception an action throws, or "no error".
template <class Action>
std::string errorOf(Action&& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

} // namespace kelvane::vocabtest
