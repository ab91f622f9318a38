#pragma once

namespace kelvane {

// The priority asked for an asynchronous task. The shared worker pool runs every task at
// one priority; the value is kept for callers that pass it on.
enum class TaskPriority { high, medium, low, userInitiated, utility, background };

} // namespace kelvane
