#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::engine {

// The engine's entry: selects the command, checks the arguments it owns and runs it.
// Returns the exit status of a synchronous command; other commands end the process.
int engineMain(const std::vector<std::string>& arguments);

// The commands that turn SIGINT and SIGTERM into an orderly stop through signal sources.
// Both signals must be blocked in every thread of such a process, before any thread
// starts (main.cpp does it before the shared libraries initialise, since some start
// threads of their own); every other command keeps the default actions.
constexpr bool stopsOnTerminationSignals(std::string_view command) {
    return command == "record" || command == "watch" || command == "mic-control" || command == "playback";
}

inline constexpr std::size_t maxEmbeddingRequestBytes = 16u * 1024 * 1024;

// Reads the `embed` request line one byte at a time, up to and including the first line
// feed, so nothing after the line is consumed. A line (line feed included) longer than
// `limit` bytes fails with "...: request line exceeds 16 MiB" (the production cap).
// Throws std::runtime_error with the fatal message on failure.
std::string readEmbeddingRequestLine(int fd, std::size_t limit = maxEmbeddingRequestBytes);

} // namespace tolvek::engine
