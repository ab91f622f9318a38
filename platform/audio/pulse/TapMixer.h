#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace tolvek::audio::pulse {

// Mixes the playback streams that a selective system tap follows into cycles paced by the
// sink's own clock. Streams arrive each in its own deliveries, a little before or after the
// clock's, so each waits in a queue until it holds `primeFrames`; from then on every cycle
// takes its share. A queue that runs dry waits for `primeFrames` again (a short gap rather
// than a stutter), and one that grows past `maxFrames` loses its oldest frames so the tap
// never falls behind. Not thread-safe: its owner serialises the calls.
class TapMixer {
public:
    TapMixer(std::uint32_t channels, std::uint32_t primeFrames, std::uint32_t maxFrames);

    void add(std::uint32_t key);
    void remove(std::uint32_t key);
    bool contains(std::uint32_t key) const { return queues_.count(key) != 0; }
    std::vector<std::uint32_t> keys() const;

    // Appends interleaved frames to a stream's queue; null frames stand for silence. Frames
    // of a stream not added are dropped.
    void push(std::uint32_t key, const float* frames, std::uint32_t count);
    // Writes `count` interleaved frames: the sum of every primed queue's next frames.
    void render(float* out, std::uint32_t count);

private:
    struct Queue {
        std::deque<float> samples;
        bool primed = false;
    };
    std::uint32_t channels_;
    std::uint32_t primeFrames_;
    std::uint32_t maxFrames_;
    std::map<std::uint32_t, Queue> queues_;
};

} // namespace tolvek::audio::pulse
