// The tracks `process` and `embed` read, as the usual encoders write them: each is accepted
// as a recording track and decodes, at the layer both commands read it and after their
// resampling, sample for sample as the reference decoder's output does.
#include "engine/Process/Processor.h"
#include "engine/Process/StreamingResampler.h"
#include "speech/Shared/AudioFile.h"
#include "tests/platform/media/OutsideFlacFiles.h"

#include <gtest/gtest.h>

using namespace tolvek::engine;

namespace {

// Every frame of the file as the commands read it, in their chunks.
std::vector<float> readWhole(kelvane::AudioFile& file) {
    std::vector<float> samples;
    kelvane::AudioPCMBuffer buffer(file.processingFormat(), 64000);
    for (;;) {
        file.read(buffer, 64000);
        if (buffer.frameLength() == 0) return samples;
        samples.insert(samples.end(), buffer.floatChannelData(0), buffer.floatChannelData(0) + buffer.frameLength());
    }
}

} // namespace

TEST(OutsideTracks, DecodeAsTheReferenceDecoderDecodesThem) {
    tolvek::testing::TempDir dir;
    for (const auto& file : tolvek::testing::makeOutsideFlacFiles(dir, tolvek::testing::makeOutsideSourceWav(dir))) {
        SCOPED_TRACE(file.name);
        EXPECT_NO_THROW(Processor::validateTrack(file.path));
        const auto reference = tolvek::testing::referenceSamples(dir, file.path);

        kelvane::AudioFile track(file.path);
        EXPECT_EQ(track.length(), static_cast<std::int64_t>(reference.size()));
        const std::vector<float> read = readWhole(track);
        ASSERT_EQ(read.size(), reference.size());
        std::size_t differing = 0;
        for (std::size_t i = 0; i < read.size(); ++i) differing += read[i] != static_cast<float>(reference[i]) / 32768.0f;
        EXPECT_EQ(differing, 0u) << "samples differ from the reference decoder's";
        EXPECT_FALSE(track.damage().has_value());

        // What `process` resamples (from the file it has open) and what `embed` resamples
        // (by the file's name), against the reference decoder's output through the same
        // resampling.
        const auto expected = StreamingResampler::resampleTo16kMono(tolvek::testing::referenceWav(dir, file.path));
        kelvane::AudioFile opened(file.path);
        std::optional<std::int64_t> endedEarly;
        EXPECT_TRUE(StreamingResampler::resampleTo16kMono(opened, "system.flac", {}, &endedEarly) == expected);
        EXPECT_FALSE(endedEarly.has_value());
        EXPECT_TRUE(StreamingResampler::resampleTo16kMono(file.path) == expected);
    }
}
