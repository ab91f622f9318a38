#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kelvane {

// Samples waiting to be decoded: appended at the back and consumed from the front. Consuming
// moves nothing until the consumed head outgrows the samples still held, so a stream that
// buffers an hour and then decodes it chunk by chunk costs linear time, not quadratic.
class SampleBuffer {
public:
    void append(std::span<const float> samples) { samples_.insert(samples_.end(), samples.begin(), samples.end()); }
    void appendSilence(std::size_t count) { samples_.insert(samples_.end(), count, 0.0f); }

    std::size_t size() const { return samples_.size() - head_; }
    bool empty() const { return size() == 0; }
    // The samples held, oldest first; valid until the next change.
    std::span<const float> view() const { return std::span<const float>(samples_).subspan(head_); }

    // Drops min(count, size()) samples from the front.
    void consume(std::size_t count) {
        head_ += count < size() ? count : size();
        if (head_ == samples_.size()) {
            clear();
        } else if (head_ >= compactionFloor && head_ > samples_.size() / 2) {
            samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    void clear() {
        samples_.clear();
        head_ = 0;
    }

private:
    static constexpr std::size_t compactionFloor = 1 << 16;
    std::vector<float> samples_;
    std::size_t head_ = 0;
};

} // namespace kelvane
