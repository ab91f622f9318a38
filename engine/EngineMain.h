#pragma once

#include <string>
#include <vector>

namespace tolvek::engine {

// The engine's entry: selects the command, checks the arguments it owns and runs it.
// Returns the exit status of a synchronous command; other commands end the process.
int engineMain(const std::vector<std::string>& arguments);

// Reads the `embed` request line from standard input one byte at a time, up to and
// including the first line feed, at most 16 MiB. Throws the fatal message on failure.
std::string readEmbeddingRequestLine(int fd);

} // namespace tolvek::engine
