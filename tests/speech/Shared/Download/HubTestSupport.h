/*
 * Gives the download tests a controlled world: environment variables, log output, retry waits and
 * the hub address are replaced for a test and put back afterwards. HubTest combines these pieces
 * with a fake hub and a scratch folder, while the scopes and helpers also work without it. Since
 * the replaced state belongs to the whole process, the clean-up has to run before the next test
 * starts.
 */
#pragma once

#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/HFClient.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Download/RetryPolicy.h"
#include "tests/support/FakeHub.h"
#include "tests/support/FileText.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::hubtest {

namespace fs = std::filesystem;
using tolvek::testing::FakeHub;

// Sets (or unsets) an environment variable for the lifetime of the scope.
class EnvironmentScope {
public:
    EnvironmentScope(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        // The old value is copied before the change, because setenv may invalidate the pointer
        // getenv returned.
        if (const char* old = std::getenv(name_.c_str())) saved_ = old;
        if (value) {
            setenv(name_.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ~EnvironmentScope() {
        if (saved_) {
            setenv(name_.c_str(), saved_->c_str(), 1);
        } else {
            // Unset is restored as unset, since an empty token variable means something else to
            // the client.
            unsetenv(name_.c_str());
        }
    }
    EnvironmentScope(const EnvironmentScope&) = delete;
    EnvironmentScope& operator=(const EnvironmentScope&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

// Warning and error lines of the package while the capture lives.
class LogCapture {
public:
    LogCapture() {
        // The callback holds this, so the destructor must remove it. That clears the writer
        // instead of restoring an earlier one, so captures do not nest.
        AppLogger::setSystemLogWriter([this](int, const std::string&, const std::string& category, std::string_view message) {
            std::lock_guard lock(mutex_);
            lines_.push_back(category + ": " + std::string(message));
        });
    }
    ~LogCapture() { AppLogger::setSystemLogWriter({}); }

    std::vector<std::string> lines() const {
        // Copies under the lock, so a caller can go through the lines while others are still being
        // logged.
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(const std::string& text) const {
        for (const auto& line : lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The DownloadError an action throws (a test failure when it throws none).
template <class Action>
DownloadError downloadError(Action&& action) {
    try {
        action();
    } catch (const DownloadError& error) {
        return error;
    }
    // Not fatal, because a function that returns a value cannot use FAIL(). Other exception types
    // pass through to the test.
    ADD_FAILURE() << "no DownloadError";
    return DownloadError::invalidResponse();
}

using tolvek::testing::readFile;

inline void writeFile(const fs::path& path, const std::string& content) {
    // An ofstream creates no folders, so the parents come first.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A fake hub the package points at, a scratch folder, no token, online, and a retry
// sleeper that records the waits instead of sleeping.
class HubTest : public ::testing::Test {
protected:
    void SetUp() override {
        ModelRegistry::resetForTesting();
        // The hub is a member and so already exists here; its address is known before the first
        // request.
        ModelRegistry::setBaseURL(hub.baseUrl());
        HFClient::setOfflineMode(false);
        RetryPolicy::setSleeper([this](double seconds) {
            std::lock_guard lock(sleepMutex_);
            sleeps_.push_back(seconds);
        });
    }
    void TearDown() override {
        // The sleeper refers to this fixture and must be gone before the fixture is destroyed.
        RetryPolicy::setSleeper({});
        HFClient::setOfflineMode(false);
        ModelRegistry::resetForTesting();
    }

    std::vector<double> sleeps() const {
        std::lock_guard lock(sleepMutex_);
        return sleeps_;
    }
    fs::path root() const { return fs::path(scratch.path()); }

    FakeHub hub;
    tolvek::testing::TempDir scratch;
    EnvironmentScope token{"HF_TOKEN", std::nullopt};
    EnvironmentScope hubToken{"HUGGING_FACE_HUB_TOKEN", std::nullopt};
    EnvironmentScope apiToken{"HUGGINGFACEHUB_API_TOKEN", std::nullopt};

private:
    mutable std::mutex sleepMutex_;
    std::vector<double> sleeps_;
};

} // namespace kelvane::hubtest
