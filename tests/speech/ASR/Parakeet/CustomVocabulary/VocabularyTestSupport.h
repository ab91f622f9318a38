#pragma once

#include "tests/speech/Shared/Download/HubTestSupport.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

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

// Runs Python 3 (found on PATH) with `script`, which finds the file to write in sys.argv[1]:
// fixtures written by the very library that people write them with.
inline void writeWithPython(const std::filesystem::path& file, const std::string& script) {
    std::string python = "python3";
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (!rest.empty()) {
            const std::size_t colon = std::min(rest.find(':'), rest.size());
            const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / "python3";
            if (colon > 0 && ::access(candidate.c_str(), X_OK) == 0) {
                python = candidate.string();
                break;
            }
            rest.remove_prefix(std::min(colon + 1, rest.size()));
        }
    }
    const auto made = tolvek::testing::runProcess(python, {"-c", "import sys\n" + script, file.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
}

} // namespace kelvane::vocabtest
