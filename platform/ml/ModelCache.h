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
// minute old (a writer holds its own locked from the start, see lockPartial). Then, while
// the entries ("*.mlmodelc" folders, "*.panels" files) take more than the limit, the least
// recently used one goes, oldest first; an entry used within the last minute stays, so a
// process never loses a bundle it has just compiled or is about to map. Anything else in
// the folder is left alone.
void trimModelCache(const std::filesystem::path& folder);

// Marks a cache entry as just used (its modification time), for trimModelCache's order.
void touchModelCacheEntry(const std::filesystem::path& entry);

// Takes the lock that tells trimModelCache a partial file or folder is being written; held
// until `fd` is closed.
void lockPartial(int fd);

// Opens a cache file for reading without following a symbolic link and without waiting
// (a FIFO under a cache file's name would otherwise block the open for ever), then checks
// the open file: -1 unless it is a regular file of this user. `info` receives its status.
int openModelCacheFile(const std::filesystem::path& file, struct stat& info);

} // namespace tolvek::ml
