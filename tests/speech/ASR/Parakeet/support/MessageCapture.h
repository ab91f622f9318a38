/*
 * Collects log messages for a test by installing itself as the logger's observer for its lifetime.
 * Messages of other categories are dropped, and a mutex guards the list so that logging and
 * reading may happen on different threads. The destructor clears the observer instead of restoring
 * an earlier one, so captures must not overlap.
 */
#pragma once

#include "speech/Shared/AppLogger.h"

#include <mutex>
#include <string>
#include <vector>

namespace kelvane::testing {

// The messages of one logger category, at every level, while it lives.
class MessageCapture {
public:
    explicit MessageCapture(std::string category) : category_(std::move(category)) {
        // The callback holds `this`, which is why the class can't be copied.
        AppLogger::setMessageObserver([this](AppLogger::Level level, const std::string& category, std::string_view message) {
            if (category != category_) return;
            std::lock_guard lock(mutex_);
            messages_.push_back({level, std::string(message)});
        });
    }
    ~MessageCapture() { AppLogger::setMessageObserver({}); }
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    struct Message {
        AppLogger::Level level;
        std::string text;
    };
    std::vector<Message> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // The texts that begin with `prefix`, in order.
    std::vector<std::string> startingWith(const std::string& prefix) const {
        std::vector<std::string> found;
        // messages() takes the lock and returns a copy; locking here as well would deadlock.
        for (const auto& message : messages())
            if (message.text.starts_with(prefix)) found.push_back(message.text);
        return found;
    }

private:
    std::string category_;
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
};

} // namespace kelvane::testing
