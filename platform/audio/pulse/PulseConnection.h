#pragma once

#include "platform/audio/pulse/PulseServerState.h"

#include <pulse/context.h>
#include <pulse/thread-mainloop.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace tolvek::audio::pulse {

class PulseConnectError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PulseConnectOptions {
    std::optional<std::string> server;      // none: the client library's default server
    std::string applicationName = "Tolvek"; // the client's name in the server's lists
    std::string applicationID = "dev.tolvek.core";
    double timeoutSeconds = 5.0; // seconds to wait for the server's answer; 0 or less: no wait

    // Throws PulseConnectError naming timeoutSeconds when it is not finite (the wait is set
    // on a timer in whole microseconds).
    void validate() const;
    // One line for logs.
    std::string description() const;
};

// One connection to the sound server: the client library's own thread (its main loop) and
// a context on it. Everything the library calls back runs on that thread with the loop's
// lock held; other threads take the lock (Lock) before touching the context or a stream.
// A server is never started on our behalf. When the server goes away (a restart of the
// session's sound service), a new context tries again every second until it answers.
class PulseConnection {
public:
    // Throws PulseConnectError naming the reason when no server answers in time.
    explicit PulseConnection(const PulseConnectOptions& options);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    class Lock {
    public:
        explicit Lock(PulseConnection& connection) : loop_(connection.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    pa_context* context() const { return context_; }
    pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }
    bool inLoopThread() const { return pa_threaded_mainloop_in_thread(loop_) != 0; }
    // With the lock held: whether the context is still connected.
    bool ready() const;
    std::string lastError() const;

    // With the lock held, from any thread but the loop's: waits until `done` holds, the
    // connection fails or `timeoutSeconds` pass. True when `done` held.
    bool waitFor(const std::function<bool()>& done, double timeoutSeconds);
    // Wakes the waiters (with the lock held; the library's callbacks call it).
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }

    // Called on the loop thread: `onChange` whenever the server reports a change, `onLost`
    // when the connection is lost, `onRestored` when a new one is up after a loss.
    void setHandlers(std::function<void()> onChange, std::function<void()> onLost, std::function<void()> onRestored);

    // With the lock held: reads the whole server state, one list query of each kind, and
    // calls `done` on the loop thread with the state, or with none when a query failed.
    void fetchState(std::function<void(std::optional<PulseServerState>)> done);

    // One reading of the whole state in flight (internal to the implementation).
    struct FetchJob;

private:
    // With the lock held: a new context, connecting; false when it cannot even start.
    bool startContext();
    void dropContext();
    void retryLater();
    void close();
    static void contextState(pa_context* context, void* self);
    static void subscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* self);

    PulseConnectOptions options_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_time_event* retry_ = nullptr;
    std::function<void()> onChange_;
    std::function<void()> onLost_;
    std::function<void()> onRestored_;
    bool wasReady_ = false; // the current context has been up
    bool lost_ = false;     // a context that was up has gone; a new one is being sought
    // Readings in flight; dropped with the connection when the server never answers.
    std::set<std::shared_ptr<FetchJob>> fetches_;
};

} // namespace tolvek::audio::pulse
