/*
 * Checks a writer that turns float buffers into a 16-bit FLAC track. Frames are held until
 * beginWriting() releases them, less a number of leading frames to drop, and close() completes the
 * file and reports one line on standard error. Most tests feed numbered frames, close the writer,
 * then compare the decoded file and the frames() and dropped() counts with what was fed; decoding
 * comes after the close because only then is the file complete. Others disturb the file or the
 * disk while the writer is open and check what close() reports.
 */
#include "engine/Capture/TrackWriter.h"
#include "platform/media/MediaError.h"
#include "tests/platform/media/FlacCheck.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/Subprocess.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

namespace tolvek::engine {
namespace {

using tolvek::testing::TempDir;

// Makes a mono buffer at 48000 Hz. The frame length is set separately from the capacity, after the
// copy, and an empty list gives a buffer of zero frames.
media::PcmBuffer bufferOf(const std::vector<float>& samples) {
    media::PcmBuffer buffer(48000, 1, samples.size());
    std::copy(samples.begin(), samples.end(), buffer.channel(0));
    buffer.setFrameLength(samples.size());
    return buffer;
}

// Frames numbered 1, 2, 3, ... in 16-bit steps, so the decoded file shows which frames
// were written.
std::vector<float> ramp(int first, int count) {
    std::vector<float> samples(count);
    // Dividing by 32767 undoes the writer's scaling, so frame n decodes as the integer n. Numbers
    // have to stay within 32767: beyond that a sample exceeds 1.0 and is clipped, and frames can
    // no longer be told apart.
    for (int i = 0; i < count; ++i) samples[i] = float(first + i) / 32767.0f;
    return samples;
}

// The integers that decoding must give back for ramp() called with the same arguments.
std::vector<std::int32_t> rampValues(int first, int count) {
    std::vector<std::int32_t> values(count);
    for (int i = 0; i < count; ++i) values[i] = first + i;
    return values;
}

// Standard error of this process while it lives, for the writer's close line.
class StderrCapture {
public:
    explicit StderrCapture(const std::string& file) : file_(file) {
        // Text still buffered belongs to the old target, so it is flushed before descriptor 2 is
        // switched.
        std::fflush(stderr);
        // The original descriptor is duplicated first, because the dup2 below closes it in slot 2
        // and nothing else would lead back to it.
        saved_ = ::dup(STDERR_FILENO);
        // The close-on-exec flag stays with this temporary descriptor; the copy that dup2 places
        // in slot 2 does not inherit it.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    // Ends the capture before reading, so the file holds everything written up to this call. Later
    // output goes to the real standard error, and a second call reads the same text again.
    std::string text() {
        restore();
        std::ifstream in(file_);
        return {std::istreambuf_iterator<char>(in), {}};
    }

private:
    // Called from both text() and the destructor. The -1 left in saved_ turns the second call into
    // a no-op, so the saved descriptor is restored and closed once.
    void restore() {
        if (saved_ < 0) return;
        // Flushed while descriptor 2 still leads to the file; after the switch, buffered text
        // would land on the real standard error instead.
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::string file_;
    int saved_ = -1;
};

// The order of the members matters: the writer is built from dir and paused, and being declared
// last it is destroyed first, before the folder its file lives in. Tests keep a handle on the
// pause flag, so they can change it while the writer runs.
struct Track {
    TempDir dir;
    std::shared_ptr<PauseFlag> paused = std::make_shared<PauseFlag>();
    std::unique_ptr<TrackWriter> writer = std::make_unique<TrackWriter>(dir.path(), "mic", paused);
    std::string path() const { return dir.file("mic.flac"); }
    // Returns what close() printed. The capture file lies in the same temporary folder under
    // another name, so it does not touch the track.
    std::string closeQuietly() {
        StderrCapture capture(dir.file("stderr"));
        writer->close();
        return capture.text();
    }
};

// A drop larger than what is held carries over into later buffers. With 200 frames pending and 500
// to drop, all 200 go at release and 300 more come off the next 480, leaving 180 frames that start
// at number 501. A negative drop counts as zero.
TEST(TrackWriter, DropsLeadingFramesAtReleaseAndCarriesTheRestOver) {
    struct Case {
        int pending;
        std::int64_t dropping;
        int nextBuffer;
        std::vector<std::int32_t> expected;
        std::int64_t dropped;
    };
    auto concat = [](std::vector<std::int32_t> a, const std::vector<std::int32_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Case> cases = {
        {1000, 300, 0, rampValues(301, 700), 300},
        {200, 500, 480, rampValues(201 + 300, 180), 500},
        {200, -5, 0, rampValues(1, 200), 0},
        {0, 100, 480, rampValues(101, 380), 100},
        {1000, 0, 480, concat(rampValues(1, 1000), rampValues(1001, 480)), 0},
        {200, 200, 480, rampValues(201, 480), 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pending) + " pending, dropping " + std::to_string(c.dropping));
        Track track;
        if (c.pending > 0) track.writer->write(bufferOf(ramp(1, c.pending)));
        // Held frames do not count as written until the release.
        EXPECT_EQ(track.writer->frames(), 0);
        track.writer->beginWriting(c.dropping);
        track.writer->beginWriting(0); // only the first release counts
        // Numbering goes on at pending + 1, so a frame lost or repeated at the seam between the
        // two buffers shows in the decoded values.
        if (c.nextBuffer > 0) track.writer->write(bufferOf(ramp(c.pending + 1, c.nextBuffer)));
        EXPECT_EQ(track.writer->dropped(), c.dropped);
        EXPECT_EQ(track.writer->frames(), std::int64_t(c.expected.size()));
        track.closeQuietly();
        EXPECT_EQ(tolvek::testing::decodedSamples(track.path()), c.expected);
    }
}

// Scaling is by 32767 with truncation toward zero: 0.5 gives 16383.5 and becomes 16383, and
// -0.99999 becomes -32766. Values out of range, infinities included, clip to 32767 or -32767, so
// -32768 does not appear, and NaN of either sign becomes 0.
TEST(TrackWriter, ConvertsSamplesToSixteenBitsWithSymmetricFullScale) {
    const std::vector<float> input = {1.5f,  1.0f,  0.5f,      -1.0f,    -2.0f,     0.0f, -0.5f,
                                      0.25f, 1e-6f, -0.99999f, INFINITY, -INFINITY, NAN,  -NAN};
    const std::vector<std::int32_t> expected = {32767, 32767, 16383, -32767, -32767, 0, -16383, 8191, 0, -32766, 32767, -32767, 0, 0};
    Track track;
    track.writer->beginWriting(0);
    track.writer->write(bufferOf(input));
    track.closeQuietly();
    tolvek::testing::expectFlacToolAccepts(track.path());
    EXPECT_EQ(tolvek::testing::decodedSamples(track.path()), expected);
}

TEST(TrackWriter, WritesALongRecordingThatTheFlacToolAccepts) {
    Track track;
    std::vector<float> second(48000);
    std::vector<std::int32_t> expected;
    for (int s = 0; s < 30; ++s) {
        for (int i = 0; i < 48000; ++i) {
            // The last factor cycles through 0, 0.5 and 1, so the peak moves between silence, 0.3
            // and 0.6 from one second to the next. The sine's argument runs on across seconds.
            second[i] = 0.6f * std::sin(0.05f * float(i + s * 48000)) * float(s % 3) / 2.0f;
            // Repeats the writer's own scaling and truncation, which lets the decoded samples be
            // compared exactly and not within a tolerance.
            expected.push_back(static_cast<std::int32_t>(second[i] * 32767.0f));
        }
        track.writer->write(bufferOf(second));
        // Released only after the first second has been handed over, so the recording covers both
        // held frames and frames written directly.
        if (s == 0) track.writer->beginWriting(0);
    }
    track.closeQuietly();
    EXPECT_EQ(track.writer->frames(), 30 * 48000);
    EXPECT_EQ(track.writer->closeFailure(), std::nullopt);
    EXPECT_EQ(track.writer->bytesOnDisk(), std::filesystem::file_size(track.path()));
    tolvek::testing::expectFlacToolAccepts(track.path());
    media::FlacReader reader(track.path());
    EXPECT_EQ(reader.info().sampleRate, 48000u);
    EXPECT_EQ(reader.info().channels, 1u);
    EXPECT_EQ(reader.info().bitsPerSample, 16u);
    EXPECT_EQ(tolvek::testing::decodedSamples(track.path()), expected);
}

TEST(TrackWriter, LeadingSilenceComesFirstOnlyOnAnEmptyTrack) {
    {
        SCOPED_TRACE("released, nothing written");
        Track track;
        track.writer->beginWriting(0);
        // The return value is the number of silent frames accepted, 0 when the request is refused.
        EXPECT_EQ(track.writer->writeLeadingSilence(100000), 100000);
        EXPECT_EQ(track.writer->writeLeadingSilence(5), 0); // the track has frames now
        track.writer->write(bufferOf(ramp(1, 10)));
        track.closeQuietly();
        auto samples = tolvek::testing::decodedSamples(track.path());
        ASSERT_EQ(samples.size(), 100010u);
        EXPECT_TRUE(std::all_of(samples.begin(), samples.begin() + 100000, [](int v) { return v == 0; }));
        EXPECT_EQ(std::vector<std::int32_t>(samples.begin() + 100000, samples.end()), rampValues(1, 10));
    }
    {
        SCOPED_TRACE("held until release, the drop applies to the audio only");
        Track track;
        EXPECT_EQ(track.writer->writeLeadingSilence(300), 300);
        EXPECT_EQ(track.writer->writeLeadingSilence(300), 0); // silence is already held
        EXPECT_EQ(track.writer->frames(), 0);
        track.writer->write(bufferOf(ramp(1, 100)));
        // The drop passes over the 300 held silent frames and takes audio frames 1 to 40, so the
        // file holds 300 zeros followed by 41 to 100.
        track.writer->beginWriting(40);
        EXPECT_EQ(track.writer->dropped(), 40);
        track.closeQuietly();
        auto expected = std::vector<std::int32_t>(300, 0);
        auto audio = rampValues(41, 60);
        expected.insert(expected.end(), audio.begin(), audio.end());
        EXPECT_EQ(tolvek::testing::decodedSamples(track.path()), expected);
    }
    {
        SCOPED_TRACE("not applicable");
        Track track;
        EXPECT_EQ(track.writer->writeLeadingSilence(0), 0);
        EXPECT_EQ(track.writer->writeLeadingSilence(-3), 0);
        track.writer->write(bufferOf(ramp(1, 10)));
        EXPECT_EQ(track.writer->writeLeadingSilence(100), 0); // audio is pending
        track.closeQuietly();
        EXPECT_EQ(track.writer->writeLeadingSilence(100), 0); // closed
        EXPECT_EQ(tolvek::testing::decodedSamples(track.path()), rampValues(1, 10));
    }
}

// The dropped count runs through three kinds of loss: 480 frames while paused, 10 more from a
// buffer without channels (490), and 480 after the close (970). Only the 20 frames passed to
// writeIgnoringPause reach the file.
TEST(TrackWriter, CountsEveryFrameItDoesNotWrite) {
    Track track;
    track.writer->write(bufferOf({})); // empty: nothing at all, not even the first-buffer time
    track.paused->setWriting(false);
    track.writer->write(bufferOf(ramp(1, 480)));
    EXPECT_EQ(track.writer->dropped(), 480);
    track.writer->writeIgnoringPause(bufferOf(ramp(481, 20)));
    track.paused->setWriting(true);
    media::PcmBuffer noChannels(48000, 0, 10);
    noChannels.setFrameLength(10);
    track.writer->write(noChannels);
    EXPECT_EQ(track.writer->dropped(), 490);

    std::string line = track.closeQuietly(); // releases with no drop: the held frames are written
    EXPECT_TRUE(track.writer->released());
    EXPECT_EQ(track.writer->frames(), 20);
    EXPECT_THAT(line, ::testing::HasSubstr(" frames=20 "));
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("first_buffer_ms=none")));

    track.writer->write(bufferOf(ramp(1, 480))); // after close
    EXPECT_EQ(track.writer->dropped(), 970);
    EXPECT_EQ(tolvek::testing::decodedSamples(track.path()), rampValues(481, 20));
}

TEST(TrackWriter, ClosingWritesOneDiagnosticLine) {
    Track track;
    track.paused->setWriting(false);
    track.writer->write(bufferOf(ramp(1, 480))); // paused: does not count as a first buffer
    std::string err = track.closeQuietly();

    // The expected size, inode and mode are taken from the finished file itself, so the line is
    // checked against the disk and not against the writer's own counters.
    struct stat st {};
    ASSERT_EQ(::stat(track.path().c_str(), &st), 0);
    char identity[64];
    std::snprintf(identity, sizeof identity, "%llu/%o", static_cast<unsigned long long>(st.st_ino),
                  static_cast<unsigned>(st.st_mode & 07777));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // regex_match has to consume the whole text, so a second line or an additional field fails the
    // test. Only the times are left open. A released_ms number is expected although the test never
    // releases the writer, because close() does so itself.
    const std::regex line("\\[track-writer\\] track=mic open_ms=\\d+ frames=0 close_begin_ms=\\d+ close_end_ms=\\d+ "
                          "size=" +
                          std::to_string(st.st_size) +
                          " first_buffer_ms=none released_ms=\\d+ "
                          "open_inode_mode=" +
                          identity + " close_inode_mode=" + identity + " path_replaced=0\n");
    EXPECT_TRUE(std::regex_match(err, line)) << err;
    EXPECT_EQ(track.writer->closeFailure(), std::nullopt);
    EXPECT_FALSE(track.writer->pathReplaced());
    EXPECT_EQ(track.writer->bytesOnDisk(), std::uint64_t(st.st_size));
}

// Removing a name leaves an open file writable, so the second write raises no error. The loss
// shows only when close() compares what the path names now with the file that was opened.
TEST(TrackWriter, FileReplacedOrDeletedDuringTheRecordingIsACloseFailure) {
    for (bool recreate : {true, false}) {
        SCOPED_TRACE(recreate ? "recreated" : "deleted");
        Track track;
        track.writer->beginWriting(0);
        track.writer->write(bufferOf(ramp(1, 4800)));
        std::filesystem::remove(track.path());
        // While the writer still has the removed file open its inode number cannot be reused, so
        // the new file is sure to have a different identity.
        if (recreate) std::ofstream(track.path()) << "someone else's file";
        track.writer->write(bufferOf(ramp(4801, 4800)));
        std::string err = track.closeQuietly();

        EXPECT_TRUE(track.writer->pathReplaced());
        EXPECT_EQ(track.writer->closeFailure(), "mic track file was replaced during the recording");
        EXPECT_THAT(err, ::testing::HasSubstr(" path_replaced=1\n"));
        EXPECT_THAT(err, ::testing::HasSubstr(recreate ? " close_inode_mode=" : " close_inode_mode=none "));
    }
}

// Lets the file grow to at most `bytes` for this scope: writes beyond fail as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // The default action of SIGXFSZ ends the process; with the signal ignored, a write beyond
        // the limit fails with an error the writer can handle.
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        // Only the soft limit is lowered. The hard limit stays where it was, so the destructor can
        // raise the soft one again without privileges.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit is lifted before the signal's old handling returns, so no write can meet the
    // default action while the limit is still in force.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

// Noise the encoder cannot shrink, so every block needs fresh room on the disk.
std::vector<float> noise(int count, std::uint32_t& seed) {
    std::vector<float> samples;
    for (std::int32_t s : tolvek::testing::noiseSamples(static_cast<std::size_t>(count), seed)) samples.push_back(float(s) / 32767.0f);
    return samples;
}

// The disk fills for a second in the middle of a recording: the buffers it refused are
// reported and counted as dropped, the writer goes on by itself once there is room, and
// the finished file is sound and holds exactly the frames counted as written.
TEST(TrackWriter, AFullDiskDropsOnlyWhatItRefusedAndWritingGoesOnWhenRoomReturns) {
    using tolvek::testing::SmallDisk;
    for (auto kind : SmallDisk::everyKind()) {
        SmallDisk disk(kind);
        SCOPED_TRACE(disk.kindName());
        auto paused = std::make_shared<PauseFlag>();
        auto writer = std::make_unique<TrackWriter>(disk.path(), "system", paused);
        writer->beginWriting(0);
        std::uint32_t seed = 3;
        std::int64_t offered = 0;
        int refusals = 0;
        // Frames count as offered whether or not the write threw, which gives the total that
        // frames() and dropped() must add up to. One call with 100 buffers of 480 frames offers
        // 48000, a second of audio.
        auto feed = [&](int buffers) {
            for (int i = 0; i < buffers; ++i) {
                try {
                    writer->write(bufferOf(noise(480, seed)));
                } catch (const media::MediaError&) {
                    ++refusals;
                }
                offered += 480;
            }
        };
        feed(100);
        EXPECT_EQ(refusals, 0);
        disk.fill({writer->path()});
        feed(100);
        EXPECT_GT(refusals, 0);
        EXPECT_EQ(writer->frames() + writer->dropped(), offered) << "every frame is written or dropped";
        disk.free();
        // Kept so that the feed after the room returns can be shown to add no refusal.
        const int whileFull = refusals;
        feed(100);
        EXPECT_EQ(refusals, whileFull);
        StderrCapture capture(disk.file("stderr"));
        writer->close();
        const std::string line = capture.text();

        EXPECT_EQ(writer->closeFailure(), std::nullopt);
        EXPECT_EQ(writer->frames() + writer->dropped(), offered);
        // The bound is the 48000 frames offered while the disk was full plus two blocks of 4096,
        // 56192 in all.
        EXPECT_LE(writer->dropped(), 48000 + 2 * 4096) << "only about the second the disk was full";
        tolvek::testing::expectFlacToolAccepts(writer->path());
        EXPECT_EQ(static_cast<std::int64_t>(tolvek::testing::decodedSamples(writer->path()).size()), writer->frames());
        EXPECT_THAT(line, ::testing::HasSubstr(" frames=" + std::to_string(writer->frames()) + " "));
    }
}

// Of the 4800 frames, 4096 make up the whole block already written; the other 704 wait for the
// close, where the limit stops them. The failure message therefore speaks of 4096 frames.
TEST(TrackWriter, EmptyFileAfterAudioIsACloseFailure) {
    Track track;
    track.writer->beginWriting(0);
    track.writer->write(bufferOf(ramp(1, 4800))); // one whole block reaches the file
    // Truncating keeps the inode, so the path still names the file that was opened and
    // pathReplaced() stays false.
    ASSERT_EQ(::truncate(track.path().c_str(), 0), 0);
    {
        // The limit holds for every regular file this process writes, the captured standard error
        // included, so the close line cannot be checked here.
        FileSizeLimit limit(0); // and nothing more reaches the disk
        track.closeQuietly();
    }
    EXPECT_EQ(track.writer->bytesOnDisk(), 0u);
    EXPECT_EQ(track.writer->closeFailure(), "mic track wrote 4096 frames but the file is 0 bytes");
    EXPECT_FALSE(track.writer->pathReplaced());
}

TEST(TrackWriter, NeverReplacesAnExistingTrackFile) {
    TempDir dir;
    std::ofstream(dir.file("system.flac")) << "audio of an earlier recording";
    // Construction itself has to fail, before anything is written; the read below shows that the
    // earlier content is still complete.
    EXPECT_THROW(TrackWriter(dir.path(), "system", std::make_shared<PauseFlag>()), media::MediaError);
    std::ifstream in(dir.file("system.flac"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "audio of an earlier recording");
}

// The action given to the constructor runs inside close() when nothing has released the writer.
// Here it drops 2 of the 5 held frames and then throws: the exception ends up in closeFailure()
// instead of leaving close(), and frames 3 to 5 are still written.
TEST(TrackWriter, UsesTheCloseReleaseActionWhenNeverReleased) {
    TempDir dir;
    TrackWriter* self = nullptr;
    auto writer = std::make_unique<TrackWriter>(dir.path(), "system", std::make_shared<PauseFlag>(), [&] {
        self->beginWriting(2);
        throw std::runtime_error("release refused");
    });
    // The action captures self by reference because it is created before the writer exists; the
    // pointer has to be set before close() runs it.
    self = writer.get();
    writer->write(bufferOf(ramp(1, 5)));
    StderrCapture capture(dir.file("stderr"));
    writer->close();
    // Called for its side effect: standard error is restored before the checks below.
    capture.text();
    EXPECT_EQ(writer->closeFailure(), "track finalization failed: release refused");
    EXPECT_EQ(tolvek::testing::decodedSamples(dir.file("system.flac")), rampValues(3, 3));
}

} // namespace
} // namespace tolvek::engine
