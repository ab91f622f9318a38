#pragma once

#include <optional>
#include <string>

namespace tolvek::protocol {

// Reads text lines from a file descriptor. Each line comes without its line feed (or
// carriage return and line feed), as UTF-8 with malformed bytes replaced by U+FFFD. A last
// line without a line feed still counts. Reads ahead in blocks, so it must be the only
// reader of its descriptor.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // The next line; none at the end of input (or after a read error, which counts as the
    // end). Blocks until a whole line has arrived.
    std::optional<std::string> readLine();

private:
    int fd_;
    std::string pending_;
    bool ended_ = false;
};

} // namespace tolvek::protocol
