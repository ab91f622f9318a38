// Loading a meeting's two files: the playable length and each failure's kind and message.
#include "platform/media/WavFile.h"
#include "tests/engine/Playback/PlaybackTestSupport.h"
#include "tests/platform/media/FlacCheck.h"
#include "tests/platform/media/OutsideFlacFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

using namespace tolvek::engine;
using namespace tolvek::engine::testing;

namespace {

// Loads two files that must be refused and returns the failure. An exception of another type is
// not caught and fails the test; a load that succeeds is recorded as a failure, and the empty
// result lets the caller finish its checks.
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
    // This track is longer in time but has fewer frames than the other: 1.25 s at 16000 Hz is
    // 20000 frames, against 48000 for 1.0 s at 48000 Hz. Comparing frame counts without their
    // rates would pick the wrong one.
    writeTone(dir.file("system.flac"), 1.25, 440, 0.3, 16000, 2);
    const auto c = PlaybackComposition::load(dir.file("mic.flac"), dir.file("system.flac"));
    EXPECT_EQ(c.duration, 1.0);
    // The timeline counts 48000 frames a second whatever the rate of the tracks, while each source
    // below keeps its own rate, channels and frame count.
    EXPECT_EQ(c.durationFrames, 48000);
    EXPECT_EQ(c.source(PlaybackTrack::system).sampleRate, 16000u);
    EXPECT_EQ(c.source(PlaybackTrack::system).channels, 2u);
    EXPECT_EQ(c.source(PlaybackTrack::system).frames, 20000u);
}

TEST(PlaybackComposition, EachBadFileFailsWithItsKindAndMessage) {
    tolvek::testing::TempDir dir;
    const std::string good = dir.file("good.flac");
    writeTone(good, 0.5, 440, 0.3);
    // A FLAC file with no audio in it, as opposed to zero.flac below, which has no bytes at all.
    // Both count as empty, with different causes in the message.
    writeTone(dir.file("empty.flac"), 0.0, 440, 0.3);
    std::ofstream(dir.file("text.flac")) << "not audio at all\n";
    std::ofstream(dir.file("zero.flac")).close();
    struct Row {
        std::string mic, system, kind, message;
    };
    const std::string goodBytes = tolvek::testing::readBytes(good);
    // The real stream header is kept up to the first audio block and followed by 20000 bytes of
    // filler, so the file is recognised as FLAC and fails only when its audio is decoded.
    tolvek::testing::writeBytes(dir.file("garbage.flac"),
                                goodBytes.substr(0, tolvek::testing::flacBlockHeaders(goodBytes).at(0)) + std::string(20000, 'x'));
    // Opening a pipe for reading normally blocks until someone writes to it, and nobody does here,
    // so a loader that simply opened it would hang the test.
    ASSERT_EQ(::mkfifo(dir.file("pipe.flac").c_str(), 0600), 0);
    {
        // The braces destroy the writer before any load. The samples are ordinary audio, 4800
        // frames or 0.1 s, so the refusal is about the format and not the content.
        tolvek::media::WavWriter wav(dir.file("track.wav"), {48000, 1, tolvek::media::WavSampleFormat::int16});
        const std::vector<float> samples(4800, 0.25f);
        wav.write(samples.data(), samples.size());
    }
    // The fixed text of each failure, then the file and the cause.
    const std::vector<Row> rows = {
        {dir.file("none.flac"), dir.file("none2.flac"), "missing",
         "Missing mic audio: " + dir.file("none.flac") + ": No such file or directory"},
        {good, dir.file("none.flac"), "missing", "Missing system audio: " + dir.file("none.flac") + ": No such file or directory"},
        {"relative/mic.flac", good, "missing", "Missing mic audio: relative/mic.flac: not an absolute path"},
        {good, dir.file("text.flac"), "decode",
         "Unplayable system audio: " + dir.file("text.flac") + ": not a FLAC or WAV audio file"},
        {good, dir.path(), "decode", "Unplayable system audio: " + dir.path() + ": a folder, not a file"},
        {good, dir.file("pipe.flac"), "decode", "Unplayable system audio: " + dir.file("pipe.flac") + ": a named pipe, not a file"},
        {dir.file("track.wav"), good, "decode",
         "Unplayable mic audio: " + dir.file("track.wav") + ": a WAV file, and tracks play from FLAC files only"},
        {dir.file("garbage.flac"), good, "decode",
         "Unplayable mic audio: " + dir.file("garbage.flac") + ": not one block decodes (bytes that are no FLAC audio)"},
        {dir.file("empty.flac"), good, "decode", "Empty mic audio: " + dir.file("empty.flac") + ": no audio frames"},
        {dir.file("zero.flac"), good, "decode", "Empty mic audio: " + dir.file("zero.flac") + ": a file of 0 bytes"},
        {good, dir.file("zero.flac"), "decode", "Empty system audio: " + dir.file("zero.flac") + ": a file of 0 bytes"},
    };
    // In the first row both files are missing and only the microphone is named, so its failure
    // takes precedence. Later rows use the same bad file in either place to check that the message
    // names the right track.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        const auto f = loadFailure(row.mic, row.system);
        EXPECT_EQ(f.error().kind, row.kind);
        EXPECT_EQ(f.error().message, row.message);
        EXPECT_TRUE(f.error().fatal);
        // The failure belongs to the start-up and not to a request, so it has no id.
        EXPECT_FALSE(f.error().id.has_value());
    }
}

TEST(PlaybackComposition, AFileThatMayNotBeReadIsAPermissionFailure) {
    // Root ignores the permission bits, so the load would succeed and the test would prove
    // nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    tolvek::testing::TempDir dir;
    writeTone(dir.file("mic.flac"), 0.5, 440, 0.3);
    writeTone(dir.file("system.flac"), 0.5, 440, 0.3);
    ::chmod(dir.file("system.flac").c_str(), 0);
    const auto f = loadFailure(dir.file("mic.flac"), dir.file("system.flac"));
    EXPECT_EQ(f.error().kind, "permission");
    EXPECT_EQ(f.error().message, "Cannot read system audio: " + dir.file("system.flac") + ": Permission denied");
}

TEST(PlaybackComposition, AnUnfinishedHeaderIsMeasuredByDecoding) {
    tolvek::testing::TempDir dir;
    writeTone(dir.file("mic.flac"), 0.5, 440, 0.3);
    writeTone(dir.file("system.flac"), 0.5, 440, 0.3);
    // A writer that never finished leaves the sample count at zero: bytes 22..25 of the
    // stream information hold its low 32 bits (the high 4 bits share byte 21).
    std::fstream f(dir.file("system.flac"), std::ios::in | std::ios::out | std::ios::binary);
    char zeros[5] = {};
    // The 4-byte FLAC marker and the 4-byte block header come before the stream information, and
    // the sample count begins in its byte 13, which makes byte 21 of the file.
    f.seekg(8 + 13);
    char b21 = 0;
    f.read(&b21, 1);
    // The high half of this byte belongs to the bit depth, so only the low half is cleared.
    // Writing a plain zero would describe another sample format.
    zeros[0] = static_cast<char>(b21 & 0xF0);
    // The read moved the position on by one, and a file stream also needs a seek between reading
    // and writing.
    f.seekp(8 + 13);
    f.write(zeros, 5);
    // Closing writes out the buffered bytes, which must be in the file before it is loaded.
    f.close();
    const auto c = PlaybackComposition::load(dir.file("mic.flac"), dir.file("system.flac"));
    // With a count of zero, which in FLAC means unknown, the 24000 frames (0.5 s at 48000 Hz) must
    // come from decoding.
    EXPECT_EQ(c.source(PlaybackTrack::system).frames, 24000u);
    EXPECT_EQ(c.duration, 0.5);
}

// A track is as long as what decodes of it: a header that declares more than the file holds
// (a file cut short, a writer's error) never lengthens the meeting.
TEST(PlaybackComposition, ATrackIsAsLongAsWhatDecodes) {
    tolvek::testing::TempDir dir;
    writeTone(dir.file("mic.flac"), 8.5, 440, 0.3);
    writeTone(dir.file("system.flac"), 8.5, 440, 0.3);
    const std::string whole = tolvek::testing::readBytes(dir.file("system.flac"));
    const auto blocks = tolvek::testing::flacBlockHeaders(whole);
    // 8.5 s is 408000 frames, about 100 blocks of 4096. The check guards the use of block 50
    // below.
    ASSERT_GT(blocks.size(), 90u);
    std::string overstated = whole;
    // Setting only the low four bits leaves the bit depth in the high half intact; the loop then
    // fills the other 32 bits of the count.
    overstated[8 + 13] = static_cast<char>(overstated[8 + 13] | 0x0F); // 2^36 - 1 frames declared
    for (int i = 1; i < 5; ++i) overstated[8 + 13 + i] = static_cast<char>(0xFF);
    struct Case {
        const char* name;
        std::string bytes;
        double duration;
    };
    // The cut keeps 50 whole blocks and 700 bytes of the next one. That partial block adds
    // nothing, so the length is 50 * 4096 = 204800 frames, about 4.27 s.
    const Case cases[] = {
        {"cut in half", whole.substr(0, blocks[50] + 700), 50 * 4096 / 48000.0},
        {"a header claiming 2^36 - 1 frames", overstated, 8.5},
    };
    // The microphone file stays at 8.5 s throughout, so a shorter result can only come from the
    // system track, and the overstated header is not hidden by a shorter partner.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tolvek::testing::writeBytes(dir.file("system.flac"), c.bytes);
        const auto composition = PlaybackComposition::load(dir.file("mic.flac"), dir.file("system.flac"));
        EXPECT_DOUBLE_EQ(composition.duration, c.duration);
    }
}

// A FLAC file after an ID3v2 tag plays like any other.
TEST(PlaybackComposition, PlaysAFlacFileAfterAnId3Tag) {
    tolvek::testing::TempDir dir;
    writeTone(dir.file("mic.flac"), 1.0, 440, 0.3);
    writeTone(dir.file("system.flac"), 1.0, 440, 0.3);
    // The tag moves the FLAC marker away from the start of the file, so the loader has to step
    // over it before it can recognise the format.
    tolvek::testing::writeBytes(dir.file("tagged.flac"),
                                tolvek::testing::id3Tag(8192) + tolvek::testing::readBytes(dir.file("mic.flac")));
    const auto composition = PlaybackComposition::load(dir.file("tagged.flac"), dir.file("system.flac"));
    EXPECT_EQ(composition.duration, 1.0);
}
