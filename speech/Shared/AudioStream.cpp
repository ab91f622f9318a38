/*
 * Keeps a fixed-size window of samples, filled up to writeIndex_ and starting at stream time
 * bufferStartTime_, and cuts chunks from its front or its end. A write passes through store, which
 * aligns the piece to its time stamp and appends it, then through deliver, which feeds takeChunk's
 * results to the bound handler. Readers use the same takeChunk, so a chunk goes to a handler or a
 * reader, not both. forgetOldest, limit and the append helpers take no lock: store or takeChunk
 * must hold queue_ exclusively around them.
 */
#include "speech/Shared/AudioStream.h"

#include "platform/dispatch/WorkerPool.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace kelvane {

namespace {

// seconds x rate to the nearest sample (halves away from zero); -1 when not a usable count.
std::int64_t samplesOf(double seconds, double rate) {
    // Within 1e15 a double still holds whole numbers exactly and llround cannot overflow. The -1
    // fails the constructor's lower-limit tests, so an unusable duration or rate ends in an
    // AudioStreamError.
    const double product = seconds * rate;
    if (!std::isfinite(product) || std::fabs(product) > 1e15 || !(rate > 0)) return -1;
    return static_cast<std::int64_t>(std::llround(product));
}

const char* kindText(AudioStreamError::Kind kind) {
    switch (kind) {
    case AudioStreamError::Kind::bufferTooSmall: return "AudioStreamError.bufferTooSmall";
    case AudioStreamError::Kind::invalidChunkSkip: return "AudioStreamError.invalidChunkSkip";
    case AudioStreamError::Kind::invalidChunkDuration: return "AudioStreamError.invalidChunkDuration";
    }
    return "AudioStreamError";
}

} // namespace

AudioStreamError::AudioStreamError(Kind kind) : std::runtime_error(kindText(kind)), kind_(kind) {}

AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy, double sampleRate,
                         std::optional<double> bufferCapacitySeconds)
    : sampleRate_(sampleRate), chunkDuration_(chunkDuration), chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkSize_(samplesOf(chunkDuration_, sampleRate)), skipSize_(samplesOf(chunkSkip_, sampleRate)),
      chunkingStrategy_(chunkingStrategy), converter_(sampleRate) {
    if (chunkSize_ < 1) throw AudioStreamError(AudioStreamError::Kind::invalidChunkDuration);
    if (skipSize_ < 1 || skipSize_ > chunkSize_) throw AudioStreamError(AudioStreamError::Kind::invalidChunkSkip);
    const std::int64_t capacity = samplesOf(bufferCapacitySeconds.value_or(chunkDuration_ + chunkSkip_), sampleRate);
    // A smaller buffer could never hold a full chunk. Chunks of 1 s with a 0.25 s skip at 16000 Hz
    // give chunkSize_ 16000, skipSize_ 4000 and a default capacity of 20000.
    if (capacity < chunkSize_) throw AudioStreamError(AudioStreamError::Kind::bufferTooSmall);
    buffer_.assign(static_cast<std::size_t>(capacity), 0.0f);
    switch (startupStrategy) {
    case AudioStreamStartupStrategy::startSilent:
        // With those numbers 12000 zeros are already in place and the start time lies 0.75 s
        // earlier, so the first written sample falls on streamStartTime and 4000 samples complete
        // a chunk.
        writeIndex_ = chunkSize_ - skipSize_;
        temporaryChunkSize_ = chunkSize_;
        bufferStartTime_ = streamStartTime - (chunkDuration_ - chunkSkip_);
        break;
    case AudioStreamStartupStrategy::rampUpChunkSize:
        // With useFixedSkip, the sizes 4000, 8000, 12000 and 16000 all start at the same time,
        // because takeChunk drops nothing before the full size.
        temporaryChunkSize_ = skipSize_;
        bufferStartTime_ = streamStartTime;
        break;
    case AudioStreamStartupStrategy::waitForFullChunk:
        temporaryChunkSize_ = chunkSize_;
        bufferStartTime_ = streamStartTime;
        break;
    }
    taskRunner_ = [](std::function<void()> task) { tolvek::dispatch::WorkerPool::shared().async(std::move(task)); };
}

bool AudioStream::hasNewChunk() const {
    std::shared_lock lock(queue_);
    return writeIndex_ >= temporaryChunkSize_;
}

void AudioStream::bind(Handler handler) {
    auto stored = std::make_shared<const Handler>(std::move(handler));
    std::unique_lock lock(queue_);
    callback_ = std::move(stored);
}

void AudioStream::bind(TaskPriority, std::function<void(std::vector<float>, double)> handler) {
    std::function<void(std::function<void()>)> runner;
    {
        // The shared lock must end before the other bind locks queue_ exclusively; the mutex is
        // not recursive. The runner is captured here, so a later setTaskRunner leaves this handler
        // unchanged.
        std::shared_lock lock(queue_);
        runner = taskRunner_;
    }
    bind([runner, handler = std::move(handler)](const std::vector<float>& chunk, double start) {
        // The chunk is copied into the task because the reference is only good during this call.
        runner([handler, chunk, start] { handler(chunk, start); });
    });
}

// A delivery that has already fetched the handler may still be calling it after this returns; its
// shared pointer keeps the handler alive.
void AudioStream::unbind() {
    std::unique_lock lock(queue_);
    callback_.reset();
}

void AudioStream::setTaskRunner(std::function<void(std::function<void()>)> runner) {
    std::unique_lock lock(queue_);
    taskRunner_ = std::move(runner);
}

std::shared_ptr<const AudioStream::Handler> AudioStream::currentHandler() const {
    std::shared_lock lock(queue_);
    return callback_;
}

// The fill level left after an overflow: useMostRecent keeps just enough for the next chunk,
// useFixedSkip as much as fits.
std::int64_t AudioStream::limit() const {
    return chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_ : capacity();
}

void AudioStream::forgetOldest(std::int64_t count) {
    if (count < writeIndex_) {
        std::memmove(buffer_.data(), buffer_.data() + count, static_cast<std::size_t>(writeIndex_ - count) * sizeof(float));
    }
    writeIndex_ -= count; // negative: part of the incoming samples is dropped too
    bufferStartTime_ += static_cast<double>(count) / sampleRate_;
}

// Makes room for n samples and returns how many of them to store at writeIndex_. With cap and
// target 20000 and writeIndex_ 15000, n = 8000 forgets 3000 and returns 8000; n = 30000 forgets
// 25000, leaving -10000, and returns 20000 at index 0.
std::int64_t AudioStream::prepareToAppendAndReturnNumAdded(std::int64_t n, std::int64_t cap, std::int64_t target) {
    std::int64_t end = writeIndex_ + n;
    if (end > cap) {
        forgetOldest(end - target);
        end = target;
    }
    // Nothing of this piece survives. The negative index stays as a debt that the following append
    // pays by skipping its own first samples.
    if (end <= 0) {
        writeIndex_ = end;
        return 0;
    }
    if (writeIndex_ >= 0) return n;
    const std::int64_t added = n + writeIndex_;
    writeIndex_ = 0;
    return added;
}

void AudioStream::append(const float* samples, std::int64_t n) {
    const std::int64_t added = prepareToAppendAndReturnNumAdded(n, capacity(), limit());
    if (added <= 0) return;
    // The newest `added` samples of the piece.
    std::memcpy(buffer_.data() + writeIndex_, samples + (n - added), static_cast<std::size_t>(added) * sizeof(float));
    writeIndex_ += added;
}

// Reserves space for the samples that follow, so a long gap costs at most one buffer of zeros and
// does not push them out.
void AudioStream::appendZeros(std::int64_t zeros, std::int64_t incoming) {
    const std::int64_t added = prepareToAppendAndReturnNumAdded(zeros, capacity() - incoming, limit() - incoming);
    if (added <= 0) return;
    std::fill_n(buffer_.data() + writeIndex_, added, 0.0f);
    writeIndex_ += added;
}

void AudioStream::store(std::span<const float> samples, std::optional<double> atTime) {
    const auto k = static_cast<std::int64_t>(samples.size());
    std::unique_lock lock(queue_);
    // A stamp that is not a usable time is ignored; the samples follow the stored ones.
    if (atTime && std::isfinite(*atTime) && std::fabs(*atTime * sampleRate_) <= 1e15) {
        // The stamp marks the end of the piece, so it is compared with where the end would fall
        // unstamped. With start 0, 8000 stored and 4000 incoming, that is 12000: a stamp of 1 s
        // adds 4000 zeros, one of 0.6 s (9600) steps back 2400.
        const std::int64_t expectedEnd = static_cast<std::int64_t>(std::llround(bufferStartTime_ * sampleRate_)) + writeIndex_ + k;
        const std::int64_t d = static_cast<std::int64_t>(std::llround(*atTime * sampleRate_)) - expectedEnd;
        if (d > 0) {
            appendZeros(d, k);
        } else if (d < 0) {
            writeIndex_ += d;
            // The piece begins before the whole window, so the window's start moves back to the
            // piece's first sample.
            if (writeIndex_ < 0) {
                bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
                writeIndex_ = 0;
            }
        }
    }
    append(samples.data(), k);
}

std::optional<AudioStream::Chunk> AudioStream::takeChunk() {
    std::unique_lock lock(queue_);
    if (writeIndex_ < temporaryChunkSize_) return std::nullopt;
    Chunk taken;
    if (chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip) {
        taken.chunk.assign(buffer_.begin(), buffer_.begin() + temporaryChunkSize_);
        taken.chunkStartTime = bufferStartTime_;
        if (temporaryChunkSize_ == chunkSize_) forgetOldest(skipSize_);
    } else {
        const std::int64_t first = writeIndex_ - temporaryChunkSize_;
        taken.chunk.assign(buffer_.begin() + first, buffer_.begin() + writeIndex_);
        taken.chunkStartTime = bufferStartTime_ + static_cast<double>(first) / sampleRate_;
        // Keeps only the overlap, the newest chunkSize_ - skipSize_ samples, so the next chunk
        // needs at least skipSize_ new ones.
        if (temporaryChunkSize_ == chunkSize_) forgetOldest(writeIndex_ - (chunkSize_ - skipSize_));
    }
    if (temporaryChunkSize_ < chunkSize_) temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
    return taken;
}

// The handler is fetched anew for each chunk, so a handler may unbind or replace itself. The chunk
// is removed before the call, so one whose handler throws is not delivered again.
void AudioStream::deliver() {
    for (auto handler = currentHandler(); handler; handler = currentHandler()) {
        auto taken = takeChunk();
        if (!taken) return;
        (*handler)(taken->chunk, taken->chunkStartTime);
    }
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
    if (samples.empty()) return;
    store(samples, atTime);
    deliver();
}

void AudioStream::write(const AudioPCMBuffer& buffer, std::optional<double> atTime) {
    const std::vector<float> samples = converter_.isTargetFormat(buffer.format())
                                           ? AudioConverter::extractFloatArray(buffer)
                                           : converter_.convertBuffer(buffer, converter_.targetFormat());
    write(samples, atTime);
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() { return takeChunk(); }

} // namespace kelvane
