#pragma once

#include "platform/dispatch/WorkerPool.h"

#include <stdexcept>
#include <vector>

namespace kelvane {

// The error of work that stopped because its task was cancelled.
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("The operation was cancelled.") {}
};

// Cancellation of the task running on this thread. Blocking operations of the package run
// on their caller's thread; a caller that wants to cancel them installs a token with a
// Scope, and the operations check it between steps and while they wait for the network
// or sleep. Work handed to other threads carries the tokens along (current() + Scope).
class TaskCancellation {
public:
    using Token = tolvek::dispatch::CancellationToken;

    // True when any token of this thread's task (or of a task it runs inside) is cancelled.
    static bool isCancelled();
    // Throws CancellationError when cancelled.
    static void check();
    // The tokens in force on this thread, to hand to work that runs elsewhere.
    static std::vector<Token> current();

    // Adds a token for the lifetime of the scope, or (with a list) puts a task's tokens in
    // place on a thread that runs that task's work.
    class Scope {
    public:
        explicit Scope(Token token);
        explicit Scope(std::vector<Token> tokens);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::vector<Token> saved_;
    };
};

} // namespace kelvane
