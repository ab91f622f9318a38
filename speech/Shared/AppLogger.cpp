#include "speech/Shared/AppLogger.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <syslog.h>
#include <unistd.h>
#include <utility>

namespace kelvane {

namespace {

std::mutex& settingsMutex() {
    static std::mutex mutex;
    return mutex;
}

// An installed observer with the number of its calls in flight, so that replacing it can
// wait for them: the observer usually writes into an object that dies once it is removed.
struct ObserverSlot {
    explicit ObserverSlot(AppLogger::MessageObserver observer) : observer(std::move(observer)) {}
    const AppLogger::MessageObserver observer;
    std::atomic<int> calls{0};
};

std::shared_ptr<ObserverSlot>& messageObserverStorage() {
    static std::shared_ptr<ObserverSlot> slot;
    return slot;
}

// Calls of an observer running on this thread: an observer that replaces the observer must
// not wait for its own call.
thread_local int observerCallsOnThisThread = 0;

// Lets messages skip the lock while no observer is installed.
std::atomic<bool>& messageObserverInstalled() {
    static std::atomic<bool> installed{false};
    return installed;
}

std::string& defaultSubsystemStorage() {
    static std::string value = "com.drevani";
    return value;
}

AppLogger::SystemLogWriter& systemLogWriterStorage() {
    static AppLogger::SystemLogWriter writer;
    return writer;
}

void writeToSyslog(int priority, const std::string& subsystem, const std::string& category, std::string_view message) {
    // syslog(3) has no subsystem or category fields; they lead the text instead.
    syslog(priority, "[%s] [%s] %.*s", subsystem.c_str(), category.c_str(), static_cast<int>(message.size()), message.data());
}

// Only warnings and above reach the system log; the lower levels have no system-log type
// here at all.
std::optional<int> systemLogPriority(AppLogger::Level level) {
    switch (level) {
    case AppLogger::Level::warning:
    case AppLogger::Level::error: return LOG_ERR;
    case AppLogger::Level::fault: return LOG_CRIT;
    default: return std::nullopt;
    }
}

const char* levelWord(AppLogger::Level level) {
    switch (level) {
    case AppLogger::Level::warning: return "WARN";
    case AppLogger::Level::error: return "ERROR";
    case AppLogger::Level::fault: return "FAULT";
    default: return nullptr;
    }
}

std::string currentTimeText() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(now.tv_nsec / 1000000));
    return text;
}

} // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int rawValue) {
    if (rawValue < 0 || rawValue > 5) return std::nullopt;
    return static_cast<Level>(rawValue);
}

std::string AppLogger::defaultSubsystem() {
    std::lock_guard lock(settingsMutex());
    return defaultSubsystemStorage();
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
    std::lock_guard lock(settingsMutex());
    defaultSubsystemStorage() = std::move(subsystem);
}

void AppLogger::setSystemLogWriter(SystemLogWriter writer) {
    std::lock_guard lock(settingsMutex());
    systemLogWriterStorage() = std::move(writer);
}

AppLogger::AppLogger(std::string category) : subsystem_(defaultSubsystem()), category_(std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category) : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

std::string AppLogger::consoleLine(Level level, std::string_view timeText, std::string_view category, std::string_view message) {
    const char* word = levelWord(level);
    if (!word) return {};
    std::string line;
    line.reserve(timeText.size() + category.size() + message.size() + 32);
    line.append("[").append(timeText).append("] [").append(word).append("] [Kelvane.");
    line.append(category).append("] ").append(message).append("\n");
    return line;
}

void AppLogger::setMessageObserver(MessageObserver observer) {
    std::shared_ptr<ObserverSlot> previous;
    {
        std::lock_guard lock(settingsMutex());
        messageObserverInstalled() = static_cast<bool>(observer);
        previous = std::exchange(messageObserverStorage(), observer ? std::make_shared<ObserverSlot>(std::move(observer)) : nullptr);
    }
    if (!previous || observerCallsOnThisThread > 0) return;
    // No call can start on the previous observer now; wait for those already running.
    for (int calls = previous->calls.load(); calls != 0; calls = previous->calls.load()) previous->calls.wait(calls);
}

void AppLogger::log(Level level, std::string_view message) const {
    if (messageObserverInstalled()) {
        std::shared_ptr<ObserverSlot> slot;
        {
            std::lock_guard lock(settingsMutex());
            slot = messageObserverStorage();
            if (slot) slot->calls.fetch_add(1);
        }
        if (slot) {
            struct Finished {
                ObserverSlot& slot;
                ~Finished() {
                    --observerCallsOnThisThread;
                    slot.calls.fetch_sub(1);
                    slot.calls.notify_all();
                }
            } finished{*slot};
            ++observerCallsOnThisThread;
            slot->observer(level, category_, message);
        }
    }
    if (auto priority = systemLogPriority(level)) {
        SystemLogWriter writer;
        {
            std::lock_guard lock(settingsMutex());
            writer = systemLogWriterStorage();
        }
        if (writer) {
            writer(*priority, subsystem_, category_, message);
        } else if (setlogmask(0) & LOG_MASK(*priority)) {
            writeToSyslog(*priority, subsystem_, category_, message);
        }
        logToConsoleSynchronously(level, category_, message);
    }
}

void AppLogger::logToConsoleSynchronously(Level level, std::string_view category, std::string_view message) {
    const std::string line = consoleLine(level, currentTimeText(), category, message);
    // The whole line goes in one write so lines of concurrent callers never interleave.
    // A failed write drops the line: standard output is the engine's event channel and
    // must never carry anything else.
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (written == 0) return;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace kelvane
