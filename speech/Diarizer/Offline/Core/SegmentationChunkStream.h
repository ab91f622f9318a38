#pragma once

#include "speech/Diarizer/Offline/Core/OfflineDiarizerTypes.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

namespace kelvane {

// The unbounded stream that joins segmentation (the one writer) to embedding extraction
// (the one reader) within a run. The writer never waits; the stream ends normally or
// with an error, and a chunk offered after the end is refused.
class SegmentationChunkStream {
public:
    enum class YieldResult { enqueued, terminated };

    YieldResult yield(SegmentationChunk chunk) {
        {
            std::lock_guard lock(mutex_);
            if (finished_) return YieldResult::terminated;
            chunks_.push_back(std::move(chunk));
        }
        ready_.notify_one();
        return YieldResult::enqueued;
    }

    // Ends the stream (with `error`, when given); later calls change nothing.
    void finish(std::exception_ptr error = nullptr) {
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
            finished_ = true;
            error_ = error;
        }
        ready_.notify_all();
    }

    // The next chunk, waiting for one; nothing at a normal end. An end with an error is
    // rethrown at once: a failed run drops the chunks still queued.
    std::optional<SegmentationChunk> next() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !chunks_.empty() || finished_; });
        if (error_) std::rethrow_exception(error_);
        if (chunks_.empty()) return std::nullopt;
        SegmentationChunk chunk = std::move(chunks_.front());
        chunks_.pop_front();
        return chunk;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<SegmentationChunk> chunks_;
    bool finished_ = false;
    std::exception_ptr error_;
};

} // namespace kelvane
