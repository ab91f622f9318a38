#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

namespace kelvane {

// A single-consumer stream of progress fractions with an unbounded buffer: nothing the
// producer yields is dropped. It ends normally or with an error.
class ProgressStream {
public:
    // The next value, waiting for one; nothing after a normal end. After an end with an
    // error, the buffered values come first, then the error is thrown.
    std::optional<double> next();

    void yield(double value);
    void finish(std::exception_ptr error = nullptr);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<double> values_;
    bool finished_ = false;
    std::exception_ptr error_;
};

} // namespace kelvane
