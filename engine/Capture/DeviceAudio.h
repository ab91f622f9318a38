#pragma once

#include "engine/Capture/MonoResampler.h"
#include "platform/audio/AudioTypes.h"
#include "platform/media/AudioBufferList.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::engine {

// The one bridge between what the audio layer hands over (stream descriptions, buffer
// lists) and what the resampler reads. The format flags of both worlds agree (float 1,
// signed integer 4, packed 8, non-interleaved 0x20).
namespace DeviceAudio {

// A stream description property (40 bytes). Throws AudioError with `operation`.
audio::AudioStreamBasicDescription readFormat(audio::AudioObjectID object, const audio::AudioObjectPropertyAddress& address,
                                              const std::string& operation);

// The most frames one callback of a device hands over that the capture resamplers make room for.
constexpr std::uint32_t maximumSourceFrames = 16384;

// A resampler for a device stream. Throws MonoResampler::Failure; a description that is
// not 32-bit float linear PCM with at least one channel at a rate above 0 gives
// unsupportedSourceFormat naming its own channels, rate and flags.
std::shared_ptr<MonoResampler> makeResampler(const audio::AudioStreamBasicDescription& format, std::optional<int> bufferCount,
                                             std::uint32_t maximumSourceFrames);

// Presents a cycle's buffer list to the resampler. Keeps its storage from call to call, so
// a steady layout allocates nothing per cycle; one instance per I/O handler.
class BufferView {
public:
    media::AudioBufferList operator()(const audio::AudioBufferList& list);

private:
    std::vector<media::AudioBuffer> buffers_;
};

} // namespace DeviceAudio

} // namespace tolvek::engine
