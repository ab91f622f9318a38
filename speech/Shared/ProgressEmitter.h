#pragma once

#include "speech/Shared/ProgressStream.h"

#include <exception>
#include <memory>
#include <mutex>

namespace kelvane {

// The progress channel of one transcription at a time. A session's stream starts with 0.0,
// carries the reported fractions (clamped to 0...1) and ends with 1.0 and a normal end, or
// with the transcription's error. Operations run one at a time.
class ProgressEmitter {
public:
    // The current session's stream, or a new session's.
    std::shared_ptr<ProgressStream> ensureSession();
    // Ignored outside a session.
    void report(double progress);
    void finishSession();
    void failSession(std::exception_ptr error);

private:
    std::shared_ptr<ProgressStream> startSession();

    std::mutex mutex_;
    std::shared_ptr<ProgressStream> continuation_; // the producer's end; the consumer holds the same stream
    bool isActive_ = false;
};

} // namespace kelvane
