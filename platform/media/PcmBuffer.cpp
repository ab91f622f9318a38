/*
 * Keeps all channels in one zero-filled block whose stride is the frame capacity, so growing the
 * capacity moves the samples to new storage and invalidates pointers taken from channel() earlier.
 */
#include "platform/media/PcmBuffer.h"

#include <algorithm>
#include <cstring>

namespace tolvek::media {

PcmBuffer::PcmBuffer(double sampleRate, unsigned channelCount, std::size_t frameCapacity)
    : sampleRate_(sampleRate), channelCount_(channelCount), frameCapacity_(frameCapacity),
      samples_(static_cast<std::size_t>(channelCount) * frameCapacity, 0.0f) {}

void PcmBuffer::setFrameLength(std::size_t frames) { frameLength_ = std::min(frames, frameCapacity_); }

float* PcmBuffer::channel(unsigned index) {
    return index < channelCount_ && frameCapacity_ > 0 ? samples_.data() + index * frameCapacity_ : nullptr;
}

const float* PcmBuffer::channel(unsigned index) const {
    return index < channelCount_ && frameCapacity_ > 0 ? samples_.data() + index * frameCapacity_ : nullptr;
}

void PcmBuffer::reserveFrames(std::size_t frames) {
    if (frames <= frameCapacity_) return;
    std::vector<float> grown(static_cast<std::size_t>(channelCount_) * frames, 0.0f);
    // The stride changes with the capacity, so each channel is copied on its own: growing from 100
    // to 200 frames, channel 1 moves from index 100 to index 200.
    for (unsigned c = 0; c < channelCount_ && frameLength_ > 0; ++c) {
        std::memcpy(grown.data() + c * frames, samples_.data() + c * frameCapacity_, frameLength_ * sizeof(float));
    }
    samples_.swap(grown);
    frameCapacity_ = frames;
}

} // namespace tolvek::media
