/*
 * Gives Supertonic3 tests two ways to observe a call: through the error it throws and through the
 * lines it logs. A failure comes back as a kind and a text to compare, while log lines pass
 * through the AppLogger observer into a list kept under a mutex. The observer points at one
 * LogLines object from its constructor to its destructor, which installs an empty one, so only one
 * object should live at a time.
 */
#pragma once

#include "speech/Shared/AppLogger.h"
#include "speech/TTS/Supertonic3/Supertonic3Error.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kelvane::testing {

// The kind and text of the Supertonic3Error a call throws.
inline std::pair<Supertonic3Error::Kind, std::string> supertonic3Failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const Supertonic3Error& error) {
        return {error.kind(), error.what()};
    } catch (const std::exception& error) {
        ADD_FAILURE() << "another error: " << error.what();
        // The kind is only a filler for the return type; the failure recorded above already fails
        // the test, even one that expects emptyText.
        return {Supertonic3Error::Kind::emptyText, error.what()};
    }
    ADD_FAILURE() << "nothing thrown";
    return {Supertonic3Error::Kind::emptyText, ""};
}

// Every line a set of categories logs while it lives.
class LogLines {
public:
    explicit LogLines(std::vector<std::string> categories) : categories_(std::move(categories)) {
        AppLogger::setMessageObserver([this](AppLogger::Level level, const std::string& category, std::string_view message) {
            // The loop does not stop at a match, so a category listed twice records its lines
            // twice.
            for (const auto& wanted : categories_)
                if (wanted == category) {
                    std::lock_guard lock(mutex_);
                    lines_.push_back({level, std::string(message)});
                }
        });
    }
    ~LogLines() { AppLogger::setMessageObserver({}); }

    struct Line {
        AppLogger::Level level;
        std::string text;
    };
    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> at(AppLogger::Level level) const {
        std::vector<std::string> out;
        // The lock is taken inside lines(); holding it here too would lock a non-recursive mutex
        // twice.
        for (const auto& line : lines())
            if (line.level == level) out.push_back(line.text);
        return out;
    }

private:
    std::vector<std::string> categories_;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

} // namespace kelvane::testing
