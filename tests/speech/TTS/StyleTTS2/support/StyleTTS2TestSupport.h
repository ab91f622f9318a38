#pragma once

#include "speech/Shared/AppLogger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace kelvane::testing {

// Every message of the package at every level, and what reaches the system log, while the
// capture lives; standard error is captured as well.
class AllLogs {
public:
    AllLogs() {
        AppLogger::setMessageObserver([this](AppLogger::Level, const std::string& category, std::string_view message) {
            std::lock_guard lock(mutex_);
            lines_.push_back(category + ": " + std::string(message));
        });
        AppLogger::setSystemLogWriter([this](int, const std::string&, const std::string& category, std::string_view message) {
            std::lock_guard lock(mutex_);
            lines_.push_back("syslog " + category + ": " + std::string(message));
        });
        ::testing::internal::CaptureStderr();
    }
    ~AllLogs() {
        finish();
        AppLogger::setMessageObserver({});
        AppLogger::setSystemLogWriter({});
    }
    AllLogs(const AllLogs&) = delete;
    AllLogs& operator=(const AllLogs&) = delete;

    // Stops capturing standard error (once) and returns every line seen so far.
    std::vector<std::string> lines() {
        finish();
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(const std::string& text) {
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

private:
    void finish() {
        if (stderrDone_) return;
        stderrDone_ = true;
        const std::string err = ::testing::internal::GetCapturedStderr();
        std::lock_guard lock(mutex_);
        lines_.push_back("stderr: " + err);
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
    bool stderrDone_ = false;
};

} // namespace kelvane::testing
