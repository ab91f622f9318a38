/*
 * Follows log messages to their three destinations: stderr, the system log writer and the message
 * observer. The tests swap process-wide state, namely the writer, the observer, the default
 * subsystem and the standard file descriptors, and put it back before they end, because later
 * tests rely on the defaults. StreamCapture collects what reaches a descriptor and
 * SystemLogRecorder what reaches the writer. The last two tests cover removal of the observer,
 * from another thread and from inside its own call.
 */
#include "speech/Shared/AppLogger.h"
#include "tests/speech/Shared/StreamCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <regex>
#include <syslog.h>
#include <thread>
#include <vector>

using kelvane::AppLogger;
using kelvane::testing::StreamCapture;

namespace {

struct SystemLogEntry {
    int priority;
    std::string subsystem, category, message;
};

// Collects what reaches the system log side while a test runs.
class SystemLogRecorder {
public:
    // The writer captures this, so the recorder must stay in place while it is installed; the
    // destructor takes the writer out again before the entries go away. The message arrives as a
    // view and is copied into a string so that it can be inspected after the call.
    SystemLogRecorder() {
        AppLogger::setSystemLogWriter(
            [this](int priority, const std::string& subsystem, const std::string& category, std::string_view message) {
                entries.push_back({priority, subsystem, category, std::string(message)});
            });
    }
    ~SystemLogRecorder() { AppLogger::setSystemLogWriter({}); }
    std::vector<SystemLogEntry> entries;
};

// Turns a level value into the matching method call, which lets a table of cases drive the logger.
void logAt(const AppLogger& logger, AppLogger::Level level, std::string_view message) {
    switch (level) {
    case AppLogger::Level::debug: logger.debug(message); break;
    case AppLogger::Level::info: logger.info(message); break;
    case AppLogger::Level::notice: logger.notice(message); break;
    case AppLogger::Level::warning: logger.warning(message); break;
    case AppLogger::Level::error: logger.error(message); break;
    case AppLogger::Level::fault: logger.fault(message); break;
    }
}

} // namespace

TEST(AppLogger, WritesOneStderrLinePerWarningAndAboveWithTheLevelWord) {
    struct Case {
        AppLogger::Level level;
        const char* word;
        int priority;
    };
    // A warning goes to the system log with the same priority as an error; fault alone among these
    // three gets LOG_CRIT.
    const Case cases[] = {{AppLogger::Level::warning, "WARN", LOG_ERR},
                          {AppLogger::Level::error, "ERROR", LOG_ERR},
                          {AppLogger::Level::fault, "FAULT", LOG_CRIT}};
    for (const auto& c : cases) {
        SystemLogRecorder recorder;
        StreamCapture err(STDERR_FILENO);
        logAt(AppLogger("AudioConverter"), c.level, "Resampler gave up");
        const std::string text = err.finish();
        const std::regex line(std::string(R"(\[\d\d:[0-5]\d:[0-5]\d\.\d{3}\] \[)") + c.word +
                              R"(\] \[Kelvane\.AudioConverter\] Resampler gave up\n)");
        // regex_match must consume the whole text, so a second line or stray output would fail
        // here as well as a wrong format.
        EXPECT_TRUE(std::regex_match(text, line)) << c.word << ": " << text;
        ASSERT_EQ(recorder.entries.size(), 1u);
        EXPECT_EQ(recorder.entries[0].priority, c.priority);
        EXPECT_EQ(recorder.entries[0].subsystem, "com.drevani");
        EXPECT_EQ(recorder.entries[0].category, "AudioConverter");
        EXPECT_EQ(recorder.entries[0].message, "Resampler gave up");
    }
}

TEST(AppLogger, LevelsBelowWarningReachNeitherStderrNorTheSystemLog) {
    SystemLogRecorder recorder;
    // Both streams are captured, so a low-level message that moved to stdout would be noticed too.
    StreamCapture err(STDERR_FILENO);
    StreamCapture out(STDOUT_FILENO);
    AppLogger logger("Test");
    logger.debug("user text one");
    logger.info("user text two");
    logger.notice("user text three");
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(err.finish(), "");
    EXPECT_TRUE(recorder.entries.empty());
}

TEST(AppLogger, ConsoleLineKeepsTheMessageAndEmptyCategoryUnchanged) {
    // A line break inside the message is kept as it is, so one message can span two console lines.
    // An empty category still leaves the dot after the prefix, and a level below warning gives an
    // empty string.
    EXPECT_EQ(AppLogger::consoleLine(AppLogger::Level::warning, "09:05:07.042", "AudioConverter", "a\nb"),
              "[09:05:07.042] [WARN] [Kelvane.AudioConverter] a\nb\n");
    EXPECT_EQ(AppLogger::consoleLine(AppLogger::Level::error, "23:59:59.999", "", "m"), "[23:59:59.999] [ERROR] [Kelvane.] m\n");
    EXPECT_EQ(AppLogger::consoleLine(AppLogger::Level::notice, "00:00:00.000", "X", "m"), "");
}

TEST(AppLogger, UnwritableStderrDropsTheLineAndLeavesStdoutAlone) {
    SystemLogRecorder recorder;
    StreamCapture out(STDOUT_FILENO);
    const int saved = ::dup(STDERR_FILENO);
    // A descriptor opened for reading only makes each write to stderr fail, which stands for a
    // closed or broken console. The saved duplicate brings the real stderr back before the
    // expectations run.
    const int readOnly = ::open("/dev/null", O_RDONLY);
    ::dup2(readOnly, STDERR_FILENO);
    AppLogger("Test").error("lost");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(readOnly);
    EXPECT_EQ(out.finish(), "");
    // The system log entry does not depend on the console write having worked.
    EXPECT_EQ(recorder.entries.size(), 1u);
}

TEST(AppLogger, SubsystemIsReadAtConstruction) {
    const AppLogger before("Early");
    AppLogger::setDefaultSubsystem("com.example.changed");
    const AppLogger after("Late");
    // Restores the default that other tests expect in their entries. The logger named before keeps
    // its old value because it took the subsystem when it was built, and the two-argument
    // constructor ignores the default.
    AppLogger::setDefaultSubsystem("com.drevani");
    EXPECT_EQ(before.subsystem(), "com.drevani");
    EXPECT_EQ(after.subsystem(), "com.example.changed");
    EXPECT_EQ(AppLogger("com.kelvane.tts", "G2P").subsystem(), "com.kelvane.tts");
}

TEST(AppLogger, LevelRawValues) {
    for (int raw = 0; raw <= 5; ++raw) {
        ASSERT_TRUE(AppLogger::levelFromRawValue(raw));
        EXPECT_EQ(static_cast<int>(*AppLogger::levelFromRawValue(raw)), raw);
    }
    EXPECT_FALSE(AppLogger::levelFromRawValue(-1));
    EXPECT_FALSE(AppLogger::levelFromRawValue(6));
}

// Observers write into objects that die once the observer is removed (a test's captured
// lines), so removing one must not return while another thread is still inside it.
TEST(AppLoggerMessageObserver, RemovingItWaitsForACallStillRunning) {
    std::promise<void> entered;
    std::promise<void> release;
    const auto released = release.get_future().share();
    AppLogger::setMessageObserver([&](AppLogger::Level, const std::string& category, std::string_view) {
        // The observer is shared by the whole process, so other categories are ignored; a second
        // set_value on the same promise would throw.
        if (category != "ObserverRemoval") return;
        entered.set_value();
        released.wait();
    });
    // Goes out at info level, which shows that the observer also receives messages that stderr and
    // the system log drop.
    std::thread writer([] { AppLogger("com.kelvane.test", "ObserverRemoval").info("held"); });
    entered.get_future().wait();

    std::atomic<bool> removed{false};
    std::thread remover([&] {
        AppLogger::setMessageObserver({});
        removed = true;
    });
    // Gives the remover time to return early, if it is going to, while the observer is still held
    // at released.wait().
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(removed) << "the removal returned while the observer was still running";
    // Must come before the joins: the writer waits for this signal and the remover waits for the
    // writer's call to end, so joining first would hang.
    release.set_value();
    writer.join();
    remover.join();
    EXPECT_TRUE(removed);
}

// An observer may replace itself without waiting for its own call.
TEST(AppLoggerMessageObserver, AnObserverCanRemoveItself) {
    int calls = 0;
    AppLogger::setMessageObserver([&](AppLogger::Level, const std::string& category, std::string_view) {
        if (category != "ObserverRemoval") return;
        ++calls;
        // Runs inside the observer's own call, so a removal that waited for running calls without
        // exempting its own thread would deadlock here.
        AppLogger::setMessageObserver({});
    });
    const AppLogger logger("com.kelvane.test", "ObserverRemoval");
    logger.info("first");
    logger.info("second");
    EXPECT_EQ(calls, 1);
}
