#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tolvek::protocol {

// Reads text lines from a file descriptor. Each line comes without its line feed (or
// carriage return and line feed), as UTF-8 with malformed bytes replaced by U+FFFD. A last
// line without a line feed still counts; a UTF-8 byte order mark that opens the input is
// dropped. A descriptor in non-blocking mode is waited on like a blocking one. Reads ahead
// in blocks, so it must be the only reader of its descriptor.
//
// With a limit, a line longer than `maxLineBytes` (its terminator not counted) is skipped:
// what arrives of it is discarded as it comes, never held, `onOverlong` is called once for
// it, and reading goes on with the next line.
class LineReader {
public:
    static constexpr std::size_t unlimited = SIZE_MAX;

    explicit LineReader(int fd, std::size_t maxLineBytes = unlimited, std::function<void()> onOverlong = {})
        : fd_(fd), maxLineBytes_(maxLineBytes), onOverlong_(std::move(onOverlong)) {}

    // The next line; none at the end of input (or after a read error, which counts as the
    // end). Blocks until a whole line has arrived.
    std::optional<std::string> readLine();

private:
    void skipOverlong();
    void dropByteOrderMark(std::string& line);

    int fd_;
    std::size_t maxLineBytes_;
    std::function<void()> onOverlong_;
    std::string pending_;
    bool discarding_ = false; // the rest of an over-long line is still arriving
    bool ended_ = false;
    bool firstLine_ = true; // no line has ended yet
};

// The longest command line the long-running commands (record, watch, mic-control) take
// from standard input, and what they report for a longer one.
inline constexpr std::size_t maxCommandLineBytes = 64 * 1024;
inline constexpr const char* overlongCommandLineMessage = "input line longer than 64 KiB ignored";

// The same for playback requests, which run longer: a gate lists every stretch of a
// meeting's microphone track that stays audible, some 40 bytes each, and a long meeting has
// thousands of them.
inline constexpr std::size_t maxPlaybackRequestBytes = 512 * 1024;
inline constexpr const char* overlongPlaybackRequestMessage = "input line longer than 512 KiB ignored";

} // namespace tolvek::protocol
