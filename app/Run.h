#pragma once

namespace tolvek::app {

// Starts the application and never returns: registers the services, installs the host
// commands, creates the application context on a thread of its own (8 MiB stack), builds
// the windows and runs the event loop; the process exits with the loop's exit code.
[[noreturn]] void run();

} // namespace tolvek::app
