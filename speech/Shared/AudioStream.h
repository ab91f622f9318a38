#pragma once

#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/AudioPCMBuffer.h"
#include "speech/Shared/TaskPriority.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <vector>

namespace kelvane {

// Which chunk is taken, and what is dropped after it.
enum class AudioStreamChunkingStrategy {
    useFixedSkip,  // the oldest chunk; chunks advance by exactly the skip
    useMostRecent, // the newest chunk; a consumer that falls behind skips to the present
};

// How the first chunks are formed.
enum class AudioStreamStartupStrategy {
    startSilent,      // the buffer starts with chunkSize - skipSize samples of silence
    rampUpChunkSize,  // chunks grow by the skip until they reach the chunk size
    waitForFullChunk, // the first chunk is ready after chunkSize samples
};

class AudioStreamError : public std::runtime_error {
public:
    enum class Kind { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };
    explicit AudioStreamError(Kind kind);
    Kind kind() const { return kind_; }
    bool operator==(const AudioStreamError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

// Cuts live audio, written in pieces of any size, into fixed-length and possibly
// overlapping chunks, each with the stream time of its first sample. Gaps in the stamped
// stream time are filled with silence; overlaps overwrite the newest samples; overflow
// drops the oldest. Chunks go to a bound handler on the writing thread, or to whoever
// reads them.
//
// Any thread may write, bind and read: the changing state is guarded by a shared mutex
// (shared for hasNewChunk and reading the handler, exclusive for every change), and
// handlers run with no lock held, so they may call back into the stream.
class AudioStream {
public:
    using Handler = std::function<void(const std::vector<float>& chunk, double chunkStartTime)>;

    struct Chunk {
        std::vector<float> chunk;
        double chunkStartTime; // seconds
    };

    // Throws AudioStreamError: invalidChunkDuration, invalidChunkSkip, bufferTooSmall,
    // tested in that order. `chunkSkip` defaults to `chunkDuration`, the capacity to
    // chunkDuration + chunkSkip.
    AudioStream(double chunkDuration,                           // seconds
                std::optional<double> chunkSkip = std::nullopt, // seconds
                double streamStartTime = 0,                     // seconds
                AudioStreamChunkingStrategy chunkingStrategy = AudioStreamChunkingStrategy::useFixedSkip,
                AudioStreamStartupStrategy startupStrategy = AudioStreamStartupStrategy::waitForFullChunk,
                double sampleRate = 16000, // Hz
                std::optional<double> bufferCapacitySeconds = std::nullopt);
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    double sampleRate() const { return sampleRate_; }
    double chunkDuration() const { return chunkDuration_; }
    double chunkSkip() const { return chunkSkip_; }
    std::int64_t chunkSize() const { return chunkSize_; }
    std::int64_t skipSize() const { return skipSize_; }
    AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
    double chunkOverlap() const { return chunkDuration_ - chunkSkip_; }
    std::int64_t overlapSize() const { return chunkSize_ - skipSize_; }
    std::int64_t capacity() const { return static_cast<std::int64_t>(buffer_.size()); }
    bool hasNewChunk() const;

    // Each bind replaces the handler bound before. A handler that throws makes the write
    // fail; later chunks stay in the stream.
    void bind(Handler handler);
    // The handler receives each chunk as a `Collection` of floats built from it.
    template <class Collection>
    void bindAs(std::function<void(Collection, double)> handler) {
        bind([handler = std::move(handler)](const std::vector<float>& chunk, double start) {
            handler(Collection(chunk.begin(), chunk.end()), start);
        });
    }
    // Each chunk goes to a new task on the shared worker pool; the writer does not wait,
    // and tasks of successive chunks are not ordered. The handler must not throw.
    void bind(TaskPriority priority, std::function<void(std::vector<float>, double)> handler);
    void unbind();

    // Stores samples at sampleRate(). `atTime` is the stream time (seconds) at which the
    // written samples end. An empty piece changes nothing. Then delivers the available
    // chunks to the bound handler; its error is passed on.
    void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
    // A buffer in any format: converted to mono float at sampleRate() first (an
    // AudioConverterError stores nothing).
    void write(const AudioPCMBuffer& buffer, std::optional<double> atTime = std::nullopt);

    std::optional<Chunk> readChunkIfAvailable();
    // Takes the available chunk and hands it to `body` as a `Collection`; the chunk is
    // consumed even when `body` throws.
    template <class Collection, class F>
    auto withChunkIfAvailable(F&& body) -> std::optional<decltype(body(std::declval<Collection>(), 0.0))> {
        auto taken = readChunkIfAvailable();
        if (!taken) return std::nullopt;
        return body(Collection(taken->chunk.begin(), taken->chunk.end()), taken->chunkStartTime);
    }

    // Where tasks of asynchronous handlers bound from now on run; the shared worker pool by
    // default. For tests.
    void setTaskRunner(std::function<void(std::function<void()>)> runner);

private:
    std::int64_t prepareToAppendAndReturnNumAdded(std::int64_t n, std::int64_t cap, std::int64_t target);
    void forgetOldest(std::int64_t count);
    void append(const float* samples, std::int64_t n);
    void appendZeros(std::int64_t zeros, std::int64_t incoming);
    std::int64_t limit() const;
    void store(std::span<const float> samples, std::optional<double> atTime);
    std::optional<Chunk> takeChunk();
    std::shared_ptr<const Handler> currentHandler() const;
    void deliver();

    const double sampleRate_;
    const double chunkDuration_;
    const double chunkSkip_;
    const std::int64_t chunkSize_;
    const std::int64_t skipSize_;
    const AudioStreamChunkingStrategy chunkingStrategy_;

    mutable std::shared_mutex queue_; // the access discipline of the fields below
    std::int64_t writeIndex_ = 0;
    std::shared_ptr<const Handler> callback_;
    std::int64_t temporaryChunkSize_ = 0;
    double bufferStartTime_ = 0;
    std::vector<float> buffer_;
    std::function<void(std::function<void()>)> taskRunner_;

    const AudioConverter converter_;
};

} // namespace kelvane
