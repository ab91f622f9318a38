#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::app {

// How long a recorder gets after "stop" before SIGINT, and after SIGINT before a kill.
struct ChildStopTimes {
    unsigned graceMs = 5000;
    unsigned interruptMs = 5000;
};

// The child-process service: programs started with argument vectors (never through a
// shell), their output passed on as text, standard input written in order, children
// reaped. Each child belongs to the window that started it: only that window writes to
// it, signals it or hears from it. Lives on the main thread; the work is done by GLib's
// event loop, except the fork and exec themselves: under load they hold the calling
// thread for hundreds of milliseconds, and every page's answers pass through the main
// thread, so a thread of the service's own starts the programs.
//
// A child's output reaches its window as the event named at spawn, with the payloads
// {kind: "stdout" | "stderr", data: text} (pieces as they arrive, every "\n" kept, a
// character cut between two pieces held back until complete), {kind: "error", data} and
// at the end, once both streams are closed, {kind: "terminated", code, signal} (code null
// when a signal ended it; signal its number, else null).
class ChildProcesses {
public:
    using Notify = std::function<void(const std::string& window, const std::string& event, const nlohmann::json&)>;
    using StopTimes = ChildStopTimes;
    // Result of a program run to completion: {code, signal, stdout, stderr}; or the error.
    using Finished = std::function<void(const nlohmann::json& result, const std::string& error)>;
    // The new child's process id, or (pid 0) the system's text when it could not start.
    using Started = std::function<void(int pid, const std::string& error)>;

    // `sidecarDirectory`: where the programs shipped with the application lie.
    ChildProcesses(std::string sidecarDirectory, Notify notify, StopTimes times = {});
    ~ChildProcesses(); // kills what still runs
    ChildProcesses(const ChildProcesses&) = delete;
    ChildProcesses& operator=(const ChildProcesses&) = delete;

    // "binaries/tolvek-core" -> <sidecar directory>/tolvek-core
    std::string sidecarPath(const std::string& name) const;

    // Starts the program. `started` runs later on the main thread, always before any event
    // of that child, so a page knows the process id before it hears from the process.
    void spawn(const std::string& window, const std::string& program, const std::vector<std::string>& args, const std::string& event,
               Started started);
    // Queues `data` for the child's standard input; `done` gets nothing or the error.
    void write(const std::string& window, int pid, std::string data,
               std::function<void(const std::optional<std::string>& error)> done);
    // SIGKILL / SIGINT to the window's own child; throws "no child process N" for any
    // other process id.
    void kill(const std::string& window, int pid);
    void interrupt(const std::string& window, int pid);

    // Ends the children of one window (or all): a recorder (a "record" child) is stopped as
    // the engine client stops it, so its tracks are finalised: "stop", SIGINT after the
    // grace time, a kill only after the interrupt time; every other child is killed. A child
    // still being started is ended the same way once it has started. `done` once all of
    // them have exited.
    void end(const std::optional<std::string>& window, std::function<void()> done);

    // Runs a program to completion with its output collected.
    void execute(const std::string& program, const std::vector<std::string>& args, Finished finished);

    // Children running or still being started.
    size_t running() const;

    struct Child;
    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace tolvek::app
