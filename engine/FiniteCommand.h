#pragma once

#include "engine/Protocol/ErrorEvent.h"

#include <exception>
#include <functional>

namespace tolvek::engine {

// Runs a one-shot asynchronous command on the worker pool while the calling thread serves
// the main queue; the operation's end ends the process (0 on return, 1 after its failure
// event).
namespace FiniteCommand {

using FailureEvent = std::function<protocol::ErrorEvent(std::exception_ptr)>;

// The description of a thrown error: what() for std::exception, else a fixed text.
std::string describe(std::exception_ptr error);

// message = the error's description, fatal, no kind.
protocol::ErrorEvent defaultFailureEvent(std::exception_ptr error);

[[noreturn]] void run(std::function<void()> operation, FailureEvent failureEvent = defaultFailureEvent);

} // namespace FiniteCommand

} // namespace tolvek::engine
