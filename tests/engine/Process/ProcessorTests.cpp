/*
 * Checks the parts of Processor that decide what becomes of a meeting's two tracks: measuring
 * microphone levels, choosing words when a track failed, and telling an empty track from one that
 * cannot be read. The file tests build real files, pipes, links and folders in a temporary
 * directory and compare the exact error text. An empty or missing track may be skipped, while one
 * that is there but unreadable must be reported, so that a recording is not lost silently. Most
 * checks go through failure(), which turns a thrown ProcessError into its message.
 */
#include "engine/Process/ProcessError.h"
#include "engine/Process/Processor.h"
#include "tests/engine/Process/support/MeetingFixture.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

using namespace tolvek::engine;
using namespace tolvek::engine::processtest;

namespace {

// Returns an empty string when nothing was thrown, so comparing with "" asserts success.
// Exceptions other than ProcessError pass through and fail the test.
std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const ProcessError& error) {
        return error.what();
    }
    return "";
}

} // namespace

TEST(Processor, MeasuresMicrophoneLevels) {
    // Two seconds at 16,000 samples each: the first at a constant 0.5, the second silent.
    std::vector<float> samples(32000, 0.5f);
    std::fill(samples.begin() + 16000, samples.end(), 0.0f);
    struct Case {
        double start, end;
        std::optional<double> level;
    };
    // The level is ten times the base-10 logarithm of the mean square, so 0.5 gives about -6.02.
    // For 0.5 to 5 s only samples 8000 to 32000 exist, of which 8000 are loud: the mean is 0.25 *
    // 8000 / 24000, about -10.79. The divisor is the number of samples found, not the length asked
    // for. Silence gives the floor of -120 instead of minus infinity, and a span that is empty,
    // negative or infinite gives no level.
    const Case cases[] = {
        {0, 1, 10 * std::log10(0.25)},
        {1, 2, -120.0},                                 // digital silence
        {0.5, 5, 10 * std::log10(0.25 * 8000 / 24000)}, // cut at the end of the samples
        {2, 3, std::nullopt},                           // wholly beyond the samples
        {1, 1, std::nullopt},
        {-1, 1, std::nullopt},
        {0, INFINITY, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto level = Processor::micRmsDbfs(c.start, c.end, samples);
        // Stops the test on a mismatch, because c.level is dereferenced below whenever a level was
        // measured.
        ASSERT_EQ(level.has_value(), c.level.has_value()) << c.start << " " << c.end;
        if (level) {
            EXPECT_NEAR(*level, *c.level, 1e-9) << c.start << " " << c.end;
        }
    }
    // A single NaN inside the span must lead to no level, not to a level that is itself NaN.
    samples[100] = NAN;
    EXPECT_FALSE(Processor::micRmsDbfs(0, 1, samples));

    tolvek::protocol::SegmentEvent mic, system;
    mic.track = "mic";
    mic.start = 1.5;
    mic.end = 1.9;
    system.track = "system";
    system.start = 0;
    system.end = 1;
    // The mic segment lies in the silent second, away from the NaN at sample 100, so it gets
    // exactly the floor.
    const auto measured = Processor::measureMicSegments({mic, system}, samples);
    EXPECT_EQ(measured[0].micRmsDbfs, -120.0);
    EXPECT_FALSE(measured[1].micRmsDbfs);
}

TEST(Processor, FailsOnlyWhenBothTracksFailed) {
    const Processor::TrackTranscription ok{{{"hi", 0, 1}}, std::nullopt};
    const Processor::TrackTranscription failed{{}, "boom"};
    // One usable track is enough: the failed one does not throw, and the word of the other comes
    // through.
    EXPECT_EQ(Processor::availableWords(ok, failed).first.size(), 1u);
    // A skipped track counts as failed here and brings its own reason. The message names mic
    // first, then system.
    EXPECT_EQ(failure([&] { Processor::availableWords(Processor::TrackTranscription::skipped(), failed); }),
              "ASR failed for both tracks: mic: track is empty and was skipped; system: boom");
}

TEST(Processor, SkipsEmptyTracksAndValidatesTheOthers) {
    tolvek::testing::TempDir dir;
    const fs::path folder = dir.path();
    const std::vector<float> second(48000, 0.1f);
    writeFlac(folder / "good.flac", second);
    writeFlac(folder / "undeclared.flac", second);
    // Without a declared length the header cannot answer whether there is audio, yet the track has
    // to pass validation.
    clearDeclaredLength(folder / "undeclared.flac");
    writeFlac(folder / "nothing.flac", {});
    writeFlac(folder / "cd.flac", std::vector<float>(44100, 0.1f), 44100);
    writeFlac(folder / "stereo.flac", second, 48000, 2);
    std::ofstream(folder / "zero.flac").close();
    std::ofstream(folder / "junk.flac") << "not audio at all";
    // Opening a named pipe for reading blocks until a writer comes, and none does here. The kind
    // of file must therefore be checked before it is opened, or the test would hang.
    ASSERT_EQ(::mkfifo((folder / "pipe.flac").c_str(), 0600), 0);
    fs::create_directory(folder / "folder.flac");

    struct Case {
        const char* file;
        bool empty;
        std::string error; // of validateTrack, after "Cannot read <file>: " unless it begins otherwise
    };
    const std::string at = folder.string() + "/";
    const Case cases[] = {
        {"good.flac", false, ""},
        {"undeclared.flac", false, ""}, // counted by decoding
        // Bytes that hold no frame are no empty file: the stream says it holds no audio.
        {"nothing.flac", false, "Cannot read nothing.flac: Unsupported audio length: " + at + "nothing.flac"},
        {"zero.flac", true, ""},
        // Refused at once, never waited on, never passed over as empty.
        {"pipe.flac", false, "Cannot read pipe.flac: " + at + "pipe.flac: cannot open: a named pipe, not a file"},
        {"folder.flac", false, "Cannot read folder.flac: " + at + "folder.flac: cannot open: a folder, not a file"},
        {"missing.flac", true, "Missing or unreadable track: " + at + "missing.flac"},
        {"cd.flac", false, "Cannot read cd.flac: Expected 48 kHz mono FLAC: " + at + "cd.flac"},
        {"stereo.flac", false, "Cannot read stereo.flac: Expected 48 kHz mono FLAC: " + at + "stereo.flac"},
        {"junk.flac", false, "Cannot read junk.flac: "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Processor::isEmptyTrack(folder / c.file), c.empty) << c.file;
        // A track of 0 bytes is meant to be skipped, so no validation result is laid down for it.
        // The missing file is empty too but has an expected error, so it goes on to validateTrack.
        if (c.empty && c.error.empty()) continue;
        const std::string error = failure([&] { Processor::validateTrack(folder / c.file); });
        if (c.error.empty()) {
            EXPECT_EQ(error, "") << c.file;
        } else {
            // Only the beginning is compared, which leaves the decoder's own wording for the junk
            // file open.
            EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.file;
        }
    }

    // The folder holds many files by now but neither mic.flac nor system.flac, so both tracks
    // count as empty, and that is an error rather than a list of two.
    EXPECT_EQ(failure([&] { Processor::skippedTracks(folder); }), "Both tracks are empty: " + folder.string());
    fs::copy_file(folder / "good.flac", folder / "system.flac");
    EXPECT_EQ(Processor::skippedTracks(folder), (std::vector<std::string>{"mic"}));
    // This file has bytes but no audio, so it is not skipped; refusing it is left to
    // validateTrack, as the table above shows.
    fs::copy_file(folder / "nothing.flac", folder / "mic.flac");
    EXPECT_EQ(Processor::skippedTracks(folder), std::vector<std::string>{});
}

namespace {

// What skippedTracks says about `folder` when run by a user who may not enter it: as another
// user when this one is the superuser (whom permissions do not bind), else as this one.
std::string failureOfAFolderNobodyMayEnter(const fs::path& folder) {
    // Mode 0600 takes away the right to enter the folder, so nothing inside can be looked up. The
    // mode is put back to 0700 afterwards so that the temporary directory can be cleared.
    if (::geteuid() != 0) {
        ::chmod(folder.c_str(), 0600);
        const std::string error = failure([&] { Processor::skippedTracks(folder); });
        ::chmod(folder.c_str(), 0700);
        return error;
    }
    ::chmod(folder.c_str(), 0700); // the superuser's own, closed to others
    // The check runs in a child process because giving up superuser rights cannot be undone here.
    // The child has its own copy of memory, so its message comes back through a pipe.
    int pipe[2];
    if (::pipe(pipe) != 0) return "no pipe";
    const pid_t child = ::fork();
    // The child leaves through _exit, so it neither returns into the test runner nor runs
    // destructors, such as the one of the temporary directory the parent still uses.
    if (child == 0) {
        ::close(pipe[0]);
        std::string error = "could not become another user";
        // The group must change first: once the user id is given up, the process may no longer
        // change its group. If either call fails, the text set above is sent and the comparison in
        // the test shows it.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) error = failure([&] { Processor::skippedTracks(folder); });
        (void)!::write(pipe[1], error.data(), error.size());
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string error;
    char buffer[512];
    // read returns 0 only when every write end is closed, which is why the parent closes its own
    // before this loop. A message longer than the buffer is put together piece by piece.
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) error.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe[0]);
    ::waitpid(child, nullptr, 0);
    return error;
}

} // namespace

// A meeting folder that is not there, is no folder or cannot be entered is named as such, not
// taken for a folder whose tracks are both missing; a track that cannot even be looked at is
// reported rather than skipped. Only a missing track or one of 0 bytes is skipped.
TEST(Processor, NamesAFolderOrTrackThatCannotBeReadInsteadOfSkippingIt) {
    tolvek::testing::TempDir dir;
    const fs::path root = dir.path();
    // None of these can serve as a folder: a regular file, a pipe and a link whose target is never
    // created.
    std::ofstream(root / "file") << "x";
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    fs::create_symlink(root / "gone", root / "link");
    struct Case {
        fs::path folder;
        std::string error;
    };
    const Case folders[] = {
        {root / "missing", "Meeting folder does not exist: " + (root / "missing").string()},
        {root / "file", "Cannot open the meeting folder " + (root / "file").string() + ": a regular file, not a folder"},
        {root / "pipe", "Cannot open the meeting folder " + (root / "pipe").string() + ": a named pipe, not a folder"},
        {root / "link", "Cannot open the meeting folder " + (root / "link").string() + ": a symbolic link to " +
                            (root / "gone").string() + ", which does not exist"},
    };
    // Each message names the folder as it was given and then what was found there; for the
    // dangling link it also names the target.
    for (const Case& c : folders) EXPECT_EQ(failure([&] { Processor::skippedTracks(c.folder); }), c.error);

    const fs::path closed = root / "closed";
    fs::create_directory(closed);
    writeFlac(closed / "system.flac", std::vector<float>(48000, 0.1f));
    EXPECT_EQ(failureOfAFolderNobodyMayEnter(closed), "Cannot open the meeting folder " + closed.string() + ": Permission denied");

    const fs::path meeting = root / "meeting";
    fs::create_directory(meeting);
    writeFlac(meeting / "mic.flac", std::vector<float>(48000, 0.1f));
    // A relative target is resolved from the folder that holds the link, so this one leads back to
    // itself. The mic track is sound, so only the system track can cause the error.
    fs::create_symlink("system.flac", meeting / "system.flac"); // a link to itself
    EXPECT_EQ(failure([&] { Processor::skippedTracks(meeting); }),
              "Missing or unreadable track: " + (meeting / "system.flac").string() + ": Too many levels of symbolic links");
    // Not being able to look at the track must not count as empty, or it would be skipped without
    // a word.
    EXPECT_FALSE(Processor::isEmptyTrack(meeting / "system.flac"));
    fs::remove(meeting / "system.flac");
    // A link to nothing differs from a missing track: something was put at that path, so it is
    // reported.
    fs::create_symlink(root / "gone.flac", meeting / "system.flac");
    EXPECT_EQ(failure([&] { Processor::skippedTracks(meeting); }),
              "Missing or unreadable track: " + (meeting / "system.flac").string() + ": a symbolic link to " +
                  (root / "gone.flac").string() + ", which does not exist");
    fs::remove(meeting / "system.flac");
    // With the link gone the path is simply vacant, and now the track is skipped.
    EXPECT_EQ(Processor::skippedTracks(meeting), std::vector<std::string>{"system"});
}
