// Loading a meeting's two files: the playable length and each failure's kind and message.
#include "tests/engine/Playback/PlaybackTestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

using namespace tolvek::engine;
using namespace tolvek::engine::testing;

namespace {

PlaybackFailure loadFailure(const std::string& mic, const std::string& system) {
    try {
        PlaybackComposition::load(mic, system);
    } catch (const PlaybackFailure& f) {
        return f;
    }
    ADD_FAILURE() << "loaded";
    return PlaybackFailure({});
}

} // namespace

TEST(PlaybackComposition, TheShorterTrackSetsTheLength) {
    tolvek::testing::TempDir dir;
    writeTone(dir.file("mic.flac"), 1.0, 440, 0.3);
    writeTone(dir.file("system.flac"), 1.25, 440, 0.3, 16000, 2);
    const auto c = PlaybackComposition::load(dir.file("mic.flac"), dir.file("system.flac"));
    EXPECT_EQ(c.duration, 1.0);
    EXPECT_EQ(c.durationFrames, 48000);
    EXPECT_EQ(c.source(PlaybackTrack::system).sampleRate, 16000u);
    EXPECT_EQ(c.source(PlaybackTrack::system).channels, 2u);
    EXPECT_EQ(c.source(PlaybackTrack::system).frames, 20000u);
}

TEST(PlaybackComposition, EachBadFileFailsWithItsKindAndMessage) {
    tolvek::testing::TempDir dir;
    const std::string good = dir.file("good.flac");
    writeTone(good, 0.5, 440, 0.3);
    writeTone(dir.file("empty.flac"), 0.0, 440, 0.3);
    std::ofstream(dir.file("text.flac")) << "not audio at all\n";
    struct Row {
        std::string mic, system, kind, message;
    };
    const std::vector<Row> rows = {
        {dir.file("none.flac"), dir.file("none2.flac"), "missing", "Missing mic audio"},
        {good, dir.file("none.flac"), "missing", "Missing system audio"},
        {"relative/mic.flac", good, "missing", "Missing mic audio"},
        {good, dir.file("text.flac"), "decode", "Unplayable system audio"},
        {good, dir.path(), "decode", "Unplayable system audio"},
        {dir.file("empty.flac"), good, "decode", "Empty mic audio"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        const auto f = loadFailure(row.mic, row.system);
        EXPECT_EQ(f.error().kind, row.kind);
        EXPECT_EQ(f.error().message, row.message);
        EXPECT_TRUE(f.error().fatal);
        EXPECT_FALSE(f.error().id.has_value());
    }
}

TEST(PlaybackComposition, AFileThatMayNotBeReadIsAPermissionFailure) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    tolvek::testing::TempDir dir;
    writeTone(dir.file("mic.flac"), 0.5, 440, 0.3);
    writeTone(dir.file("system.flac"), 0.5, 440, 0.3);
    ::chmod(dir.file("system.flac").c_str(), 0);
    const auto f = loadFailure(dir.file("mic.flac"), dir.file("system.flac"));
    EXPECT_EQ(f.error().kind, "permission");
    EXPECT_EQ(f.error().message, "Cannot read system audio");
}

TEST(PlaybackComposition, AnUnfinishedHeaderIsMeasuredByDecoding) {
    tolvek::testing::TempDir dir;
    writeTone(dir.file("mic.flac"), 0.5, 440, 0.3);
    writeTone(dir.file("system.flac"), 0.5, 440, 0.3);
    // A writer that never finished leaves the sample count at zero: bytes 22..25 of the
    // stream information hold its low 32 bits (the high 4 bits share byte 21).
    std::fstream f(dir.file("system.flac"), std::ios::in | std::ios::out | std::ios::binary);
    char zeros[5] = {};
    f.seekg(8 + 13);
    char b21 = 0;
    f.read(&b21, 1);
    zeros[0] = static_cast<char>(b21 & 0xF0);
    f.seekp(8 + 13);
    f.write(zeros, 5);
    f.close();
    const auto c = PlaybackComposition::load(dir.file("mic.flac"), dir.file("system.flac"));
    EXPECT_EQ(c.source(PlaybackTrack::system).frames, 24000u);
    EXPECT_EQ(c.duration, 0.5);
}
