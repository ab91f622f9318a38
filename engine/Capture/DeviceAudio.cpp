/*
 * Translates the audio layer's stream descriptions and buffer lists into the media types that the
 * resampler takes. A format is read from a device property, checked and turned into a resampler
 * once; after that a buffer view converts the list of each cycle.
 */
#include "engine/Capture/DeviceAudio.h"

#include "engine/Capture/AudioError.h"
#include "platform/audio/AudioConstants.h"
#include "platform/audio/AudioSystem.h"
#include "platform/text/FloatText.h"

#include <string>

namespace tolvek::engine::DeviceAudio {

using namespace tolvek::audio;

AudioStreamBasicDescription readFormat(AudioObjectID object, const AudioObjectPropertyAddress& address, const std::string& operation) {
    AudioStreamBasicDescription format;
    std::uint32_t size = sizeof format;
    // Any status other than zero is thrown, so a format is returned only after a successful read.
    if (OSStatus status = backend()->getPropertyData(object, address, size, &format)) throw AudioError(operation, status);
    return format;
}

std::shared_ptr<MonoResampler> makeResampler(const AudioStreamBasicDescription& format, std::optional<int> bufferCount,
                                             std::uint32_t maximumSourceFrames) {
    // A NaN rate is refused too, as it does not compare greater than 0.
    const bool usable = format.mFormatID == kAudioFormatLinearPCM && (format.mFormatFlags & kAudioFormatFlagIsFloat) &&
                        format.mBitsPerChannel == 32 && format.mChannelsPerFrame >= 1 && format.mSampleRate > 0;
    if (!usable) {
        throw MonoResampler::Failure(MonoResampler::Failure::Kind::unsupportedSourceFormat,
                                     "unsupported source format: " + std::to_string(format.mChannelsPerFrame) + "ch " +
                                         text::swiftText(format.mSampleRate) + "Hz flags " + std::to_string(format.mFormatFlags));
    }
    media::StreamFormat source;
    source.sampleRate = format.mSampleRate;
    source.channelsPerFrame = format.mChannelsPerFrame;
    source.sampleFormat = media::SampleFormat::float32;
    // Interleaving is described by its absence: the flag set means one buffer per channel, the
    // flag clear means channels alternate within a buffer.
    source.interleaved = (format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0;
    return std::make_shared<MonoResampler>(source, bufferCount, maximumSourceFrames);
}

// Copies descriptors, not samples: the data pointers still refer to the caller's memory.
media::AudioBufferList BufferView::operator()(const AudioBufferList& list) {
    // Allocates only when the count exceeds the capacity reached so far; shrinking keeps the
    // storage.
    buffers_.resize(list.mNumberBuffers);
    for (std::uint32_t i = 0; i < list.mNumberBuffers; ++i) {
        const AudioBuffer& buffer = list.mBuffers[i];
        buffers_[i] = media::AudioBuffer{buffer.mNumberChannels, buffer.mDataByteSize, buffer.mData};
    }
    // The list is built on a pointer into buffers_, which the next call overwrites, so use the
    // result before calling again.
    return media::AudioBufferList(buffers_.data(), buffers_.size());
}

} // namespace tolvek::engine::DeviceAudio
