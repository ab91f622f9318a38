#pragma once

// Scratch folders and the verified move of their tracks into a meeting folder.
//
// A scratch root holds one folder per recording, named by its id. A scratch folder holds
// `lock` (an empty 0600 file whose exclusive flock marks the folder as in use by a running
// recorder), `destination` (the meeting folder's absolute path, UTF-8, no line end) and
// the tracks "system.flac" and "mic.flac". A track leaves its scratch folder only after an
// identical copy sits in the meeting folder; every failure keeps the audio where it is and
// names the folder that holds it.
//
// The lock is the only coordination between processes: a recorder takes it before it
// writes `destination` and holds it for its whole run; `list` probes it; `settleAll` holds
// it while it settles a folder. Everything here runs synchronously on the calling thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::engine::TrackMover {

struct Entry {
    std::string id;          // the scratch folder's name
    bool locked = false;     // in use by a recorder, or its lock file could not be opened
    bool holdsAudio = false; // "system.flac" or "mic.flac" is not empty

    bool operator==(const Entry&) const = default;
};

struct Result {
    std::filesystem::path scratch;     // the scratch folder
    std::vector<std::string> moved;    // track file names moved into the meeting folder, in order
    std::vector<std::string> failures; // failure texts, each naming where the audio was kept
    bool locked = false;               // the folder was in use and left alone

    bool operator==(const Result&) const = default;
};

// Test hooks; every production call passes none.
// Called with the hidden copy's location right after it was made, before it is verified.
using AfterCopy = std::function<void(const std::filesystem::path& copy)>;
// Reads the next chunk of at most `maxBytes` from `fd` (an open file of `file`) while a
// digest is taken; an empty result ends the input, a thrown exception fails the digest.
using ReadChunk = std::function<std::optional<std::string>(const std::filesystem::path& file, int fd, std::size_t maxBytes)>;

// The track file names, in the order every operation handles them.
inline const std::vector<std::string>& trackNames() {
    static const std::vector<std::string> names = {"system.flac", "mic.flac"};
    return names;
}

// Chunk size of verification reads: memory stays bounded whatever the track length.
inline constexpr std::size_t chunkBytes = 1048576;

// Creates `folder` and any missing parents, each new one with mode 0700 (scratch folders
// hold the user's audio), and returns the ones it made, outermost first. Existing folders
// are left as they are. Throws std::runtime_error naming what stands in the way.
std::vector<std::filesystem::path> createScratchFolder(const std::filesystem::path& folder);

// Removes the `lock` and `destination` files a recorder put into `folder` (errors ignored).
void removeRecorderFiles(const std::filesystem::path& folder);

// Opens `<folder>/lock` (created 0600, never through a symbolic link) and takes an
// exclusive non-blocking flock. The descriptor, which the caller keeps open as long as it
// wants the lock, or nothing when the file cannot be opened or the lock is held elsewhere.
std::optional<int> acquireLock(const std::filesystem::path& folder);

// Whether a track file ("system.flac" or "mic.flac", even an empty one) exists in the
// folder: the audio of an earlier recording that was not settled yet.
bool holdsTrackFiles(const std::filesystem::path& folder);

// Writes the meeting folder's absolute path to `<folder>/destination`, replacing an
// earlier file. Throws std::system_error. Callers hold the folder's lock first.
void writeDestination(const std::filesystem::path& meeting, const std::filesystem::path& folder);

// One entry per sub-folder of the root, in path order; none when the root cannot be read.
// Creates a missing `lock` file in every folder it looks at.
std::vector<Entry> list(const std::filesystem::path& scratchRoot);

// Settles every sub-folder of the root (or only the one named `only`) into its meeting
// folder: `destinations[id]` when given, else the folder's own `destination` file.
std::vector<Result> settleAll(const std::filesystem::path& scratchRoot,
                              const std::map<std::string, std::filesystem::path>& destinations, const std::optional<std::string>& only,
                              const AfterCopy& afterCopy = {});

// Moves the tracks of one scratch folder into one meeting folder by verified copies, then
// removes `destination` and, when only `lock` is left, the scratch folder.
Result settle(const std::filesystem::path& scratch, const std::filesystem::path& meeting, const AfterCopy& afterCopy = {},
              const ReadChunk& readChunk = {});

// Copies `source` to the hidden ".<name>.part" beside `destination`, checks size and
// SHA-256 of both, and renames the copy into place; two attempts. A failure text, or
// nothing on success.
std::optional<std::string> copyVerified(const std::filesystem::path& source, const std::filesystem::path& destination,
                                        const AfterCopy& afterCopy = {}, const ReadChunk& readChunk = {});

} // namespace tolvek::engine::TrackMover
