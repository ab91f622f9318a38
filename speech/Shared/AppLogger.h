#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// The package's one logger. Each component holds its own, named after itself by
// `category`. Every message goes to the system log side; warnings, errors and faults are
// also written at once as one line on standard error:
//
//   "[HH:mm:ss.SSS] [WARN] [Kelvane.<category>] message\n"
//
// Standard output is the engine's event channel, so nothing here ever writes to it. The
// system log side is syslog(3), and only for warnings and above: messages can hold user
// text (file names, transcripts), and syslog keeps them in the clear.
//
// A small value, freely copied and immutable after construction; safe from any thread.
class AppLogger {
public:
    enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

    // The level of a raw value, or nothing outside 0...5.
    static std::optional<Level> levelFromRawValue(int rawValue);

    // Process-wide subsystem of loggers built by category alone, read at construction.
    // Initially "com.drevani".
    static std::string defaultSubsystem();
    static void setDefaultSubsystem(std::string subsystem);

    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    void debug(std::string_view message) const { log(Level::debug, message); }
    void info(std::string_view message) const { log(Level::info, message); }
    void notice(std::string_view message) const { log(Level::notice, message); }
    void warning(std::string_view message) const { log(Level::warning, message); }
    void error(std::string_view message) const { log(Level::error, message); }
    void fault(std::string_view message) const { log(Level::fault, message); }

    // Where system-log entries go. The default forwards to syslog(3); tests install their
    // own to see what reaches the system log. `priority` is a syslog priority (LOG_ERR,
    // LOG_CRIT). Passing an empty function restores the default.
    using SystemLogWriter =
        std::function<void(int priority, const std::string& subsystem, const std::string& category, std::string_view message)>;
    static void setSystemLogWriter(SystemLogWriter writer);

    // Sees every message at every level (the levels below warning reach no log on this
    // platform), for tests that check what a component reports. Passing an empty function
    // removes it.
    using MessageObserver = std::function<void(Level level, const std::string& category, std::string_view message)>;
    static void setMessageObserver(MessageObserver observer);

    // The standard-error line of a warning or above, without writing it (nothing for the
    // levels below warning). `timeText` is "HH:mm:ss.SSS".
    static std::string consoleLine(Level level, std::string_view timeText, std::string_view category, std::string_view message);

private:
    void log(Level level, std::string_view message) const;
    static void logToConsoleSynchronously(Level level, std::string_view category, std::string_view message);

    std::string subsystem_;
    std::string category_;
};

} // namespace kelvane
