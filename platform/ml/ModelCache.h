#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

namespace tolvek::ml {

// The user's model cache: compiled bundles ("<digest>.mlmodelc") and packed weights
// ("<size>-<hash>.<path>.<precision>.panels"). It lives in the user's own cache folder,
// $XDG_CACHE_HOME/tolvek/ml (default ~/.cache/tolvek/ml), which survives a reboot and which
// no other user can create first; TOLVEK_ML_CACHE names another folder (tests give each
// their own). TMPDIR plays no part.
//
// The folder is made with mode 0700 (as are the folders above it that do not exist yet);
// throws MLModelError when it cannot be made, or when it is not a plain folder of this user
// (another user could otherwise plant files that this one loads). The first call for a
// folder in a process tidies it (trimModelCache).
std::filesystem::path modelCacheFolder();

// The most the cache's entries may take: TOLVEK_ML_CACHE_BYTES when it is a positive whole
// number, else 4 GB.
std::uint64_t modelCacheLimitBytes();

// Tidies a cache folder; never throws. First the leftovers of writers that were killed:
// "*.partial-*" files and folders that no process holds locked and that are more than a
// minute old (a writer holds its own locked from the start, see lockPartial). Then whatever
// stands under an entry's name without being an entry (a named pipe, a plain file or a link
// under a bundle's name, a folder under a packed file's, anything of another user). Then,
// while the entries ("*.mlmodelc" folders, "*.panels" files) take more than the limit, the
// least recently used one goes, oldest first; an entry used within the last minute stays, so
// a process never loses a bundle it has just compiled or is about to map. Each is looked at
// again just before it goes, and goes by being renamed out of the way first, then removed:
// one used since the scan stays, and no process ever finds half an entry under its name.
// Anything else in the folder is left alone.
void trimModelCache(const std::filesystem::path& folder);

// Takes the lock that tells trimModelCache a partial file or folder is being written; held
// until `fd` is closed. False (errno set) when the lock cannot be taken: the partial must
// then not be written, as trimming could take it from under its writer.
[[nodiscard]] bool lockPartial(int fd);

// Whether `bundle` is a compiled bundle of this user's cache that can be used: a folder (not
// a link) of this user, holding the files of a bundle, each a regular file of this user. If
// so it is marked as just used, under a lock that keeps trimModelCache from taking it
// meanwhile. Anything else under the name (a named pipe, a plain file, a dangling or any
// other link, another user's folder, a bundle with files missing or not its own) is moved
// out of the way and removed, so that the bundle can be made anew.
bool useModelCacheBundle(const std::filesystem::path& bundle);

// Puts `made` (a finished bundle folder or packed file) in place as the cache entry `entry`
// by renaming it; whatever stands under the name without being that kind of entry is moved
// out of the way first. True as well when another process placed a usable bundle there
// first (`made` is then left where it is). False, with errno set, when it cannot be placed.
bool placeModelCacheEntry(const std::filesystem::path& made, const std::filesystem::path& entry);

// Opens a cache file for reading without following a symbolic link and without waiting
// (a FIFO under a cache file's name would otherwise block the open for ever), then checks
// the open file: -1 unless it is a regular file of this user. `info` receives its status.
int openModelCacheFile(const std::filesystem::path& file, struct stat& info);

} // namespace tolvek::ml
