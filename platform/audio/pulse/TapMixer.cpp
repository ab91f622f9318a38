/*
 * One queue of interleaved samples per key is filled by push and drained by render, which adds the
 * primed queues into a single block. push raises a queue's primed flag once enough has gathered,
 * and render lowers it when the queue cannot fill a block. Queue sizes count samples, so frame
 * counts are first multiplied by channels_.
 */
#include "platform/audio/pulse/TapMixer.h"

#include <algorithm>

namespace tolvek::audio::pulse {

// Raising the maximum to at least primeFrames keeps the trim in push from asking for more samples
// than the queue holds.
TapMixer::TapMixer(std::uint32_t channels, std::uint32_t primeFrames, std::uint32_t maxFrames)
    : channels_(std::max<std::uint32_t>(channels, 1)), primeFrames_(primeFrames), maxFrames_(std::max(maxFrames, primeFrames)) {}

void TapMixer::add(std::uint32_t key) { queues_.try_emplace(key); }

void TapMixer::remove(std::uint32_t key) { queues_.erase(key); }

std::vector<std::uint32_t> TapMixer::keys() const {
    std::vector<std::uint32_t> all;
    for (const auto& [key, queue] : queues_) all.push_back(key);
    return all;
}

void TapMixer::push(std::uint32_t key, const float* frames, std::uint32_t count) {
    auto it = queues_.find(key);
    if (it == queues_.end()) return;
    Queue& queue = it->second;
    const std::size_t samples = static_cast<std::size_t>(count) * channels_;
    if (frames) {
        queue.samples.insert(queue.samples.end(), frames, frames + samples);
    } else {
        queue.samples.insert(queue.samples.end(), samples, 0.0f);
    }
    const std::size_t limit = static_cast<std::size_t>(maxFrames_) * channels_;
    // With 2 channels, primeFrames 480 and maxFrames 960, a queue that reaches 2000 samples passes
    // the limit of 1920 and keeps its last 960.
    if (queue.samples.size() > limit) {
        // Keep the newest frames, down to the primed level, so the lag stays small.
        const std::size_t keep = static_cast<std::size_t>(primeFrames_) * channels_;
        queue.samples.erase(queue.samples.begin(), queue.samples.end() - static_cast<std::ptrdiff_t>(keep));
    }
    if (queue.samples.size() >= static_cast<std::size_t>(primeFrames_) * channels_) queue.primed = true;
}

void TapMixer::render(float* out, std::uint32_t count) {
    const std::size_t samples = static_cast<std::size_t>(count) * channels_;
    std::fill(out, out + samples, 0.0f);
    for (auto& [key, queue] : queues_) {
        if (!queue.primed) continue;
        const std::size_t taken = std::min(samples, queue.samples.size());
        for (std::size_t i = 0; i < taken; ++i) out[i] += queue.samples[i];
        queue.samples.erase(queue.samples.begin(), queue.samples.begin() + static_cast<std::ptrdiff_t>(taken));
        // A queue emptied exactly stays primed; one that came up short has given what it had, with
        // silence after it.
        if (taken < samples) queue.primed = false;
    }
}

} // namespace tolvek::audio::pulse
