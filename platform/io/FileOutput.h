#pragma once

#include <cstddef>
#include <string_view>

namespace tolvek::io {

// Writes all `size` bytes, resuming after short writes and interrupted calls. A descriptor
// in non-blocking mode (one whose open file another holder of it switched) is waited on
// while it is full, as a blocking one would be: its reader is slow, not gone. False when a
// write fails, with errno telling why (EIO when the descriptor took nothing).
bool writeAll(int fd, const void* data, std::size_t size);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), or has hung up or failed, after
// a read or write that found a non-blocking descriptor not ready (EAGAIN). False, with
// errno set, when the wait itself fails.
bool waitUntilReady(int fd, short events);

// Whether `error` (an errno value) only means that a non-blocking descriptor was not ready.
bool wouldBlock(int error);

// One piece of text to the standard error stream, whole; a failure is ignored, since there
// is nowhere left to report it.
void writeToStandardError(std::string_view text);

} // namespace tolvek::io
