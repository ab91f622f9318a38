/*
 * Checks the plan that decides which trailing input buffers of an aggregate device belong to the
 * tap and in which format their audio arrives. Both tests are tables whose rows go straight into
 * TapLayout::plan as plain values, so no device or simulation is involved. The first table
 * compares the returned layout; the second holds reports that contradict themselves or leave
 * nothing usable, and compares the kind and text of the failure thrown.
 */
#include "engine/Capture/TapLayout.h"
#include "platform/audio/AudioConstants.h"

#include <gtest/gtest.h>

namespace tolvek::engine {
namespace {

using audio::AudioStreamBasicDescription;

AudioStreamBasicDescription floatFormat(double rate, std::uint32_t channels, bool interleaved) {
    AudioStreamBasicDescription f;
    f.mSampleRate = rate;
    f.mFormatID = audio::kAudioFormatLinearPCM;
    f.mFormatFlags =
        audio::kAudioFormatFlagIsFloat | audio::kAudioFormatFlagIsPacked | (interleaved ? 0 : audio::kAudioFormatFlagIsNonInterleaved);
    // An interleaved frame carries all channels, so stereo takes 4 * 2 = 8 bytes. Without
    // interleaving the sizes describe the buffer of a single channel and stay at 4. With one frame
    // per packet both sizes are equal.
    f.mBytesPerFrame = f.mBytesPerPacket = 4 * (interleaved ? channels : 1);
    f.mFramesPerPacket = 1;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = 32;
    return f;
}

TEST(TapLayout, PlanFindsTheTrailingTapBuffersAndTheSourceFormat) {
    const auto stereoSplit = floatFormat(48000, 2, false);
    const auto stereo = floatFormat(48000, 2, true);
    const auto mono = floatFormat(44100, 1, true);
    struct Case {
        const char* what;
        AudioStreamBasicDescription tap;
        int aggregateBuffers;
        // May be empty although there are buffers, and the plan then works without stream formats.
        // When streams are listed, their number matches aggregateBuffers in every row here.
        std::vector<AudioStreamBasicDescription> streams;
        // This is a claim that can be too high: with 3 buffers, 2 of them claimed, a split stereo
        // tap still gets its two and starts at 3 - 2 = 1.
        int mainBuffers;
        double aggregateRate;
        int firstTapBuffer;
        int tapBuffers;
        double sourceRate;
        std::uint32_t sourceChannels;
        bool sourceInterleaved;
    };
    // The rate comes from the first source that is not 0: the aggregate, then the tap's stream,
    // then the tap itself. The third row thus yields 44100 although tap and stream say 48000, and
    // the seventh yields the stream's 32000 because the aggregate reports 0. In the last row one
    // buffer is left for a split stereo tap, so the source shrinks to 1 channel.
    const Case cases[] = {
        {"main device 2 buffers, split stereo tap, 4 buffers", stereoSplit, 4, {}, 2, 48000, 2, 2, 48000, 2, false},
        {"only 3 buffers: the tap holds the last two", stereoSplit, 3, {}, 2, 48000, 1, 2, 48000, 2, false},
        {"interleaved stereo tap in one trailing buffer", stereo, 3, {mono, mono, stereo}, 2, 44100, 2, 1, 44100, 2, true},
        {"no main device inputs", stereo, 1, {}, 0, 48000, 0, 1, 48000, 2, true},
        {"the main device seems to claim all: the tap is the last", stereo, 2, {}, 2, 48000, 1, 1, 48000, 2, true},
        {"all rates 0 but the tap's own", floatFormat(48000, 2, true), 1, {floatFormat(0, 2, true)}, 0, 0, 0, 1, 48000, 2, true},
        {"stream rate used when the aggregate has none", stereo, 2, {mono, floatFormat(32000, 2, true)}, 1, 0, 1, 1, 32000, 2, true},
        {"a stream of 0 channels takes the tap's format", stereo, 1, {floatFormat(44100, 0, true)}, 0, 0, 0, 1, 44100, 2, true},
        {"fewer buffers than the tap spans: from buffer 0", stereoSplit, 1, {}, 0, 48000, 0, 1, 48000, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TapLayout layout = TapLayout::plan(c.tap, c.aggregateBuffers, c.streams, c.mainBuffers, c.aggregateRate);
        EXPECT_EQ(layout.firstTapBuffer, c.firstTapBuffer);
        EXPECT_EQ(layout.tapBuffers, c.tapBuffers);
        EXPECT_EQ(layout.sourceFormat.mSampleRate, c.sourceRate);
        EXPECT_EQ(layout.sourceFormat.mChannelsPerFrame, c.sourceChannels);
        // The flag marks the non-interleaved case, so a cleared bit means interleaved. The inner
        // parentheses are needed because == binds tighter than &.
        EXPECT_EQ((layout.sourceFormat.mFormatFlags & audio::kAudioFormatFlagIsNonInterleaved) == 0, c.sourceInterleaved);
        EXPECT_EQ(layout.sourceFormat.mBitsPerChannel, 32u);
    }
}

TEST(TapLayout, InconsistentReportsFailWithTheirExplanations) {
    const auto stereo = floatFormat(48000, 2, true);
    struct Case {
        AudioStreamBasicDescription tap;
        int aggregateBuffers;
        std::vector<AudioStreamBasicDescription> streams;
        int mainBuffers;
        double aggregateRate;
        TapLayout::Failure::Kind kind;
        const char* text;
    };
    // The rate row sets all three sources to 0, as one usable rate would be enough to succeed. In
    // the last row 3 - 1 = 2 buffers remain, which would suit a split stereo tap, but an
    // interleaved one fills a single buffer.
    const Case cases[] = {
        {stereo,
         0,
         {},
         2,
         48000,
         TapLayout::Failure::Kind::noTapBuffers,
         "aggregate input has 0 buffers and the main sub-device claims 2 of them, leaving none for the tap"},
        {stereo,
         0,
         {},
         0,
         48000,
         TapLayout::Failure::Kind::noTapBuffers,
         "aggregate input has 0 buffers and the main sub-device claims 0 of them, leaving none for the tap"},
        {floatFormat(0, 2, true),
         1,
         {},
         0,
         0,
         TapLayout::Failure::Kind::unusableRate,
         "no usable source rate (aggregate 0.0Hz, tap stream 0.0Hz, tap object 0.0Hz)"},
        {stereo,
         3,
         {stereo, stereo},
         1,
         48000,
         TapLayout::Failure::Kind::streamCountMismatch,
         "aggregate lists 2 input streams but 3 input buffers, so no buffer index can be trusted"},
        {stereo,
         3,
         {},
         1,
         48000,
         TapLayout::Failure::Kind::interleavedTapSpansSeveralBuffers,
         "interleaved tap format but 2 trailing buffers, so the tap's own buffers cannot be identified"},
    };
    for (const Case& c : cases) {
        try {
            // The returned layout is dropped on purpose: only the exception counts, and reaching
            // the next line is the failure.
            TapLayout::plan(c.tap, c.aggregateBuffers, c.streams, c.mainBuffers, c.aggregateRate);
            ADD_FAILURE() << "no failure: " << c.text;
        } catch (const TapLayout::Failure& failure) {
            EXPECT_EQ(failure.kind, c.kind);
            // The text repeats the numbers of the row, so it also shows that the failure was built
            // from the values passed in.
            EXPECT_STREQ(failure.what(), c.text);
        }
    }
}

} // namespace
} // namespace tolvek::engine
