/*
 * Checks that StreamingResampler turns a 48 kHz track into 16 kHz samples without shifting or
 * distorting them, and that a read which stops early or throws ends in an error instead of a
 * shortened result. The first test writes a generated track to disk and compares the level inside
 * each word with the one the oracle models expect. The second passes in its own read function and
 * lets the second read go wrong.
 */
#include "engine/Process/ProcessError.h"
#include "engine/Process/StreamingResampler.h"
#include "speech/Shared/AudioFile.h"
#include "tests/engine/Process/support/MeetingFixture.h"
#include "tests/speech/ASR/Parakeet/support/OracleModels.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tolvek::engine;
using namespace tolvek::engine::processtest;

TEST(StreamingResampler, KeepsTheTokenLevelsOfAGeneratedTrack) {
    tolvek::testing::TempDir dir;
    const auto track = renderTrack({{0, 0.0, 6.0}}, 6.0, 200);
    // Without words the loop below would check nothing and still pass.
    ASSERT_FALSE(track.words.empty());
    writeFlac(fs::path(dir.path()) / "system.flac", track.samples);

    const auto samples = StreamingResampler::resampleTo16kMono(fs::path(dir.path()) / "system.flac");
    // Six seconds at 16,000 samples each, with none missing or added at the end.
    ASSERT_EQ(samples.size(), 96000u);
    int id = 200;
    for (const auto& word : track.words) {
        // Samples 640 places, or 40 ms, into the word, away from the edge where the level changes.
        const auto middle = static_cast<std::size_t>(std::lround(word.start * 16000)) + 640;
        // Within a fifth of the oracle's rounding step.
        EXPECT_NEAR(samples[middle], kelvane::oracle::tokenLevel(id++, 1), 0.1 / kelvane::oracle::codeScale) << word.text;
    }
}

TEST(StreamingResampler, ReportsReadsThatEndEarlyOrFail) {
    tolvek::testing::TempDir dir;
    const fs::path file = fs::path(dir.path()) / "long.flac";
    // Longer than one chunk of 64000 frames, so a second read is needed and can be made to fail.
    writeFlac(file, std::vector<float>(100000, 0.25f));
    EXPECT_EQ(StreamingResampler::inputChunkFrames(48000), 64000u);
    // The ratio that gives 64000 for 48 kHz would give only about 2667 here, so a lower limit of
    // 4096 applies.
    EXPECT_EQ(StreamingResampler::inputChunkFrames(2000), 4096u);

    struct Case {
        const char* name;
        bool fails; // else ends early
        std::string error;
    };
    const Case cases[] = {
        {"ends early", false,
         "Unexpected end of audio at frame 64000: " + file.string() + " ends there, before the 100000 frames its header declares"},
        {"read error", true, "disk gone"},
    };
    for (const auto& c : cases) {
        kelvane::AudioFile source(file.string());
        int calls = 0;
        const auto read = [&](kelvane::AudioPCMBuffer& buffer, std::uint32_t frames) {
            EXPECT_LE(frames, 64000u);
            if (++calls == 2) {
                if (c.fails) throw std::runtime_error("disk gone");
                // An empty buffer without an exception stands for the end of the audio. The
                // resampler has received 64000 of 100000 frames by then and has to notice the gap
                // itself.
                buffer.setFrameLength(0);
                return;
            }
            // The first read is real, so the frame number in the error comes from audio actually
            // delivered.
            source.read(buffer, frames);
        };
        try {
            StreamingResampler::resampleTo16kMono(file, read);
            ADD_FAILURE() << c.name;
        } catch (const std::exception& error) {
            // An exception from the read function must arrive with its text unchanged, without a
            // prefix.
            EXPECT_EQ(std::string(error.what()), c.error) << c.name;
        }
    }
}
