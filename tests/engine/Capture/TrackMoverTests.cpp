/*
 * Checks how recorded tracks travel from a scratch folder to their meeting folder without audio
 * being lost on the way. The tests follow that path: a scratch folder is created, locked and given
 * a destination file, then listed, and finally settled, alone through settle or with its
 * neighbours through settleAll. Settling copies a track to a hidden .part file, reads it back for
 * comparison and only then gives it its final name and clears the scratch folder. All of this runs
 * on real files below a temporary directory, with hooks after the copy and around the reads to
 * inject damage.
 */
#include "engine/Capture/TrackMover.h"

#include "tests/support/FileText.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>

namespace tolvek::engine {
namespace {

namespace fs = std::filesystem;
using tolvek::testing::TempDir;
using TrackMover::Entry;
using TrackMover::Result;

// Replaces earlier content. A file that cannot be opened also ends in the exception, because the
// stream is then already in its failed state when the content is written.
void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

using tolvek::testing::readFile;

// A deterministic "track" of `bytes` bytes; `seed` makes two tracks differ.
std::string trackBytes(std::size_t bytes, int seed) {
    std::string data(bytes, '\0');
    // The first term repeats every 256 bytes, and i / 4093 shifts the pattern by one at each
    // further 4093 bytes, so blocks that were swapped or repeated would not compare equal. Seeds 1
    // and 2 differ by 7 at every position.
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((i * 31 + seed * 7 + i / 4093) & 0xff);
    return data;
}

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits and keeps the permissions together with the set-id and
    // sticky bits.
    return st.st_mode & 07777;
}

// The names in a folder, sorted; empty when it does not exist.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overloads turn a missing folder into an empty loop instead of an exception.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A scratch root with helpers to lay out scratch folders and meeting folders.
class Scratch {
public:
    // Only names the path. The root does not exist until make or the tested code creates it, which
    // the folder creation test depends on.
    fs::path root() const { return fs::path(dir_.path()) / "scratch"; }
    fs::path folder(const std::string& id) const { return root() / id; }
    fs::path meeting(const std::string& name = "meeting") const { return fs::path(dir_.path()) / name; }
    fs::path outside() const { return fs::path(dir_.path()); }

    // files: name -> content; "destination" is written as given.
    fs::path make(const std::string& id, const std::map<std::string, std::string>& files) const {
        fs::create_directories(folder(id));
        for (const auto& [name, content] : files) writeFile(folder(id) / name, content);
        return folder(id);
    }
    fs::path makeMeeting(const std::string& name = "meeting") const {
        fs::create_directories(meeting(name));
        return meeting(name);
    }

private:
    TempDir dir_;
};

// --- lock, destination, scratch folder creation -------------------------------------------

TEST(TrackMover, LockIsExclusiveUntilItsDescriptorCloses) {
    Scratch s;
    auto folder = s.make("a", {});
    auto first = TrackMover::acquireLock(folder);
    ASSERT_TRUE(first);
    EXPECT_EQ(modeOf(folder / "lock"), 0600u);
    // This attempt comes from the same process and must fail too, so the lock has to belong to the
    // open descriptor and not to the process.
    EXPECT_FALSE(TrackMover::acquireLock(folder));
    ::close(*first);
    auto again = TrackMover::acquireLock(folder);
    ASSERT_TRUE(again);
    ::close(*again);
    // A missing folder gives an empty result, not an exception, and so looks the same to the
    // caller as a lock held elsewhere.
    EXPECT_FALSE(TrackMover::acquireLock(s.folder("missing")));
}

TEST(TrackMover, LockIsNeverTakenThroughASymbolicLink) {
    Scratch s;
    auto folder = s.make("a", {});
    const fs::path elsewhere = s.outside() / "planted";
    // The target does not exist yet. Opening the lock through the link with permission to create
    // would bring it into being, which the check on elsewhere would reveal.
    fs::create_symlink(elsewhere, folder / "lock");

    EXPECT_FALSE(TrackMover::acquireLock(folder));
    // An entry holds the name, whether the folder is locked and whether it has track files. A lock
    // that cannot be opened counts as locked.
    EXPECT_EQ(TrackMover::list(s.root()), (std::vector<Entry>{{"a", true, false}}));
    EXPECT_EQ(TrackMover::settleAll(s.root(), {}, std::nullopt), (std::vector<Result>{{folder, {}, {}, true}}));
    EXPECT_FALSE(fs::exists(elsewhere)) << "the link's target was created";
    EXPECT_TRUE(fs::exists(folder)) << "a folder whose lock cannot be opened is left alone";
}

TEST(TrackMover, WritesTheAbsoluteDestinationWithoutLineEnd) {
    Scratch s;
    // The earlier path is longer than the new one, so writing over it without truncating would
    // leave its tail behind.
    auto folder = s.make("a", {{"destination", "/a/much/longer/earlier/destination/path"}});
    TrackMover::writeDestination(s.meeting(), folder);
    EXPECT_EQ(readFile(folder / "destination"), s.meeting().string());

    // A later run may start in another directory, so the path is resolved against the current one
    // before it is stored.
    TrackMover::writeDestination("relative/meeting", folder);
    EXPECT_EQ(readFile(folder / "destination"), (fs::current_path() / "relative/meeting").string());

    EXPECT_THROW(TrackMover::writeDestination(s.meeting(), s.folder("missing")), std::system_error);
}

TEST(TrackMover, CreatesScratchFoldersPrivateToTheOwner) {
    Scratch s;
    const mode_t outsideMode = modeOf(s.outside());
    // Under this mask a plain mkdir would give 0755, so the 0700 below must come from the function
    // itself. The mask applies to the whole process and is put back before the checks.
    const mode_t oldMask = ::umask(0022);
    // The result names just the folders that were made, parent first.
    EXPECT_EQ(TrackMover::createScratchFolder(s.folder("a")), (std::vector<fs::path>{s.root(), s.folder("a")}));
    EXPECT_EQ(TrackMover::createScratchFolder(s.folder("a")), std::vector<fs::path>{}); // existing: fine, nothing made
    ::umask(oldMask);
    EXPECT_EQ(modeOf(s.root()), 0700u);
    EXPECT_EQ(modeOf(s.folder("a")), 0700u);
    EXPECT_EQ(modeOf(s.outside()), outsideMode) << "an existing parent keeps its mode";

    writeFile(s.outside() / "file", "x");
    EXPECT_THROW(TrackMover::createScratchFolder(s.outside() / "file" / "a"), std::runtime_error);
}

// --- list ---------------------------------------------------------------------------------

TEST(TrackMover, AnyTrackFileMeansAnEarlierRecordingIsStillThere) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> setUp;
        bool holds;
    };
    // The name alone decides. An empty track counts, and so does a dangling link, which an
    // existence check that follows links would miss.
    const Case cases[] = {
        {"only lock and destination", [](const fs::path& f) { std::ofstream(f / "destination") << "/m"; }, false},
        {"an empty mic track", [](const fs::path& f) { std::ofstream(f / "mic.flac"); }, true},
        {"a system track", [](const fs::path& f) { std::ofstream(f / "system.flac") << "fLaC"; }, true},
        {"a dangling link named like a track", [](const fs::path& f) { fs::create_symlink(f / "gone", f / "system.flac"); }, true},
        {"a stray file", [](const fs::path& f) { std::ofstream(f / "notes.txt") << "x"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.setUp(dir.path());
        EXPECT_EQ(TrackMover::holdsTrackFiles(dir.path()), c.holds);
    }
}

TEST(TrackMover, ListsFoldersInPathOrderAndCreatesTheirLocks) {
    Scratch s;
    s.make("b", {{"system.flac", ""}, {"mic.flac", "audio"}});
    s.make("a", {{"destination", s.meeting().string()}});
    s.make(".hidden", {{"system.flac", "audio"}});
    writeFile(s.root() / "c", "a plain file is no scratch folder");

    // The dot sorts before the letters, so .hidden comes first; hidden folders are listed like
    // others, while the plain file c is left out. Folder b counts as holding tracks.
    EXPECT_EQ(TrackMover::list(s.root()), (std::vector<Entry>{{".hidden", false, true}, {"a", false, false}, {"b", false, true}}));
    for (const char* id : {".hidden", "a", "b"}) EXPECT_EQ(modeOf(s.folder(id) / "lock"), 0600u) << id;
    // The probe gave its lock up again.
    auto lock = TrackMover::acquireLock(s.folder("a"));
    EXPECT_TRUE(lock);
    if (lock) ::close(*lock);

    EXPECT_TRUE(TrackMover::list(s.outside() / "no-such-root").empty());
    EXPECT_TRUE(TrackMover::settleAll(s.outside() / "no-such-root", {}, std::nullopt).empty());
}

TEST(TrackMover, LeavesAFolderInUseAlone) {
    Scratch s;
    s.makeMeeting();
    auto folder = s.make("a", {{"destination", s.meeting().string()}, {"mic.flac", "audio"}});
    auto lock = TrackMover::acquireLock(folder);
    ASSERT_TRUE(lock);

    EXPECT_EQ(TrackMover::list(s.root()), (std::vector<Entry>{{"a", true, true}}));
    // A result holds the folder, the moved tracks, the failures and the locked flag. Being in use
    // is reported by the flag alone and is no failure.
    EXPECT_EQ(TrackMover::settleAll(s.root(), {}, std::nullopt), (std::vector<Result>{{folder, {}, {}, true}}));
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"destination", "lock", "mic.flac"}));
    EXPECT_TRUE(namesIn(s.meeting()).empty());
    ::close(*lock);
}

// --- settleAll ----------------------------------------------------------------------------

TEST(TrackMover, GivenDestinationOverridesTheFileAndOnlyPicksOneFolder) {
    Scratch s;
    s.makeMeeting("fromFile");
    s.makeMeeting("given");
    auto a = s.make("a", {{"destination", s.meeting("fromFile").string()}, {"mic.flac", "mic audio"}});
    auto b = s.make("b", {{"destination", s.meeting("fromFile").string()}, {"mic.flac", "other audio"}});

    // The map gives destinations by folder name and wins over the destination file. The last
    // argument limits the run to one folder, so b does not even get a result.
    auto results = TrackMover::settleAll(s.root(), {{"a", s.meeting("given")}}, std::string("a"));
    EXPECT_EQ(results, (std::vector<Result>{{a, {"mic.flac"}, {}, false}}));
    EXPECT_EQ(readFile(s.meeting("given") / "mic.flac"), "mic audio");
    EXPECT_TRUE(namesIn(s.meeting("fromFile")).empty());
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(readFile(b / "mic.flac"), "other audio") << "--only leaves other folders alone";
}

TEST(TrackMover, WithoutADestinationKeepsAudioAndRemovesOnlyOurEmptyFolders) {
    Scratch s;
    struct Case {
        std::string id;
        std::map<std::string, std::string> files;
        bool removed;
        bool failure; // "no destination known"
    };
    // A folder goes away only if it holds nothing beyond empty tracks and the destination and lock
    // files. A relative destination counts as none, but that is a failure only when there is audio
    // to lose, hence the difference between the two relative rows. One stray file protects the
    // whole folder, including its empty track.
    const std::vector<Case> cases = {
        {"emptyFolder", {}, true, false},
        {"emptyTracks", {{"system.flac", ""}, {"mic.flac", ""}, {"destination", ""}}, true, false},
        {"audio", {{"mic.flac", "audio"}}, false, true},
        {"relativeDestination", {{"destination", "meeting"}, {"system.flac", "audio"}}, false, true},
        {"relativeEmpty", {{"destination", "meeting"}}, true, false},
        {"notOurs", {{"notes.txt", "someone's notes"}}, false, false},
        {"notOursTracks", {{"system.flac", ""}, {"photo.jpg", "x"}}, false, false},
    };
    for (const auto& c : cases) s.make(c.id, c.files);
    // A nested directory is a stray entry as well, so a folder must not be removed recursively.
    fs::create_directories(s.folder("subfolder") / "inner");

    auto results = TrackMover::settleAll(s.root(), {}, std::nullopt);
    std::map<std::string, Result> byId;
    for (const auto& r : results) byId[r.scratch.filename().string()] = r;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // at() throws for an unknown name, so each folder of the table must have a result, even
        // one that was left untouched.
        const Result& r = byId.at(c.id);
        EXPECT_FALSE(r.locked);
        EXPECT_TRUE(r.moved.empty());
        std::vector<std::string> failures;
        if (c.failure) failures.push_back("no destination known, audio kept in " + s.folder(c.id).string());
        EXPECT_EQ(r.failures, failures);
        EXPECT_EQ(fs::exists(s.folder(c.id)), !c.removed);
        if (c.removed) continue;
        for (const auto& [name, content] : c.files) EXPECT_EQ(readFile(s.folder(c.id) / name), content) << name;
    }
    EXPECT_TRUE(fs::exists(s.folder("subfolder") / "inner"));
}

// --- settle -------------------------------------------------------------------------------

TEST(TrackMover, MovesBothTracksByVerifiedCopy) {
    Scratch s;
    // The first track needs two full chunks of 1,048,576 bytes and a third of 402,848. The second
    // fills one chunk exactly, which tests the edge where only the next, empty read reveals the
    // end.
    const std::string system = trackBytes(2'500'000, 1), mic = trackBytes(1'048'576, 2);
    auto meeting = s.makeMeeting();
    auto folder = s.make("a", {{"destination", meeting.string()}, {"system.flac", system}, {"mic.flac", mic}});
    // The older take must be replaced by the new track, and the leftover .part file must neither
    // block the copy nor mix into it.
    writeFile(meeting / "mic.flac", "an older take");
    writeFile(meeting / ".mic.flac.part", "stale copy of an earlier run");
    ::chmod((folder / "mic.flac").c_str(), 0640);

    std::vector<std::size_t> chunkLimits;
    std::vector<std::string> chunkFiles;
    // Stands in for the normal read and notes each call. At the end of a file read returns 0, so
    // the chunk shrinks to an empty string, which ends the comparison.
    auto reader = [&](const fs::path& file, int fd, std::size_t maxBytes) -> std::optional<std::string> {
        chunkLimits.push_back(maxBytes);
        chunkFiles.push_back(file.filename().string());
        std::string chunk(maxBytes, '\0');
        ssize_t n = ::read(fd, chunk.data(), maxBytes);
        if (n < 0) throw std::runtime_error("read failed");
        chunk.resize(static_cast<std::size_t>(n));
        return chunk;
    };
    Result result = TrackMover::settle(folder, meeting, {}, reader);

    EXPECT_EQ(result, (Result{folder, {"system.flac", "mic.flac"}, {}, false}));
    EXPECT_EQ(namesIn(meeting), (std::vector<std::string>{"mic.flac", "system.flac"})) << "no .part file is left";
    EXPECT_EQ(readFile(meeting / "system.flac"), system);
    EXPECT_EQ(readFile(meeting / "mic.flac"), mic);
    EXPECT_EQ(modeOf(meeting / "mic.flac"), 0640u) << "the copy keeps the track's permissions";
    EXPECT_FALSE(fs::exists(folder));
    // 3 chunks + end for each side of system.flac, 1 chunk + end for each side of mic.flac.
    EXPECT_EQ(chunkLimits, std::vector<std::size_t>(12, TrackMover::chunkBytes));
    // The copy is read under its .part name, so it is compared before it takes the final name.
    EXPECT_EQ(std::count(chunkFiles.begin(), chunkFiles.end(), ".system.flac.part"), 4);
}

TEST(TrackMover, KeepsAFolderThatStillHoldsAStrayFile) {
    Scratch s;
    auto meeting = s.makeMeeting();
    auto folder = s.make("a", {{"destination", meeting.string()}, {"mic.flac", "audio"}, {"notes", "keep me"}});
    EXPECT_EQ(TrackMover::settle(folder, meeting), (Result{folder, {"mic.flac"}, {}, false}));
    // The destination file is gone as well: with no track left to move it has served its purpose,
    // while the stray file keeps the folder.
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"notes"});
}

TEST(TrackMover, MissingMeetingFolderKeepsAudioButClearsEmptyTracks) {
    Scratch s;
    auto audio = s.make("audio", {{"destination", s.meeting().string()}, {"system.flac", ""}, {"mic.flac", "audio"}});
    EXPECT_EQ(TrackMover::settle(audio, s.meeting()),
              (Result{audio, {}, {"meeting folder is missing, audio kept in " + audio.string()}, false}));
    // The empty system track stays too, because nothing is cleared while audio is still waiting.
    // Unlike settleAll, settle leaves no lock file here.
    EXPECT_EQ(namesIn(audio), (std::vector<std::string>{"destination", "mic.flac", "system.flac"}));

    auto empty = s.make("empty", {{"destination", s.meeting().string()}, {"system.flac", ""}, {"mic.flac", ""}});
    // The caller holds the lock while settle removes the folder and the lock file in it. The
    // descriptor outlives the deleted file, so it is still closed afterwards.
    auto lock = TrackMover::acquireLock(empty);
    ASSERT_TRUE(lock);
    EXPECT_EQ(TrackMover::settle(empty, s.meeting()), (Result{empty, {}, {}, false}));
    EXPECT_FALSE(fs::exists(empty));
    ::close(*lock);
}

TEST(TrackMover, AlteredCopiesAreRetriedOnceThenKeptInScratch) {
    struct Case {
        std::string name;
        int alteredAttempts; // of the mic copy
        std::function<void(const fs::path&)> alter;
        std::string failure; // empty: moved
    };
    const std::vector<Case> cases = {
        {"flipped byte twice", 2,
         [](const fs::path& p) {
             std::string data = readFile(p);
             // The length stays the same, so only comparing the content can find this change. The
             // truncated copy is caught by its size.
             data[data.size() / 2] ^= 0x01;
             writeFile(p, data);
         },
         "copy differs from the recorded file"},
        {"truncated twice", 2, [](const fs::path& p) { fs::resize_file(p, 10); }, "copy has 10 bytes, expected 4000"},
        {"flipped byte once", 1,
         [](const fs::path& p) {
             std::string data = readFile(p);
             data[0] ^= 0x01;
             writeFile(p, data);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        const std::string mic = trackBytes(4000, 3), system = trackBytes(3000, 4);
        auto meeting = s.makeMeeting();
        auto folder = s.make("a", {{"destination", meeting.string()}, {"system.flac", system}, {"mic.flac", mic}});
        std::map<std::string, int> copies;
        auto afterCopy = [&](const fs::path& copy) {
            // The name is tested first, so only mic copies are counted. The count is compared
            // before it grows: with a limit of 2 the counts 0 and 1 both lead to damage, with a
            // limit of 1 the second copy stays intact and passes.
            if (copy.filename() == ".mic.flac.part" && copies[copy.filename().string()]++ < c.alteredAttempts) c.alter(copy);
        };
        Result result = TrackMover::settle(folder, meeting, afterCopy);

        // Two copies are expected in every row, so a second damaged copy must not lead to a third
        // attempt.
        EXPECT_EQ(copies[".mic.flac.part"], 2) << "a second attempt after the first failed";
        EXPECT_EQ(readFile(meeting / "system.flac"), system) << "the other track is still moved";
        if (c.failure.empty()) {
            EXPECT_EQ(result, (Result{folder, {"system.flac", "mic.flac"}, {}, false}));
            EXPECT_EQ(readFile(meeting / "mic.flac"), mic);
            EXPECT_FALSE(fs::exists(folder));
        } else {
            EXPECT_EQ(result,
                      (Result{folder, {"system.flac"}, {"mic.flac: " + c.failure + ", audio kept in " + folder.string()}, false}));
            EXPECT_EQ(readFile(folder / "mic.flac"), mic);
            EXPECT_EQ(readFile(folder / "destination"), meeting.string()) << "kept for a later settle";
            // The rejected .part file has been removed from the meeting folder, so nobody can
            // mistake it for a track.
            EXPECT_EQ(namesIn(meeting), std::vector<std::string>{"system.flac"});
        }
    }
}

TEST(TrackMover, UnreadableCopyFailsVerification) {
    Scratch s;
    auto meeting = s.makeMeeting();
    auto folder = s.make("a", {{"mic.flac", "audio"}});
    // Only the reads for the comparison fail; the copy itself succeeds. A copy that cannot be
    // checked is treated like a damaged one, and the scratch file stays.
    auto failing = [](const fs::path&, int, std::size_t) -> std::optional<std::string> { throw std::runtime_error("disk went away"); };
    EXPECT_EQ(TrackMover::settle(folder, meeting, {}, failing).failures,
              std::vector<std::string>{"mic.flac: could not read the copy back: disk went away, audio kept in " + folder.string()});
    EXPECT_EQ(readFile(folder / "mic.flac"), "audio");
    EXPECT_TRUE(namesIn(meeting).empty());
}

TEST(TrackMover, ScratchFolderThatIsTheMeetingFolderIsLeftAlone) {
    Scratch s;
    auto folder = s.make("a", {{"system.flac", "system audio"}, {"mic.flac", "mic audio"}});
    fs::create_symlink(folder, s.outside() / "alias");
    writeFile(folder / "destination", (s.outside() / "alias").string());

    // Three spellings of one folder: the path itself, a symbolic link and a path with a step up
    // and down. Comparing the text would miss the last two, and clearing the scratch track after
    // the move would then delete the only recording.
    for (const fs::path& meeting : {folder, s.outside() / "alias", s.root() / "a" / ".." / "a"}) {
        SCOPED_TRACE(meeting.string());
        EXPECT_EQ(TrackMover::settle(folder, meeting),
                  (Result{folder,
                          {},
                          {"system.flac: scratch folder is the meeting folder, audio kept in " + folder.string(),
                           "mic.flac: scratch folder is the meeting folder, audio kept in " + folder.string()},
                          false}));
    }
    // Here the destination comes from the file, which names the link, so the same protection has
    // to hold on this route.
    auto results = TrackMover::settleAll(s.root(), {}, std::nullopt);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].failures.size(), 2u);
    // The lock file is what settleAll added; everything else is as it was.
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"destination", "lock", "mic.flac", "system.flac"}));
    EXPECT_EQ(readFile(folder / "system.flac"), "system audio");
    EXPECT_EQ(readFile(folder / "mic.flac"), "mic audio");
}

} // namespace
} // namespace tolvek::engine
