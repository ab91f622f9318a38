/*
 * Turns blocked signals into tasks on executors. One detached thread polls a signalfd for signals
 * and an eventfd for changes to the set of watched signals. Each SignalSource shares a
 * Registration with that watcher, and deliver() posts a task to the executor of every registration
 * for the signal. The task looks the handler up only when it runs, so a handler cancelled before
 * then is skipped.
 */
#include "platform/dispatch/SignalSource.h"

#include "platform/dispatch/SerialQueue.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvek::dispatch {

void blockTerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

// Shared by the source and the watcher. The mutex guards handler alone, and the raw executor
// pointer keeps nothing alive.
struct SignalSource::Registration {
    int signo;
    Executor* executor;
    std::mutex mutex;
    std::shared_ptr<Task> handler;
};

namespace {

// One reader thread for the whole process; it lives until the process ends.
class SignalWatcher {
public:
    static SignalWatcher& shared() {
        // Never deleted, so the detached thread's pointer to it stays valid.
        static SignalWatcher* watcher = new SignalWatcher();
        return *watcher;
    }

    void add(const std::shared_ptr<SignalSource::Registration>& registration) {
        std::lock_guard lock(mutex_);
        registrations_.push_back(registration);
        sigaddset(&mask_, registration->signo);
        // Makes poll return, so that run() loops and applies the widened mask to the signalfd.
        uint64_t one = 1;
        (void)!write(wakeFd_, &one, sizeof one);
    }

    // The signal stays in mask_, so it is still read after its last source has gone, and deliver()
    // then finds no target.
    void remove(const SignalSource::Registration* registration) {
        std::lock_guard lock(mutex_);
        registrations_.erase(
            std::remove_if(registrations_.begin(), registrations_.end(), [&](auto& r) { return r.get() == registration; }),
            registrations_.end());
    }

private:
    SignalWatcher() {
        sigemptyset(&mask_);
        wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        signalFd_ = signalfd(-1, &mask_, SFD_CLOEXEC | SFD_NONBLOCK);
        // Started last, because run() uses both descriptors at once.
        std::thread([this] { run(); }).detach();
    }

    void run() {
        setCurrentThreadName("dev.tolvek.signals");
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                signalfd(signalFd_, &mask_, SFD_CLOEXEC | SFD_NONBLOCK);
            }
            pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            int n = poll(fds, 2, -1);
            if (n < 0) continue;
            if (fds[1].revents & POLLIN) {
                // One read resets the eventfd counter, so several additions may share a single
                // wake-up.
                uint64_t value;
                (void)!read(wakeFd_, &value, sizeof value);
            }
            if (fds[0].revents & POLLIN) {
                signalfd_siginfo info{};
                // Reads until nothing is pending; the descriptor is non-blocking, otherwise the
                // last read would hang the thread.
                while (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                    deliver(static_cast<int>(info.ssi_signo));
                }
            }
        }
    }

    void deliver(int signo) {
        // Collected under the lock but posted after its release, so no executor is called with
        // mutex_ held.
        std::vector<std::shared_ptr<SignalSource::Registration>> targets;
        {
            std::lock_guard lock(mutex_);
            for (auto& r : registrations_)
                if (r->signo == signo) targets.push_back(r);
        }
        for (auto& r : targets) {
            // A queued delivery does not keep the registration alive; if it has gone by the time
            // the task runs, nothing happens.
            std::weak_ptr<SignalSource::Registration> weak = r;
            r->executor->async([weak] {
                auto reg = weak.lock();
                if (!reg) return;
                std::shared_ptr<Task> handler;
                {
                    std::lock_guard lock(reg->mutex);
                    handler = reg->handler;
                }
                // Called without the lock, so a handler may cancel its own source; the copied
                // pointer keeps the Task alive until it returns.
                if (handler) (*handler)();
            });
        }
    }

    std::mutex mutex_;
    sigset_t mask_;
    int wakeFd_ = -1;
    int signalFd_ = -1;
    std::vector<std::shared_ptr<SignalSource::Registration>> registrations_;
};

} // namespace

SignalSource::SignalSource(int signo, Executor& executor, Task handler) : registration_(std::make_shared<Registration>()) {
    registration_->signo = signo;
    registration_->executor = &executor;
    registration_->handler = std::make_shared<Task>(std::move(handler));
    // Comes last, since a signal can be delivered as soon as the registration is added.
    SignalWatcher::shared().add(registration_);
}

SignalSource::~SignalSource() { cancel(); }

// Can be called again, as the destructor does after an explicit cancel: the handler is already
// empty and remove() finds nothing.
void SignalSource::cancel() {
    {
        std::lock_guard lock(registration_->mutex);
        registration_->handler.reset();
    }
    SignalWatcher::shared().remove(registration_.get());
}

} // namespace tolvek::dispatch
