#pragma once

#include "speech/Shared/AppLogger.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace kelvane::vocabtest {

// Warning (and higher) lines of the package as "<category>: <message>" while it lives.
class LogLines {
public:
    LogLines() {
        AppLogger::setSystemLogWriter([this](int, const std::string&, const std::string& category, std::string_view message) {
            std::lock_guard lock(mutex_);
            lines_.push_back(category + ": " + std::string(message));
        });
    }
    ~LogLines() { AppLogger::setSystemLogWriter({}); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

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
