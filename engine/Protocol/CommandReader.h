#pragma once

#include "engine/Protocol/Command.h"

#include <unistd.h>

#include <functional>
#include <string>

namespace tolvek::protocol {

// Reads recording commands from standard input on a thread of its own and hands each to a
// callback, one at a time, in input order. Blank lines are skipped; a line that is not a
// command goes to `onUnknown`, trimmed; a line longer than 64 KiB is discarded as it
// arrives and reported to `onOverlong`. The end of input ends the thread silently.
class CommandReader {
public:
    using OnCommand = std::function<void(const Command&)>;
    using OnUnknown = std::function<void(const std::string&)>;
    using OnOverlong = std::function<void()>;

    // The callbacks run on the reader's thread.
    CommandReader(OnCommand onCommand, OnUnknown onUnknown, int fd = STDIN_FILENO, OnOverlong onOverlong = {})
        : onCommand_(std::move(onCommand)), onUnknown_(std::move(onUnknown)), onOverlong_(std::move(onOverlong)), fd_(fd) {}

    // Starts the thread "dev.tolvek.core.stdin" and returns at once. The thread keeps its
    // own copies of the callbacks, so the reader may be released while it runs. Call once.
    void start();

    static constexpr const char* threadLabel = "dev.tolvek.core.stdin";

private:
    OnCommand onCommand_;
    OnUnknown onUnknown_;
    OnOverlong onOverlong_;
    int fd_;
};

} // namespace tolvek::protocol
