/*
 * Works out from the reported buffer counts and formats where the tap's audio begins in the
 * aggregate input, and in which format and at which rate to read it. plan() settles the per-buffer
 * formats first, then the buffer range, because the rate and the channel count both depend on the
 * range chosen. It keeps no state between calls, and a report it cannot use ends in a Failure
 * whose text carries the numbers involved.
 */
#include "engine/Capture/TapLayout.h"

#include "platform/audio/AudioConstants.h"
#include "platform/text/FloatText.h"

namespace tolvek::engine {

using audio::AudioStreamBasicDescription;
using audio::kAudioFormatFlagIsNonInterleaved;

TapLayout::Failure TapLayout::Failure::noTapBuffers(int aggregateBuffers, int mainDeviceInputBuffers) {
    return Failure(Kind::noTapBuffers, "aggregate input has " + std::to_string(aggregateBuffers) +
                                           " buffers and the main sub-device claims " + std::to_string(mainDeviceInputBuffers) +
                                           " of them, leaving none for the tap");
}

TapLayout::Failure TapLayout::Failure::unusableRate(double aggregate, double stream, double reported) {
    return Failure(Kind::unusableRate, "no usable source rate (aggregate " + text::swiftText(aggregate) + "Hz, tap stream " +
                                           text::swiftText(stream) + "Hz, tap object " + text::swiftText(reported) + "Hz)");
}

TapLayout::Failure TapLayout::Failure::streamCountMismatch(int streams, int buffers) {
    return Failure(Kind::streamCountMismatch, "aggregate lists " + std::to_string(streams) + " input streams but " +
                                                  std::to_string(buffers) + " input buffers, so no buffer index can be trusted");
}

TapLayout::Failure TapLayout::Failure::interleavedTapSpansSeveralBuffers(int trailing) {
    return Failure(Kind::interleavedTapSpansSeveralBuffers, "interleaved tap format but " + std::to_string(trailing) +
                                                                " trailing buffers, so the tap's own buffers cannot be identified");
}

TapLayout TapLayout::plan(const AudioStreamBasicDescription& tapFormat, int aggregateBuffers,
                          const std::vector<AudioStreamBasicDescription>& streamFormats, int mainDeviceInputBuffers,
                          double aggregateRate) {
    std::vector<AudioStreamBasicDescription> formats = streamFormats;
    // Formats are looked up by buffer number below, so both counts must agree. An empty list
    // passes and is filled with the tap's own format.
    if (!formats.empty() && static_cast<int>(formats.size()) != aggregateBuffers) {
        throw Failure::streamCountMismatch(static_cast<int>(formats.size()), aggregateBuffers);
    }
    if (formats.empty() && aggregateBuffers > 0) formats.assign(static_cast<std::size_t>(aggregateBuffers), tapFormat);

    const bool tapNonInterleaved = (tapFormat.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
    // Non-interleaved audio puts each channel in its own buffer, so stereo spans 2; interleaved or
    // mono audio spans 1.
    const int span = tapFormat.mChannelsPerFrame >= 2 && tapNonInterleaved ? static_cast<int>(tapFormat.mChannelsPerFrame) : 1;
    const int n = static_cast<int>(formats.size());
    // With 2 main-device buffers and a span of 2, a total of 4 gives first = 2; a total of 3 is
    // less than 2 + 2 and gives 3 - 2 = 1.
    int first = n < mainDeviceInputBuffers + span ? n - span : mainDeviceInputBuffers;
    if (n == 0 || first >= n) throw Failure::noTapBuffers(n, mainDeviceInputBuffers);
    // Fewer buffers than the span, such as 1 for a span of 2, give -1 above; the tap then takes
    // every buffer from 0.
    if (first < 0) first = 0;

    const AudioStreamBasicDescription& stream = formats[static_cast<std::size_t>(first)];
    double rate;
    if (aggregateRate > 0) {
        rate = aggregateRate;
    } else if (stream.mSampleRate > 0) {
        rate = stream.mSampleRate;
    } else if (tapFormat.mSampleRate > 0) {
        rate = tapFormat.mSampleRate;
    } else {
        throw Failure::unusableRate(aggregateRate, stream.mSampleRate, tapFormat.mSampleRate);
    }

    TapLayout layout;
    layout.firstTapBuffer = first;
    layout.tapBuffers = n - first;
    layout.sourceFormat = stream.mChannelsPerFrame != 0 ? stream : tapFormat;
    layout.sourceFormat.mSampleRate = rate;
    layout.sourceFormat.mReserved = 0;
    // The channel count follows the buffers found, not the reported format, since each holds one
    // channel. Interleaved audio must sit in exactly one buffer.
    if (layout.sourceFormat.mFormatFlags & kAudioFormatFlagIsNonInterleaved) {
        layout.sourceFormat.mChannelsPerFrame = static_cast<std::uint32_t>(layout.tapBuffers);
    } else if (layout.tapBuffers != 1) {
        throw Failure::interleavedTapSpansSeveralBuffers(layout.tapBuffers);
    }
    return layout;
}

} // namespace tolvek::engine
