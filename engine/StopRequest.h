#pragma once

#include "platform/dispatch/Executor.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/SignalSource.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tolvek::engine {

// Makes something happen once, whoever asks first.
struct OnceFlag {
    std::mutex lock;
    bool taken = false;

    // True for the first caller only.
    bool take() {
        std::lock_guard guard(lock);
        if (taken) return false;
        taken = true;
        return true;
    }
};

// The one-shot stop of a long-running command (watch, mic-control): SIGINT, SIGTERM, a
// failed write to standard output and, where the command wants it, the end of standard
// input all end in request(); only the first one signals the waiting command thread.
class StopRequest : public std::enable_shared_from_this<StopRequest> {
public:
    static std::shared_ptr<StopRequest> create() { return std::shared_ptr<StopRequest>(new StopRequest()); }

    void request() {
        if (flag_.take()) stopped_.signal();
    }
    void wait() { stopped_.wait(); }

    // Routes the termination signals (blocked in every thread since main) to request()
    // on `queue`, and a broken standard output likewise, until cancelSources().
    void installSources(dispatch::Executor& queue);
    void cancelSources();

    // Reads standard input line by line on a thread of its own (it blocks in read, which
    // no queue may do), handing each line to `onLine` and asking for the stop at the end
    // of input. A line longer than 64 KiB is discarded as it arrives and reported as one
    // non-fatal `error` event. The thread is left to the end of the process.
    void readStandardInput(const std::string& threadName, std::function<void(const std::string&)> onLine);

private:
    StopRequest() = default;
    OnceFlag flag_;
    dispatch::Semaphore stopped_;
    std::unique_ptr<dispatch::SignalSource> interrupt_;
    std::unique_ptr<dispatch::SignalSource> terminate_;
};

} // namespace tolvek::engine
