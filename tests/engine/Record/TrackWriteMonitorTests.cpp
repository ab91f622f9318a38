/*
 * Checks the single warning for a track that receives audio but writes none. The pause flag makes
 * the writer drop what it is offered, while the frame counts are handed to the monitor directly.
 */
#include "engine/Record/TrackWriteMonitor.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

namespace tolvek::engine {
namespace {

TEST(TrackWriteMonitor, WarnsOnceAfterFiveSecondsOfAudioThatWroteNothing) {
    tolvek::testing::TempDir dir;
    auto paused = std::make_shared<PauseFlag>();
    paused->setWriting(false); // everything offered is dropped
    TrackWriter writer(dir.path(), "mic", paused);
    TrackWriteMonitor monitor{"mic"};
    media::PcmBuffer buffer(48000, 1, 4800);
    buffer.setFrameLength(4800);

    EXPECT_FALSE(monitor.warning(writer, 300000)) << "not released yet";
    writer.beginWriting(0);
    writer.write(buffer);
    // The 300000 frames from before the release do not count. From here 239999 + 1 = 240000
    // frames, exactly 5 s at 48 kHz.
    EXPECT_FALSE(monitor.warning(writer, 239999));
    const auto warning = monitor.warning(writer, 1);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->message, "mic track received 5 seconds of audio after release but wrote 0 frames (dropped 4800)");
    EXPECT_FALSE(warning->fatal);
    EXPECT_FALSE(monitor.warning(writer, 240000)) << "once per track";

    // A fresh monitor is needed, since the first has already given its warning.
    TrackWriteMonitor other{"system"};
    paused->setWriting(true);
    writer.write(buffer);
    EXPECT_FALSE(other.warning(writer, 480000)) << "a track that writes is fine";
    writer.close();
}

} // namespace
} // namespace tolvek::engine
