/*
 * Hands one operation to the shared worker pool and turns its outcome into the process's exit
 * status.
 */
#include "engine/FiniteCommand.h"

#include "engine/ProcessExit.h"
#include "engine/Protocol/EventEmitter.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/WorkerPool.h"

namespace tolvek::engine::FiniteCommand {

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

protocol::ErrorEvent defaultFailureEvent(std::exception_ptr error) { return protocol::ErrorEvent(describe(error), true); }

void run(std::function<void()> operation, FailureEvent failureEvent) {
    dispatch::WorkerPool::shared().async([operation = std::move(operation), failureEvent = std::move(failureEvent)] {
        try {
            operation();
        } catch (...) {
            // The handler is still active here, so current_exception is non-null, as the rethrow
            // in describe requires. The event goes out before the exit.
            protocol::EventEmitter::shared().emit(failureEvent(std::current_exception()));
            exitProcess(1);
        }
        exitProcess(0);
    });
    // The worker ends the process, so control does not come back from here.
    dispatch::dispatchMain();
}

} // namespace tolvek::engine::FiniteCommand
