#pragma once

namespace tolvek::engine {

namespace WatchCommand {

// Reports microphone holders until SIGINT, SIGTERM, a failed write of an event or, when
// standard input is a pipe, a socket or a terminal, its end. Throws when the watch
// cannot start listening.
void run();

// Whether the end of standard input stops the watch: for a pipe, a socket or a
// terminal, not for /dev/null or a regular file (which end at once).
bool standardInputSignalsStop(int fd);

} // namespace WatchCommand

} // namespace tolvek::engine
